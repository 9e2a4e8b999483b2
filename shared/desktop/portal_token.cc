/*
 * Keeps one short string in one file under the user's state directory, at a path worked out from
 * the environment. Saving goes through a neighbouring file and a rename, so a reader finds the old
 * content or the new, not half of either. Failed reads come back as an empty string, while saving
 * returns an error.
 */
#include "shared/desktop/portal_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shared/base/env.h"
#include "shared/base/files.h"
#include "shared/base/strings.h"

namespace desktop {

std::string PortalTokenPath() {
  std::string state = base::Setting("XDG_STATE_HOME");
  // A relative value counts as unset; with HOME=/home/u the base is then /home/u/.local/state.
  if (state.empty() || state[0] != '/') {
    const std::string home = base::Setting("HOME");
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + "/ferrypad/portal-restore-token";
}

std::string PortalTokenStore::Read() const {
  if (path_.empty()) return {};
  // A symlink as the last path component makes open fail, which reads as no token.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return std::string(base::TrimSpace(text));
}

base::Error PortalTokenStore::Save(const std::string& token) const {
  if (path_.empty()) return {};
  const std::string dir = path_.substr(0, path_.rfind('/'));
  if (base::Error err = base::MakeDirs(dir, 0700)) return err;
  // In the same directory, so the rename stays within one filesystem. A leftover from an
  // interrupted save would make O_EXCL fail, hence the unlink first.
  const std::string tmp = path_ + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::Make("cannot write " + tmp + ": " + base::OSErrorText(errno));
  const std::string text = token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  // The rename is reached only after a full write and a good close, so a partial file does not
  // replace the old token.
  if (!written || !closed || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Error::Make("cannot write " + path_ + ": " + base::OSErrorText(e));
  }
  return {};
}

void PortalTokenStore::Remove() const {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace desktop
