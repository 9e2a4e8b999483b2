// Test helpers for the ferrypad-agent binary run as users run it, against the substitute
// paste server on a headless desktop: its identity and environment, the acks it sends, and
// what to keep when such a test fails.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/testsupport/desktop.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/testsupport.h"

namespace agent::testing {

// Writes an enrolled identity for server into home and returns the agent's environment on
// top of desktopEnv, with every agent setting cleared.
inline std::map<std::string, std::string> AgentEnv(const testsupport::TempDir& home, const std::string& server,
                                                   const std::vector<std::string>& desktopEnv) {
  std::filesystem::create_directories(home.Join(".config/ferrypad"));
  testsupport::WriteFile(home.Join(".config/ferrypad/agent.json"),
                         "{\n  \"server_url\": \"" + server +
                             "\",\n  \"terminal_id\": \"0b6f2c1e-8a1d-4f3e-9c2b-7d5e4a3b2c1d\",\n  \"secret\": "
                             "\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\",\n  "
                             "\"registered\": true\n}",
                         0600);
  return testsupport::AgentEnv(desktopEnv, home.path());
}

// Waits (30 s) for the agent's successful ack of delivery id. Looked for by content: the
// agent's JSON pings arrive in between on a long or loaded run.
inline bool WaitForAck(const testsupport::FakePasteServer& server, std::int64_t id) {
  const std::string ack = R"({"delivery_id":)" + std::to_string(id) + R"(,"error":"","ok":true,"type":"ack"})";
  return testsupport::WaitUntil(
      [&] {
        const std::vector<std::string> received = server.Received();
        return std::find(received.begin(), received.end(), ack) != received.end();
      },
      std::chrono::seconds(30));
}

// When the test has failed by the end of the scope, copies what explains the failure into the
// directory named by FERRYPAD_TEST_ARTIFACTS (when set): files name -> content.
class KeepOnFailure {
 public:
  explicit KeepOnFailure(std::function<std::map<std::string, std::string>()> collect) : collect_(std::move(collect)) {}
  ~KeepOnFailure() {
    const char* dir = std::getenv("FERRYPAD_TEST_ARTIFACTS");
    if (dir == nullptr || *dir == '\0' || !::testing::Test::HasFailure()) return;
    std::filesystem::create_directories(dir);
    for (const auto& [name, content] : collect_()) testsupport::WriteFile(std::string(dir) + "/" + name, content);
  }
  KeepOnFailure(const KeepOnFailure&) = delete;
  KeepOnFailure& operator=(const KeepOnFailure&) = delete;

 private:
  std::function<std::map<std::string, std::string>()> collect_;
};

}  // namespace agent::testing
