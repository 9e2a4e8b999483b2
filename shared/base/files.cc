/*
 * Creates a directory path level by level, from the top down.
 */
#include "shared/base/files.h"

#include <sys/stat.h>

#include <cerrno>

namespace base {

Error MakeDirs(const std::string& dir, mode_t mode) {
  // Searching from index 1 skips the root slash: "/a/b" gives "/a", then "/a/b".
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string partial = dir.substr(0, end);
    if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Error::Make("cannot create " + partial + ": " + OSErrorText(errno));
    }
    if (end == std::string::npos) return {};
  }
}

}  // namespace base
