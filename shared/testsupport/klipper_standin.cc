/*
 * Starts a Python service on the given bus and deals with it through files in a private directory:
 * "ready", "calls" and "text.N" are read here, and "release" is written.
 */
#include "shared/testsupport/klipper_standin.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

KlipperStandIn::KlipperStandIn(const SessionBus& bus, const Options& options) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(FERRYPAD_SOURCE_DIR) + "/shared/testsupport/klipper_standin.py",
                                   dir_.path()};
  if (options.hold) argv.push_back("--hold");
  if (!options.error.empty()) argv.insert(argv.end(), {"--error", options.error});
  process_ = Process::Start(argv, bus.Env(), dir_.Join("standin.log"));
  if (!WaitUntil([&] { return std::filesystem::exists(dir_.Join("ready")); }, 10s)) {
    throw std::runtime_error("the Klipper stand-in did not come up: " + Log());
  }
}

// Each finished line in "calls" is one call; no file yet means none, and a line without its
// newline is not counted.
int KlipperStandIn::Calls() const {
  const std::string calls = std::filesystem::exists(dir_.Join("calls")) ? ReadFile(dir_.Join("calls")) : "";
  int n = 0;
  for (char c : calls) n += c == '\n' ? 1 : 0;
  return n;
}

// Meant for a call that has arrived, so WaitForCalls(n) comes first.
std::string KlipperStandIn::Text(int n) const { return ReadFile(dir_.Join("text." + std::to_string(n))); }

bool KlipperStandIn::WaitForCalls(int n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Calls() >= n; }, timeout);
}

// The file's presence is the signal, and it is not removed here, so later calls pass too.
void KlipperStandIn::Release() { WriteFile(dir_.Join("release"), ""); }

std::string KlipperStandIn::Log() const { return ReadFile(dir_.Join("standin.log")); }

}  // namespace testsupport
