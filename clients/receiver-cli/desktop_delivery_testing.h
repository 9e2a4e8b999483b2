// Test helpers for deliveries into real windows: the agent's settings cleared, the worker run
// over a list of jobs as a session would run it, and a desktop's variables set for a test.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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

struct ackRecord {
  std::vector<std::string> acks;
  std::vector<std::chrono::steady_clock::time_point> at;
};

// The session's write, in memory, with the time of each.
inline asio::awaitable<base::Error> recordAck(std::shared_ptr<ackRecord> record, MessageType, std::string data) {
  record->acks.push_back(std::move(data));
  record->at.push_back(std::chrono::steady_clock::now());
  co_return base::Error();
}

inline asio::awaitable<void> pushAndWork(std::shared_ptr<jobQueue> queue, std::vector<pasteJob> jobs,
                                         writeMessageFn write) {
  base::Task pusher = base::Spawn(pushAll(queue, std::move(jobs)));
  co_await clipboardWorker(base::Context::Background(), queue, write, clipTimeoutFromEnv());
  co_await pusher.Wait();
}
}  // namespace detail

// What one worker run over jobs wrote: the acks in order, and how long each delivery took
// (from the previous ack, or the start for the first: the worker takes the next job at once).
struct Delivered {
  std::vector<std::string> acks;
  std::vector<std::chrono::milliseconds> took{};
};

// Runs one worker over jobs, as a session would.
inline Delivered DeliverTimed(std::vector<pasteJob> jobs) {
  auto queue = std::make_shared<jobQueue>(kJobQueueCapacity);
  auto record = std::make_shared<detail::ackRecord>();
  writeMessageFn write = [record](MessageType type, std::string data) {
    return detail::recordAck(record, type, std::move(data));
  };
  const auto start = std::chrono::steady_clock::now();
  base::RunSync(detail::pushAndWork(queue, std::move(jobs), write));
  Delivered d{record->acks, {}};
  auto from = start;
  for (const auto at : record->at) {
    d.took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - from));
    from = at;
  }
  return d;
}

// The acks alone, in order.
inline std::vector<std::string> Deliver(std::vector<pasteJob> jobs) { return DeliverTimed(std::move(jobs)).acks; }

// How many texts a row into one receiver sends. The test command's short row catches every
// ordering fault that has shown at one delivery in twenty or more (Enter ahead of a GTK
// window's insert, a terminal's dropped paste, a fixed pause under load) and holds the large
// text that comes in parts; scripts/soak.sh sets FERRYPAD_TEST_IN_A_ROW=200 for the rarer ones.
inline constexpr int kShortRow = 20;
inline int InARow() {
  const char* set = std::getenv("FERRYPAD_TEST_IN_A_ROW");
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n > 0 ? n : kShortRow;
}

// One row's figures: printed, and appended as a tab-separated line to the file named by
// FERRYPAD_SOAK_TABLE when that is set (scripts/soak.sh gathers them into its table).
struct RowReport {
  std::string desktop, receiver;
  int loops = 0;
  int intact = 0, count = 0;
  std::vector<std::string> lines{};  // the agent's log of the row
  std::vector<std::chrono::milliseconds> took{};
};

// The lines of a program's output.
inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

inline std::string countOf(const std::vector<std::string>& lines, std::string_view part) {
  return std::to_string(std::count_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

inline void Report(const RowReport& r) {
  std::vector<std::chrono::milliseconds> sorted = r.took;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    if (sorted.empty()) return std::string("-");
    const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())));
    return std::to_string(sorted[i].count());
  };
  const std::vector<std::string> fields = {
      r.desktop,
      r.receiver,
      std::to_string(r.loops),
      std::to_string(r.intact) + "/" + std::to_string(r.count),
      countOf(r.lines, "paste: taken by the focused window"),
      countOf(r.lines, "paste: take not observed"),
      countOf(r.lines, "paste: read of the paste not finished"),
      countOf(r.lines, "paste: nothing took the paste"),
      countOf(r.lines, "fetch seen less exactly"),
      at(0.5),
      at(0.99),
  };
  std::string row;
  for (const std::string& f : fields) row += (row.empty() ? "" : "\t") + f;
  std::cout << "row: " << row << "\n";
  if (const char* table = std::getenv("FERRYPAD_SOAK_TABLE"); table != nullptr && *table != '\0') {
    std::ofstream(table, std::ios::app) << row << "\n";
  }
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
