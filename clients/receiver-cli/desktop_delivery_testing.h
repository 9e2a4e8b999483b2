// Test helpers for deliveries into real windows: the agent's settings cleared, the worker run
// over a list of jobs as a session would run it, and a desktop's variables set for a test.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clients/receiver-cli/paste_worker.h"
#include "shared/base/context.h"
#include "shared/base/format.h"
#include "shared/base/task.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/receivers.h"
#include "shared/testsupport/testsupport.h"

namespace agent::testing {

// Every setting of the agent that changes a delivery cleared, so that the desktop alone
// decides; a fixture adds the few it wants on top.
class AgentSettingsCleared {
 protected:
  testsupport::ScopedEnv backend_{"FERRYPAD_CLIPBOARD_BACKEND", std::nullopt};
  testsupport::ScopedEnv clipTimeout_{"FERRYPAD_CLIPBOARD_TIMEOUT_MS", std::nullopt};
  testsupport::ScopedEnv delay_{"FERRYPAD_SYNTHETIC_DELAY_MS", std::nullopt};
  testsupport::ScopedEnv force_{"FERRYPAD_FORCE_SYNTHETIC", std::nullopt};
  testsupport::ScopedEnv socket_{"FERRYPAD_YDOTOOL_SOCKET", std::nullopt};
  testsupport::ScopedEnv primary_{"FERRYPAD_X11_PRIMARY", std::nullopt};
  testsupport::ScopedEnv x11Timeout_{"FERRYPAD_X11_CLIP_TIMEOUT_MS", std::nullopt};
  testsupport::ScopedEnv x11First_{"FERRYPAD_X11_CLIP_FIRST", std::nullopt};
  testsupport::ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  testsupport::ScopedEnv kde_{"KDE_FULL_SESSION", std::nullopt};
  testsupport::ScopedEnv chords_{"FERRYPAD_PASTE_CHORDS", std::nullopt};
};

// Sets each "NAME=value" of assignments until the result is destroyed.
inline std::vector<std::unique_ptr<testsupport::ScopedEnv>> SetEnv(const std::vector<std::string>& assignments) {
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> set;
  for (const std::string& e : assignments) {
    const std::size_t eq = e.find('=');
    set.push_back(std::make_unique<testsupport::ScopedEnv>(e.substr(0, eq), e.substr(eq + 1)));
  }
  return set;
}

namespace detail {
// Queues every job (waiting while the queue is full, as the read loop does), then closes it.
inline asio::awaitable<void> pushAll(std::shared_ptr<jobQueue> queue, std::vector<pasteJob> jobs) {
  for (pasteJob& j : jobs) {
    const bool pushed = co_await queue->Push(base::Context::Background(), std::move(j));
    EXPECT_TRUE(pushed);
  }
  queue->Close();
}

// The session's write, in memory.
inline asio::awaitable<base::Error> recordAck(std::shared_ptr<std::vector<std::string>> acks, MessageType,
                                              std::string data) {
  acks->push_back(std::move(data));
  co_return base::Error();
}

inline asio::awaitable<void> pushAndWork(std::shared_ptr<jobQueue> queue, std::vector<pasteJob> jobs,
                                         writeMessageFn write) {
  base::Task pusher = base::Spawn(pushAll(queue, std::move(jobs)));
  co_await clipboardWorker(base::Context::Background(), queue, write, clipTimeoutFromEnv());
  co_await pusher.Wait();
}
}  // namespace detail

// Runs one worker over jobs, as a session would, and returns the acks it wrote in order.
inline std::vector<std::string> Deliver(std::vector<pasteJob> jobs) {
  auto queue = std::make_shared<jobQueue>(kJobQueueCapacity);
  auto acks = std::make_shared<std::vector<std::string>>();
  writeMessageFn write = [acks](MessageType type, std::string data) {
    return detail::recordAck(acks, type, std::move(data));
  };
  base::RunSync(detail::pushAndWork(queue, std::move(jobs), write));
  return *acks;
}

// A text for a failure message: whole when short, its ends when long.
inline std::string Shown(const std::string& s) {
  if (s.size() <= 80) return base::Quote(s);
  return base::Quote(s.substr(0, 40)) + "...(" + std::to_string(s.size()) + " bytes)..." +
         base::Quote(s.substr(s.size() - 20));
}

// The receiver's submissions in order, once the count-th has appeared (or 20 s have passed).
inline std::vector<std::string> WaitForSubmissions(const std::string& outDir, int count) {
  testsupport::WaitUntil([&] { return std::filesystem::exists(testsupport::SubmissionPath(outDir, count)); },
                         std::chrono::seconds(20));
  std::vector<std::string> submissions;
  for (int n = 1; std::filesystem::exists(testsupport::SubmissionPath(outDir, n)); ++n) {
    submissions.push_back(testsupport::ReadFile(testsupport::SubmissionPath(outDir, n)));
  }
  return submissions;
}

// How many jobs were submitted intact, each missing one a failure. Counted by content, so that
// one lost Enter does not also count every later delivery as lost.
inline int CountIntact(const std::vector<pasteJob>& jobs, const std::vector<std::string>& submissions) {
  const std::multiset<std::string> submitted(submissions.begin(), submissions.end());
  int intact = 0;
  for (const pasteJob& j : jobs) {
    if (submitted.count(j.body) != 0) {
      ++intact;
    } else {
      ADD_FAILURE() << "delivery " << j.deliveryID << " did not arrive intact: " << Shown(j.body);
    }
  }
  return intact;
}

}  // namespace agent::testing
