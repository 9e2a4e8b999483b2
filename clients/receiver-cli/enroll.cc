// Placeholder until enrolment lands.
#include "clients/receiver-cli/enroll.h"

namespace agent {
base::Error registerTerminal(const std::string&, const std::string&, const std::string&, const std::string&) {
  return base::Error::Make("not implemented");
}
std::optional<std::string> enrollStep(agentConfig&, const std::string&, const std::string&) {
  return std::string("register: not implemented");
}
}  // namespace agent
