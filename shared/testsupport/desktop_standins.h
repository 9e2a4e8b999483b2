// Test-only: stand-ins for logind, the screen saver and the notification service
// (testdata/desktop_standins.py, python3-gi), each on a private bus of its own. A test points
// the agent at them with DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/testsupport/desktop.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace testsupport {

class DesktopStandIn {
 public:
  // kind: "logind", "screensaver" or "notifications"; args as the script takes them. The
  // stand-in's bus is busAddress (given as both bus variables: the script asks for one).
  DesktopStandIn(const std::string& busAddress, const std::string& kind, const std::vector<std::string>& args = {})
      : record_(dir_.Join("record")) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(FERRYPAD_SOURCE_DIR) + "/testdata/desktop_standins.py",
                                     record_, kind};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = Process::Start(
        argv, EnvironmentWith({"DBUS_SESSION_BUS_ADDRESS=" + busAddress, "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress}),
        dir_.Join("log"));
    if (!WaitUntil([&] { return std::filesystem::exists(record_ + ".ready"); }, std::chrono::seconds(10))) {
      throw std::runtime_error("the " + kind + " stand-in did not come up: " + ReadFile(dir_.Join("log")));
    }
  }

  // One line per call, in order.
  std::vector<std::string> Record() const {
    std::vector<std::string> lines;
    std::string all = ReadFile(record_), line;
    for (char c : all) {
      if (c != '\n') {
        line += c;
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }
  bool WaitForRecord(std::size_t lines, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitUntil([&] { return Record().size() >= lines; }, timeout);
  }

 private:
  TempDir dir_;
  std::string record_;
  Process process_;
};

}  // namespace testsupport
