// ferrypad-doctor: tells why a paste would not arrive here. Prints what ferrypad-agent would
// do on this desktop right now (clipboard backend, key-tool order), checks every tool, the
// session variables, the identity file and the server, and gives a fix for each problem.
//
//   ferrypad-doctor [--no-server]
//
// Run it with the same environment as the agent (for the systemd user service:
// systemd-run --user --pty --same-dir --wait --collect ferrypad-doctor, or source
// ~/.config/ferrypad/agent.env first). Exit status 0 when nothing failed, 1 otherwise.
#include <csignal>
#include <cstdio>
#include <string>

#include "shared/base/task.h"
#include "shared/defaults/defaults.h"
#include "tools/doctor/doctor.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  doctor::probes p = doctor::defaultProbes();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-server") {
      p.checkServer = false;
    } else if (arg == "-h" || arg == "--help") {
      std::puts("usage: ferrypad-doctor [--no-server]\n\n"
                "Shows what ferrypad-agent would do on this desktop right now and why a paste might not\n"
                "arrive, with a fix for each problem. --no-server: do not open the agent channel.\n"
                "Exit status 0 when nothing failed, 1 otherwise.");
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument %s (try --help)\n", arg.c_str());
      return 2;
    }
  }
  std::printf("ferrypad-doctor %s: what ferrypad-agent would do here, now\n", defaults::Version());
  std::vector<doctor::section> sections = base::RunSync(doctor::runAll(p));
  std::fputs(doctor::render(sections).c_str(), stdout);
  return doctor::exitStatus(sections);
}
