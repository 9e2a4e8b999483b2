#include "clients/receiver-cli/startup.h"

namespace agent {

int runAgent() { return 0; }

void printStartupDiagnostics(const std::string&, const std::string&, const std::string&) {}

}  // namespace agent
