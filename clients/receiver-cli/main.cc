// ferrypad-agent: takes no arguments; every setting comes from the environment.
#include <csignal>
#include <cstdlib>

#include "clients/receiver-cli/startup.h"

int main() {
  // A tool that exits without reading its input must not take the agent down with it.
  std::signal(SIGPIPE, SIG_IGN);
  const int status = agent::runAgent();
  // Tasks still running (the local endpoint's shutdown among them) end with the process.
  std::_Exit(status);
}
