// Test helpers: the connection loop running on its own thread (the agent's event loop)
// while a test scripts the substitute server from the test's thread.
#pragma once

#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "clients/receiver-cli/connection_loop.h"
#include "shared/base/context.h"
#include "shared/base/task.h"
#include "shared/testsupport/testsupport.h"

namespace agent::testing {

// Polls pred until it holds or timeout passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Waits until the log has a line equal to want (or, with prefix, starting with it).
inline bool WaitForLine(const testsupport::LogCapture& log, const std::string& want, bool prefix = false,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  return Eventually(
      [&] {
        for (const std::string& l : log.Lines()) {
          if (prefix ? l.rfind(want, 0) == 0 : l == want) return true;
        }
        return false;
      },
      timeout);
}

inline int CountLines(const testsupport::LogCapture& log, const std::string& want) {
  int n = 0;
  for (const std::string& l : log.Lines()) n += l == want;
  return n;
}

// connectLoop on the agent's event loop, on a thread of its own, with a portal session of
// its own (a run of the agent).
class AgentLoop {
 public:
  AgentLoop(config::agentConfig cfg, connectTimings timings, workerFn worker)
      : cfg_(std::move(cfg)), shutdown_(base::Context::Background()) {
    thread_ = std::thread([this, timings, worker] {
      base::RunSync(connectLoop(shutdown_, cfg_, tls_, timings, worker, portal_));
      done_ = true;
    });
  }
  ~AgentLoop() {
    Shutdown();
    thread_.join();
  }
  void Shutdown() {
    asio::post(base::Io(), [s = shutdown_] { s.Cancel(); });
  }
  bool WaitDone(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return Eventually([&] { return done_.load(); }, timeout);
  }
  // The run's portal session, as handed to every session's worker.
  const desktop::PortalKeys* Portal() const { return portal_.get(); }

 private:
  config::agentConfig cfg_;
  net::TLSContext tls_;
  const std::shared_ptr<desktop::PortalKeys> portal_ = desktop::PortalKeys::Make();
  base::Context shutdown_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace agent::testing
