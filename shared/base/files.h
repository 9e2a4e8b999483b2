// Directories for the files the agent keeps (its identity, the portal's token).
// Any thread; blocks on the file system.
#pragma once

#include <sys/types.h>

#include <string>

#include "shared/base/error.h"

namespace base {

// mkdir -p: creates dir and every missing directory above it with mode (subject to the
// umask); directories that exist already are left as they are. The first failure stops it:
// "cannot create PATH: not a directory".
Error MakeDirs(const std::string& dir, mode_t mode);

}  // namespace base
