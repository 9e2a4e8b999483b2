// Deliveries into a real focused window: the worker with the real clipboard tools and key
// tools, on a headless X server (xsel or xclip, then xdotool into a Tk window) and a headless
// sway (wl-copy, then wtype into a foot terminal). Both desktops are started by the tests.
//
// The receivers (shared/testsupport/receivers.h) record each submission byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <tuple>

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
  // These receivers paste on the Ctrl+Shift+V bound for them (the Tk receiver reads the
  // CLIPBOARD with xclip there only): the usual chord for every window, whatever its class.
  ScopedEnv chords_{"FERRYPAD_PASTE_CHORDS", "*=ctrl+shift+v"};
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

// Texts i = 1..count that every receiver keeps byte for byte, each one unique, also against
// another copy of these tests running beside this one as the same user (the wl-copy watch
// rightly refuses a text that two buffer directories hold).
std::vector<pasteJob> textsInARow(int count) {
  std::vector<pasteJob> jobs;
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i) + "." + std::to_string(::getpid());
    const std::string kinds[] = {"short delivery " + n, "héllo 你好 🎉 " + n, "line one\nline two " + n, "tab\there " + n};
    jobs.push_back({i, kinds[i % 4]});
  }
  return jobs;
}

// Delivers jobs in a row; every text must arrive intact (counted by content, so that one lost
// Enter does not also count every later delivery as lost), each delivery acknowledged and
// logged with wantLine (followed by its delivery_id) after the chord.
void deliverInARow(const std::vector<pasteJob>& jobs, const std::string& outDir, const std::string& wantLine,
                   const std::string& label) {
  testsupport::LogCapture log;
  std::vector<std::string> wantAcks;
  for (const pasteJob& j : jobs) wantAcks.push_back(ackOf(j.deliveryID));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(deliver(jobs), ::testing::ElementsAreArray(wantAcks));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const int count = static_cast<int>(jobs.size());
  testsupport::WaitUntil([&] { return std::filesystem::exists(testsupport::SubmissionPath(outDir, count)); }, 10s);
  std::multiset<std::string> submitted;
  for (int n = 1; std::filesystem::exists(testsupport::SubmissionPath(outDir, n)); ++n) {
    submitted.insert(testsupport::ReadFile(testsupport::SubmissionPath(outDir, n)));
  }
  int intact = 0;
  for (const pasteJob& j : jobs) {
    if (submitted.count(j.body) != 0) {
      ++intact;
    } else {
      ADD_FAILURE() << "delivery " << j.deliveryID << " did not arrive intact: " << base::Quote(j.body);
    }
    EXPECT_THAT(log.Matching(wantLine + std::to_string(j.deliveryID) + " "), ::testing::SizeIs(1))
        << "delivery " << j.deliveryID;
  }
  if (intact != count && std::filesystem::exists(outDir + "/raw")) {
    ADD_FAILURE() << "what the terminal sent: " << base::Quote(testsupport::ReadFile(outDir + "/raw"));
  }
  std::cout << label << ": " << intact << "/" << count << " intact, " << took.count() / count
            << " ms per delivery (worker time)\n";
}

// Idle and under two busy loops on a two-core machine: the wait between chord and Enter
// must not depend on timing.
class WaylandInARowTest : public WaylandDeliveryTest, public ::testing::WithParamInterface<int> {};

TEST_P(WaylandInARowTest, ShortDeliveriesInARowAreTakenAndIntact) {
  testsupport::BusyLoops load(GetParam());
  deliverInARow(textsInARow(20), outDir_, "[agent] paste: taken by the focused window delivery_id=",
                "wayland, " + std::to_string(load.Count()) + " busy loops");
}

INSTANTIATE_TEST_SUITE_P(Load, WaylandInARowTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return std::to_string(p.param) + "BusyLoops"; });

// The X11 receivers (terminals and toolkit text fields read the selection in their own ways),
// idle and under two busy loops. The GTK widgets ask for the selection asynchronously, on a
// loaded machine sometimes well after the chord: Enter must wait for the owner's answer. The
// xterm is the only client of its server, so its first paste also checks that xsel offers
// UTF-8 there.
class X11ReceiverTest : public ::testing::TestWithParam<std::tuple<testsupport::X11Receiver, int>>,
                        protected AgentSettingsCleared {
 protected:
  testsupport::TempDir outDir_;
  testsupport::X11Desktop x11_;
  ScopedEnv display_{"DISPLAY", x11_.Display()};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_P(X11ReceiverTest, DeliveriesInARowAreIntact) {
  const auto [receiver, loops] = GetParam();
  testsupport::StartX11Receiver(x11_, receiver, outDir_.path());
  testsupport::BusyLoops load(loops);
  deliverInARow(textsInARow(10), outDir_.path(), "[agent] paste: taken by the focused window delivery_id=",
                std::string(testsupport::X11ReceiverName(receiver)) + ", " + std::to_string(loops) + " busy loops");
}

INSTANTIATE_TEST_SUITE_P(
    ReceiversAndLoad, X11ReceiverTest,
    ::testing::Combine(::testing::Values(testsupport::X11Receiver::tk, testsupport::X11Receiver::xterm,
                                        testsupport::X11Receiver::vte, testsupport::X11Receiver::gtkTextView,
                                        testsupport::X11Receiver::qt),
                      ::testing::Values(0, 2)),
    [](const ::testing::TestParamInfo<std::tuple<testsupport::X11Receiver, int>>& p) {
      std::string name = testsupport::X11ReceiverName(std::get<0>(p.param));
      std::erase(name, '-');
      return name + "_" + std::to_string(std::get<1>(p.param)) + "BusyLoops";
    });

}  // namespace
}  // namespace agent
