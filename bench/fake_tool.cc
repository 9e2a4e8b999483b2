// A desktop tool stand-in that exits at once (installed under the names xsel, xclip,
// xdotool, wl-copy, wtype...). When the file named by FAKE_TOOL_LOG exists, it appends its
// own name to it, so a benchmark can learn which tools one delivery runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int, char** argv) {
  const char* log = std::getenv("FAKE_TOOL_LOG");
  if (log != nullptr && ::access(log, F_OK) == 0) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      const char* name = std::strrchr(argv[0], '/');
      name = name ? name + 1 : argv[0];
      (void)!::write(fd, name, std::strlen(name));
      (void)!::write(fd, "\n", 1);
      ::close(fd);
    }
  }
  return 0;
}
