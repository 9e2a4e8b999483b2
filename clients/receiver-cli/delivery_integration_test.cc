// Deliveries into a real focused window: the worker with the real clipboard tools and key
// tools, on a headless X server (xsel or xclip, then xdotool into a Tk window) and a headless
// sway (wl-copy, then wtype into a foot terminal). Both desktops are started by the tests.
//
// The receivers (shared/testsupport/receivers.h) record each submission byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include "clients/receiver-cli/paste_worker.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/format.h"
#include "shared/base/task.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/receivers.h"
#include "shared/testsupport/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

struct textCase {
  std::string name;
  std::string text;
};

std::string longLine() {
  std::string s;
  s.reserve(100 * 1024);
  for (std::size_t i = 0; i < 100 * 1024; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

std::vector<textCase> clipboardTexts() {
  return {
      {"ascii", "hello"},
      {"accents, Chinese and emoji", "héllo 你好 🎉"},
      {"two lines", "first line\nsecond line"},
      {"leading blank, trailing newline", "\n  after a blank line\n"},
      {"tab and CR LF", "a\tb\r\nc"},
      {"100 KB on one line", longLine()},
  };
}

// The session's write, in memory.
struct ackLog {
  std::vector<std::string> acks;
};

asio::awaitable<base::Error> recordAck(std::shared_ptr<ackLog> log, MessageType, std::string data) {
  log->acks.push_back(std::move(data));
  co_return base::Error();
}

// Runs one worker over jobs, as a session would, and returns the acks it wrote.
std::vector<std::string> deliver(std::vector<pasteJob> jobs) {
  auto queue = std::make_shared<jobQueue>(kJobQueueCapacity);
  for (pasteJob& j : jobs) EXPECT_TRUE(base::RunSync(queue->Push(base::Context::Background(), std::move(j))));
  queue->Close();
  auto log = std::make_shared<ackLog>();
  writeMessageFn write = [log](MessageType type, std::string data) { return recordAck(log, type, std::move(data)); };
  base::RunSync(clipboardWorker(base::Context::Background(), queue, write, clipTimeoutFromEnv()));
  return log->acks;
}

std::string ackOf(std::int64_t id) {
  return R"({"delivery_id":)" + std::to_string(id) + R"(,"error":"","ok":true,"type":"ack"})";
}

std::string shown(const std::string& s) {
  if (s.size() <= 80) return s;
  return s.substr(0, 40) + "...(" + std::to_string(s.size()) + " bytes)..." + s.substr(s.size() - 20);
}

// Every setting of the agent cleared, so that the desktop alone decides.
class AgentSettingsCleared {
 protected:
  ScopedEnv backend_{"FERRYPAD_CLIPBOARD_BACKEND", std::nullopt};
  ScopedEnv clipTimeout_{"FERRYPAD_CLIPBOARD_TIMEOUT_MS", std::nullopt};
  ScopedEnv delay_{"FERRYPAD_SYNTHETIC_DELAY_MS", std::nullopt};
  ScopedEnv force_{"FERRYPAD_FORCE_SYNTHETIC", std::nullopt};
  ScopedEnv socket_{"FERRYPAD_YDOTOOL_SOCKET", std::nullopt};
  ScopedEnv primary_{"FERRYPAD_X11_PRIMARY", std::nullopt};
  ScopedEnv x11Timeout_{"FERRYPAD_X11_CLIP_TIMEOUT_MS", std::nullopt};
  ScopedEnv x11First_{"FERRYPAD_X11_CLIP_FIRST", std::nullopt};
  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", std::nullopt};
  ScopedEnv kde_{"KDE_FULL_SESSION", std::nullopt};
};

class X11DeliveryTest : public ::testing::Test, protected AgentSettingsCleared {
 protected:
  void SetUp() override { testsupport::StartTkReceiver(x11_, outDir_.path()); }

  testsupport::TempDir outDir_;
  testsupport::X11Desktop x11_;
  ScopedEnv display_{"DISPLAY", x11_.Display()};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

void deliverEveryText(const std::string& outDir) {
  int n = 0;
  for (const textCase& c : clipboardTexts()) {
    SCOPED_TRACE(c.name);
    ++n;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(deliver({{n, c.text}}), ::testing::ElementsAre(ackOf(n)));
    const std::optional<std::string> got = testsupport::WaitForSubmission(outDir, n);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(got.has_value()) << "no submission for " << c.name;
    EXPECT_EQ(*got, c.text) << "got " << shown(*got) << " want " << shown(c.text);
    std::cout << "delivery " << c.name << ": " << c.text.size() << " bytes, " << took.count() << " ms to submit\n";
  }
}

TEST_F(X11DeliveryTest, EveryTextArrivesThroughXselAndXdotool) { deliverEveryText(outDir_.path()); }

TEST_F(X11DeliveryTest, EveryTextArrivesThroughXclipAndXdotool) {
  ScopedEnv first("FERRYPAD_X11_CLIP_FIRST", "xclip");
  deliverEveryText(outDir_.path());
}

class WaylandDeliveryTest : public ::testing::Test, protected AgentSettingsCleared {
 protected:
  void SetUp() override {
    for (const std::string& e : sway_.WaylandEnv()) {
      const std::size_t eq = e.find('=');
      env_.push_back(std::make_unique<ScopedEnv>(e.substr(0, eq), e.substr(eq + 1)));
    }
    outDir_ = testsupport::StartFootReceiver(sway_);
  }

  testsupport::WaylandDesktop sway_;
  ScopedEnv display_{"DISPLAY", std::nullopt};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string outDir_;
};

TEST_F(WaylandDeliveryTest, EveryTextArrivesThroughWlCopyAndWtype) { deliverEveryText(outDir_); }

TEST_F(WaylandDeliveryTest, TwentyShortDeliveriesInARow) {
  constexpr int kCount = 20;
  std::vector<pasteJob> jobs;
  std::vector<std::string> wantAcks;
  for (int i = 1; i <= kCount; ++i) {
    jobs.push_back({i, "short delivery " + std::to_string(i)});
    wantAcks.push_back(ackOf(i));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(deliver(jobs), ::testing::ElementsAreArray(wantAcks));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Counted by content, so that one lost Enter (two texts in one submission) does not also
  // count every later delivery as lost.
  testsupport::WaitUntil([&] { return std::filesystem::exists(testsupport::SubmissionPath(outDir_, kCount)); }, 5s);
  std::set<std::string> submitted;
  for (int n = 1; std::filesystem::exists(testsupport::SubmissionPath(outDir_, n)); ++n) {
    submitted.insert(testsupport::ReadFile(testsupport::SubmissionPath(outDir_, n)));
  }
  int intact = 0;
  for (int i = 1; i <= kCount; ++i) {
    if (submitted.count("short delivery " + std::to_string(i)) != 0) {
      ++intact;
    } else {
      ADD_FAILURE() << "delivery " << i << " did not arrive intact";
    }
  }
  if (intact != kCount) {
    const std::string raw = testsupport::ReadFile(outDir_ + "/raw");
    ADD_FAILURE() << "what foot sent: " << base::Quote(raw);
  }
  std::cout << "wayland: " << intact << "/" << kCount << " intact, " << took.count() / kCount
            << " ms per delivery (worker time)\n";
  EXPECT_EQ(intact, kCount);
}

}  // namespace
}  // namespace agent
