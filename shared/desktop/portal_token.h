// The RemoteDesktop portal's restore token on disk. A portal of version 2 or more hands out a
// new single-use token at every granted start; sent back at the next start it spares the user
// the consent dialog. It is a credential to press keys in the user's session, so it is kept
// readable by the user alone (0600, directories 0700) and never followed through a symlink.
//
// Plain blocking file operations on small files; any thread.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace desktop {

// $XDG_STATE_HOME/ferrypad/portal-restore-token, with ~/.local/state when XDG_STATE_HOME is
// unset or not absolute; empty when neither can be found.
std::string PortalTokenPath();

class PortalTokenStore {
 public:
  // path "" means there is nowhere to keep a token: Read() gives "", Save() and Remove() do
  // nothing.
  explicit PortalTokenStore(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // The stored token trimmed of white space; "" when there is none or it cannot be read.
  std::string Read() const;
  // Replaces the token atomically (a new file renamed over the old), creating the missing
  // directories. The failure names the file and the cause.
  base::Error Save(const std::string& token) const;
  // Forgets the token (a spent one, or a consent the user withdrew); a missing file is fine.
  void Remove() const;

 private:
  std::string path_;
};

}  // namespace desktop
