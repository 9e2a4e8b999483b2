#include "shared/config/config.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "shared/base/env.h"
#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/json.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/base/url.h"
#include "shared/defaults/defaults.h"

namespace config {
namespace {

constexpr char kLegacyServerURL[] = "http://127.0.0.1:8787";
constexpr std::size_t kSecretBytes = 32;

// "open <path>: permission denied": the operation, the path and the system's reason in the
// lower-case form the rest of the agent's messages use.
base::Error sysError(std::string_view op, const std::string& path, int errnum) {
  return base::Error::Make(std::string(op) + " " + path + ": " + base::OSErrorText(errnum));
}

// Lexical clean-up of a path: no doubled separators, no "." elements, ".." folded where it
// can be, no trailing separator ("" becomes ".").
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t slash = p.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::string_view part = p.substr(i, end - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The identity holds the terminal's secret and decides which server gets it: a file or a
// directory that another local user owns or may write could hand the agent their identity
// or take ours. Refused as ssh refuses its own files; root may own them. Readable by others
// is allowed (the doctor warns about it).
base::Error checkOwnerAndMode(const std::string& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return base::Error::Make(base::Sprintf(
        "refusing to use %s: it belongs to another user (uid %d); it must belong to you (uid %d) or root: chown %d %s",
        path, static_cast<std::int64_t>(st.st_uid), static_cast<std::int64_t>(me), static_cast<std::int64_t>(me),
        path));
  }
  if ((st.st_mode & 022) != 0) {
    return base::Error::Make(base::Sprintf("refusing to use %s: group or others may write to it (mode %s): chmod go-w %s",
                                           path, octal(st.st_mode), path));
  }
  return {};
}

// The directories between base and the file's own directory, both included, when path lies
// below base; otherwise the file's own directory alone.
std::vector<std::string> directoriesBelow(const std::string& base, const std::string& path) {
  std::string dir = dirOf(path);
  const std::string root = cleanPath(base);
  std::vector<std::string> out;
  const bool below = root == "." ? dir.front() != '/' && !dir.starts_with("..")
                                 : dir.starts_with(root == "/" ? root : root + "/");
  if (!below) return {dir};
  while (dir != root && dir != "." && dir != "/") {
    out.push_back(dir);
    dir = dirOf(dir);
  }
  return out;
}

// The directories on the way to the identity file, from the home (or the working directory)
// down.
base::Error checkIdentityDirectories(const std::string& path) {
  const std::string home = base::Getenv("HOME");
  for (const std::string& dir : directoriesBelow(home.empty() ? "." : home, path)) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;  // missing: created below, or the read fails
    if (base::Error err = checkOwnerAndMode(dir, st)) return err;
  }
  return {};
}

base::Result<std::string> readWholeFile(const std::string& path, int& errnum) {
  errnum = 0;
  // Non-blocking: opening a FIFO nobody writes to would otherwise wait forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    errnum = errno;
    return {{}, sysError("open", path, errnum)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    errnum = errno;
    ::close(fd);
    return {{}, sysError("stat", path, errnum)};
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {  // a directory fails to read as before
    ::close(fd);
    const char* kind = S_ISFIFO(st.st_mode) ? "a named pipe" : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : "a socket";
    return {{}, base::Error::Make(base::Sprintf(
                    "refusing to use %s: it is %s, not a regular file: remove it, and the agent creates a new identity",
                    path, kind))};
  }
  if (base::Error err = checkOwnerAndMode(path, st)) {
    ::close(fd);
    return {{}, err};
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errnum = errno;
      ::close(fd);
      return {{}, sysError("read", path, errnum)};
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(content), {}};
}

// From the kernel's secure source (getrandom, /dev/urandom where it is missing).
base::Error readRandom(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ENOSYS) break;
    if (r < 0) return sysError("read", "random source", errno);
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return {};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", "/dev/urandom", errno);
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      const int e = r < 0 ? errno : EIO;
      ::close(fd);
      return sysError("read", "/dev/urandom", e);
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return {};
}

std::string hexLower(const unsigned char* b, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(base::kLowerHexDigits[b[i] >> 4]);
    out.push_back(base::kLowerHexDigits[b[i] & 15]);
  }
  return out;
}

base::Result<std::string> newUUIDv4() {
  unsigned char b[16];
  if (base::Error err = readRandom(b, sizeof b)) return {{}, err};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = hexLower(b, sizeof b);
  return {h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20),
          {}};
}

base::Result<agentConfig> freshIdentity(const std::string& path, const std::string& defaultServerURL) {
  // A failure here shows up as the save's error below.
  (void)base::MakeDirs(dirOf(path), 0755);
  unsigned char secret[kSecretBytes];
  if (base::Error err = readRandom(secret, sizeof secret)) return {{}, err};
  agentConfig cfg;
  cfg.ServerURL = std::string(base::TrimRightChar(defaultServerURL, '/'));
  auto id = newUUIDv4();
  if (id.err) return {{}, id.err};
  cfg.TerminalID = std::move(id.value);
  cfg.Secret = hexLower(secret, sizeof secret);
  cfg.Registered = false;
  if (base::Error err = saveConfig(path, cfg)) return {{}, err};
  base::Logln("created new terminal id; set FERRYPAD_ENROLL=<code> from web and restart agent to register");
  return {std::move(cfg), {}};
}

// The file a write to path lands in: symbolic links in the last element are followed (a
// missing final target is fine: it will be created).
base::Result<std::string> resolveLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {p, {}};
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return {{}, sysError("readlink", p, errno)};
    if (static_cast<std::size_t>(n) >= target.size()) continue;  // grew meanwhile: read again
    target.resize(static_cast<std::size_t>(n));
    p = target[0] == '/' ? target : joinPath(dirOf(p), target);
  }
  return {{}, sysError("open", path, ELOOP)};
}

base::Error writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", name, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates a new file beside target, named .<base>.tmp-<random>, mode 0600 less the umask.
base::Result<int> createTemp(const std::string& dir, const std::string& baseName, std::string& tmpPath) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (base::Error err = readRandom(r, sizeof r)) return {-1, err};
    tmpPath = joinPath(dir, "." + baseName + ".tmp-" + hexLower(r, sizeof r));
    const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, {}};
    if (errno != EEXIST) return {-1, sysError("open", tmpPath, errno)};
  }
  return {-1, sysError("open", tmpPath, EEXIST)};
}

}  // namespace

std::string configDir() {
  const std::string home = base::Getenv("HOME");
  if (home.empty()) return joinPath(".config", "ferrypad");
  return joinPath(home, ".config/ferrypad");
}

std::string ConfigPath() { return joinPath(configDir(), "agent.json"); }

std::string EncodeConfig(const agentConfig& cfg) {
  std::string out = "{\n  \"server_url\": ";
  base::AppendQuotedJSON(out, cfg.ServerURL);
  out += ",\n  \"terminal_id\": ";
  base::AppendQuotedJSON(out, cfg.TerminalID);
  out += ",\n  \"secret\": ";
  base::AppendQuotedJSON(out, cfg.Secret);
  out += ",\n  \"registered\": ";
  out += cfg.Registered ? "true" : "false";
  out += "\n}";
  return out;
}

base::Result<agentConfig> DecodeConfig(std::string_view content) {
  agentConfig cfg;
  base::Error err = base::DecodeJSONRecord(content, "agentConfig",
                                           {{"server_url", &cfg.ServerURL},
                                            {"terminal_id", &cfg.TerminalID},
                                            {"secret", &cfg.Secret},
                                            {"registered", &cfg.Registered}});
  if (err) return {{}, err};
  return {std::move(cfg), {}};
}

base::Result<agentConfig> loadOrInitConfig(const std::string& path, const std::string& defaultServerURL) {
  if (base::Error err = checkIdentityDirectories(path)) return {{}, err};
  int errnum = 0;
  auto content = readWholeFile(path, errnum);
  if (content.err) {
    if (errnum == ENOENT) return freshIdentity(path, defaultServerURL);
    return {{}, content.err};
  }
  auto cfg = DecodeConfig(content.value);
  if (cfg.err) return cfg;
  if (cfg.value.ServerURL.empty()) cfg.value.ServerURL = std::string(base::TrimRightChar(defaultServerURL, '/'));
  return cfg;
}

base::Error saveConfig(const std::string& path, const agentConfig& cfg) {
  const std::string data = EncodeConfig(cfg);
  auto resolved = resolveLinks(path);
  if (resolved.err) return resolved.err;
  const std::string target = resolved.value;
  const std::string dir = dirOf(target);
  const std::size_t slash = target.rfind('/');
  const std::string baseName = slash == std::string::npos ? target : target.substr(slash + 1);

  struct stat old;
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return sysError("open", path, EISDIR);

  std::string tmp;
  auto fd = createTemp(dir, baseName, tmp);
  if (fd.err) return fd.err;
  auto fail = [&](base::Error err) {
    ::close(fd.value);
    ::unlink(tmp.c_str());
    return err;
  };
  if (exists) {
    // Keep the file as a plain rewrite would: its permission bits and, when the process may
    // change it, its owner.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // Refused unless we are root: the file then becomes ours, as with any rewrite by rename.
      [[maybe_unused]] const int ignored = ::fchown(fd.value, old.st_uid, old.st_gid);
    }
    if (::fchmod(fd.value, old.st_mode & 07777) != 0) return fail(sysError("chmod", tmp, errno));
  }
  if (base::Error err = writeAll(fd.value, data, tmp)) return fail(err);
  if (::fsync(fd.value) != 0) return fail(sysError("sync", tmp, errno));
  if (::close(fd.value) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", target, e);
  }
  // The rename is durable only once the directory entry is on disk. A directory we may write
  // but not read cannot be opened for that; the new content is in place all the same.
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return {};
  const int syncErr = ::fsync(dirfd) != 0 ? errno : 0;
  ::close(dirfd);
  if (syncErr != 0 && syncErr != EINVAL) return sysError("sync", dir, syncErr);
  return {};
}

bool migrateLegacyServerURL(agentConfig& cfg) {
  if (!base::Setting("FERRYPAD_SERVER").empty()) return false;
  if (base::TrimRightChar(base::TrimSpace(cfg.ServerURL), '/') != kLegacyServerURL) return false;
  cfg.ServerURL = defaults::ProductionServerURL();
  return true;
}

bool serverHostChanged(const std::string& oldURL, const std::string& newURL) {
  const std::string_view old = base::TrimSpace(oldURL);
  if (old.empty()) return false;
  auto a = base::ParseURL(old);
  auto b = base::ParseURL(newURL);
  if (a.err || b.err) return old != newURL;
  return a.value.scheme != b.value.scheme || a.value.host != b.value.host;
}

}  // namespace config
