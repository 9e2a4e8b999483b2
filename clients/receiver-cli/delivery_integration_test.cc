// Deliveries into a real focused window: the worker with the real clipboard tools and key
// tools, on a headless X server (xsel or xclip, then xdotool into a Tk window) and a headless
// sway (wl-copy, then wtype into foot, GTK 3 and Qt 5 windows). Both desktops are started by
// the tests; texts in a row go into every receiver, idle and under two busy loops (a short
// row here, 200 in scripts/soak.sh).
//
// The receivers (shared/testsupport/receivers.h) record each submission byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <tuple>

#include "clients/receiver-cli/desktop_delivery_testing.h"
#include "clients/receiver-cli/paste_worker.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/format.h"
#include "shared/base/process.h"
#include "shared/base/task.h"
#include "shared/clipboard/x11_conn.h"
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

std::string ackOf(std::int64_t id) {
  return R"({"delivery_id":)" + std::to_string(id) + R"(,"error":"","ok":true,"type":"ack"})";
}

// These receivers paste on the Ctrl+Shift+V bound for them (the Tk receiver reads the
// CLIPBOARD with xclip there only): the usual chord for every window, whatever its class.
class BoundChordSettings : protected testing::AgentSettingsCleared {
 protected:
  ScopedEnv boundChord_{"FERRYPAD_PASTE_CHORDS", "*=ctrl+shift+v"};
};

class X11DeliveryTest : public ::testing::Test, protected BoundChordSettings {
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
    EXPECT_THAT(testing::Deliver({{n, c.text}}), ::testing::ElementsAre(ackOf(n)));
    const std::optional<std::string> got = testsupport::WaitForSubmission(outDir, n);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(got.has_value()) << "no submission for " << c.name;
    EXPECT_EQ(*got, c.text) << "got " << testing::Shown(*got) << " want " << testing::Shown(c.text);
    std::cout << "delivery " << c.name << ": " << c.text.size() << " bytes, " << took.count() << " ms to submit\n";
  }
}

TEST_F(X11DeliveryTest, EveryTextArrivesThroughXselAndXdotool) { deliverEveryText(outDir_.path()); }

TEST_F(X11DeliveryTest, EveryTextArrivesThroughXclipAndXdotool) {
  ScopedEnv first("FERRYPAD_X11_CLIP_FIRST", "xclip");
  deliverEveryText(outDir_.path());
}

class WaylandDeliveryTest : public ::testing::Test, protected BoundChordSettings {
 protected:
  void SetUp() override {
    env_ = testing::SetEnv(sway_.WaylandEnv());
    outDir_ = testsupport::StartFootReceiver(sway_);
  }

  testsupport::WaylandDesktop sway_;
  ScopedEnv display_{"DISPLAY", std::nullopt};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string outDir_;
};

TEST_F(WaylandDeliveryTest, EveryTextArrivesThroughWlCopyAndWtype) { deliverEveryText(outDir_); }

asio::awaitable<base::Error> keepAck(std::shared_ptr<std::vector<std::string>> acks, MessageType, std::string data) {
  acks->push_back(std::move(data));
  co_return base::Error();
}

// One worker, as a session runs it: delivers first, runs between() on the event loop while the
// worker waits for its next job, then delivers second. The acks, in order (between() does not
// run when the first ack does not come within a minute).
std::vector<std::string> deliverAroundAPause(pasteJob first, std::function<asio::awaitable<void>()> between,
                                             pasteJob second) {
  auto acks = std::make_shared<std::vector<std::string>>();
  base::RunSync([](std::shared_ptr<std::vector<std::string>> acks, pasteJob first,
                   std::function<asio::awaitable<void>()> between, pasteJob second) -> asio::awaitable<void> {
    auto queue = std::make_shared<jobQueue>(kJobQueueCapacity);
    writeMessageFn write = [acks](MessageType type, std::string data) { return keepAck(acks, type, std::move(data)); };
    base::Task worker = base::Spawn(clipboardWorker(base::Context::Background(), queue, write, clipTimeoutFromEnv()));
    co_await queue->Push(base::Context::Background(), std::move(first));
    for (int i = 0; i < 6000 && acks->empty(); ++i) co_await base::Sleep(10ms);
    if (!acks->empty()) {
      co_await between();
      co_await queue->Push(base::Context::Background(), std::move(second));
    }
    queue->Close();
    co_await worker.Wait();
  }(acks, std::move(first), std::move(between), std::move(second)));
  return *acks;
}

// Runs argv to its end (at most two minutes) with the event loop running meanwhile; the CPU
// time this process used in that time, in ms.
asio::awaitable<double> cpuWhileRunning(std::vector<std::string> argv, std::vector<std::string> env) {
  const long long before = testsupport::CpuMicroseconds();
  testsupport::Process p = testsupport::Process::Start(argv, env, {}, "/");
  for (int i = 0; i < 12000 && p.Running(); ++i) co_await base::Sleep(10ms);
  EXPECT_FALSE(p.Running()) << argv.back();
  co_return static_cast<double>(testsupport::CpuMicroseconds() - before) / 1000;
}

// The CPU time this process used in a pause of the event loop, in ms.
asio::awaitable<double> cpuWhileIdle(base::Duration pause) {
  const long long before = testsupport::CpuMicroseconds();
  co_await base::Sleep(pause);
  co_return static_cast<double>(testsupport::CpuMicroseconds() - before) / 1000;
}

// An idle pause for the figures below: 2 s unless FERRYPAD_TEST_IDLE_SECONDS says otherwise.
base::Duration idlePause() {
  const char* set = std::getenv("FERRYPAD_TEST_IDLE_SECONDS");
  const int n = set != nullptr ? std::atoi(set) : 0;
  return std::chrono::seconds(n > 0 ? n : 2);
}

// 300 runs of `cat /dev/null` by another user (nobody's id, 65534).
const std::vector<std::string> kAnotherUsersCats = {
    "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
    "i=0; while [ $i -lt 300 ]; do cat /dev/null; i=$((i + 1)); done"};

// Between deliveries another user's programs cost the agent nothing: the watch of the last
// paste keeps no watch on the `cat` executable, whose every start, by anyone, would send the
// agent searching /proc. Prints what 300 cats of another user cost the agent before the first
// delivery and between two, and the CPU of an idle pause between two.
TEST_F(WaylandDeliveryTest, BetweenDeliveriesAnotherUsersCatsCostTheAgentNothing) {
  const std::string cat = std::filesystem::canonical(base::LookPath("cat"));
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const double beforeFirst = base::RunSync(cpuWhileRunning(kAnotherUsersCats, env));
  int watchesOnCat = -1;
  double between = 0, idle = 0;
  const std::vector<std::string> acks = deliverAroundAPause(
      {1, "before the pause"},
      [&]() -> asio::awaitable<void> {
        watchesOnCat = testsupport::InotifyWatchesOn(cat);
        between = co_await cpuWhileRunning(kAnotherUsersCats, env);
        idle = co_await cpuWhileIdle(idlePause());
      },
      {2, "after the pause"});
  EXPECT_THAT(acks, ::testing::ElementsAre(ackOf(1), ackOf(2)));
  EXPECT_EQ(watchesOnCat, 0) << "a watch on cat outlived its delivery";
  EXPECT_EQ(testsupport::WaitForSubmission(outDir_, 1).value_or("(none)"), "before the pause");
  EXPECT_EQ(testsupport::WaitForSubmission(outDir_, 2).value_or("(none)"), "after the pause");
  std::printf("agent CPU, 300 cats of another user: %.1f ms before the first delivery, %.1f ms between two; "
              "idle %s between two: %.1f ms\n",
              beforeFirst, between, base::FormatDuration(idlePause()).c_str(), idle);
}

// How many connections this process holds to the X server of DISPLAY besides the one that
// asks (X-Resource knows every client's process); -1 when it cannot be asked.
asio::awaitable<int> ourXConnections() {
  base::Context ctx = base::Context::Background().WithTimeout(10s);
  std::unique_ptr<clipboard::X11Conn> conn = co_await clipboard::X11Conn::Open(ctx);
  std::optional<std::string> ext, ids;
  if (conn && co_await conn->Send(ctx, clipboard::x11QueryExtension("X-Resource"))) ext = co_await conn->Next(ctx);
  if (!ext || (*ext)[0] != 1 || (*ext)[8] == 0) co_return -1;
  // QueryClientIds for every client (0): each id comes as client, mask, length in bytes, value.
  if (co_await conn->Send(ctx, clipboard::x11ResClientPid(static_cast<std::uint8_t>((*ext)[9]), 0))) {
    ids = co_await conn->Next(ctx);
  }
  ctx.Cancel();
  if (!ids || (*ids)[0] != 1) co_return -1;
  int ours = 0;
  std::size_t at = 32;
  for (std::uint32_t i = 0, n = clipboard::x11Get32(*ids, 8); i < n && at + 12 <= ids->size(); ++i) {
    const std::uint32_t length = clipboard::x11Get32(*ids, at + 8);
    if ((clipboard::x11Get32(*ids, at + 4) & 2) != 0 && length == 4 && at + 16 <= ids->size() &&
        clipboard::x11Get32(*ids, at + 12) == static_cast<std::uint32_t>(::getpid())) {
      ++ours;
    }
    at += 12 + (length + 3) / 4 * 4;
  }
  co_return ours - 1;
}

// 100 runs of a short X client.
const std::vector<std::string> kShortXClients = {
    "sh", "-c", "i=0; while [ $i -lt 100 ]; do xdotool getmouselocation >/dev/null; i=$((i + 1)); done"};

// Between deliveries nothing records the X server: the RECORD context of a delivery ends soon
// after its Enter, once the window has left the clipboard alone, so clients that connect later
// cost the agent nothing. Prints what 100 short clients cost the agent before the first
// delivery and between two.
TEST_F(X11DeliveryTest, BetweenDeliveriesNothingRecordsTheXServer) {
  const double beforeFirst = base::RunSync(cpuWhileRunning(kShortXClients, x11_.Env()));
  int left = -1;
  double between = 0;
  const std::vector<std::string> acks = deliverAroundAPause(
      {1, "before the pause"},
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 300 && (left = co_await ourXConnections()) > 0; ++i) co_await base::Sleep(100ms);
        between = co_await cpuWhileRunning(kShortXClients, x11_.Env());
      },
      {2, "after the pause"});
  EXPECT_THAT(acks, ::testing::ElementsAre(ackOf(1), ackOf(2)));
  EXPECT_EQ(left, 0) << "the agent still holds connections to the X server between deliveries";
  EXPECT_EQ(testsupport::WaitForSubmission(outDir_.path(), 1).value_or("(none)"), "before the pause");
  EXPECT_EQ(testsupport::WaitForSubmission(outDir_.path(), 2).value_or("(none)"), "after the pause");
  std::printf("agent CPU, 100 X clients: %.1f ms before the first delivery, %.1f ms between two\n", beforeFirst,
              between);
}

// One text of about 100 KB in lines of some 100 bytes, with Chinese and emoji, unique by tag.
std::string largeText(const std::string& tag) {
  std::string s = "large " + tag + "\n";
  for (int line = 1; s.size() < 100 * 1024; ++line) {
    s += std::to_string(line) + " 大文本 🎉 ";
    while (s.size() % 100 != 0) s.push_back(static_cast<char>('a' + s.size() % 26));
    s.push_back('\n');
  }
  return s + "end " + tag;
}

// Texts i = 1..count that every receiver keeps byte for byte, each one unique, also against
// another copy of these tests running beside this one as the same user (the wl-copy watch
// rightly refuses a text that two buffer directories hold). With withLarge, text count/2
// is largeText(). No CR: the terminals turn a pasted CR into a line break.
std::vector<pasteJob> textsInARow(int count, bool withLarge = false) {
  std::vector<pasteJob> jobs;
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i) + "." + std::to_string(::getpid());
    const std::string kinds[] = {"short delivery " + n,
                                 "héllo 你好 🎉 " + n,
                                 "line one\nline two " + n,
                                 "tab\there " + n,
                                 "中文\t🎉🎉 多行\n第二行 " + n + "\n"};
    jobs.push_back({i, withLarge && i == count / 2 ? largeText(n) : kinds[i % 5]});
  }
  return jobs;
}

// The receiver's events from the first submit of a wrong submission on, for a failure message.
std::string eventsAround(const std::string& outDir, const std::vector<std::string>& submissions,
                         const std::vector<pasteJob>& jobs) {
  std::size_t wrong = 0;
  while (wrong < submissions.size() && wrong < jobs.size() && submissions[wrong] == jobs[wrong].body) ++wrong;
  const std::vector<std::string> events = testsupport::ReadEvents(outDir);
  std::string shown;
  std::size_t submits = 0, from = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].rfind("submit ", 0) == 0 && ++submits == wrong) from = i + 1;
  }
  if (wrong == 0) from = 0;
  for (std::size_t i = from; i < events.size() && i < from + 12; ++i) shown += "\n  " + events[i];
  return "events after submission " + std::to_string(wrong) + ":" + shown;
}

// Delivers jobs in a row through the worker; every text must arrive intact and before its
// Enter, each delivery acknowledged and logged with wantLine (followed by its delivery_id)
// after the chord. Intact texts are counted by content, so that one lost Enter does not
// also count every later delivery as lost; an Enter before its text shows as an empty or a
// merged submission, and then the submissions do not match the texts one to one.
void deliverInARow(const std::vector<pasteJob>& jobs, const std::string& outDir, const std::string& wantLine,
                   testing::RowReport report) {
  testsupport::LogCapture log;
  std::vector<std::string> wantAcks;
  for (const pasteJob& j : jobs) wantAcks.push_back(ackOf(j.deliveryID));
  const testing::Delivered delivered = testing::DeliverTimed(jobs);
  EXPECT_THAT(delivered.acks, ::testing::ElementsAreArray(wantAcks));
  const int count = static_cast<int>(jobs.size());
  const std::vector<std::string> submissions = testing::WaitForSubmissions(outDir, count);
  const int intact = testing::CountIntact(jobs, submissions);
  for (const pasteJob& j : jobs) {
    EXPECT_THAT(log.Matching(wantLine + std::to_string(j.deliveryID) + " "), ::testing::SizeIs(1))
        << "delivery " << j.deliveryID;
  }
  EXPECT_EQ(submissions.size(), jobs.size()) << "an Enter came before its text, or went missing; "
                                              << eventsAround(outDir, submissions, jobs);
  if (intact != count) {
    ADD_FAILURE() << eventsAround(outDir, submissions, jobs);
    if (std::filesystem::exists(outDir + "/raw")) {
      const std::string raw = testsupport::ReadFile(outDir + "/raw");
      ADD_FAILURE() << "what the terminal sent (last 2000 bytes): "
                    << base::Quote(raw.substr(raw.size() > 2000 ? raw.size() - 2000 : 0));
    }
  }
  report.intact = intact;
  report.count = count;
  report.lines = log.Lines();
  report.took = delivered.took;
  testing::Report(report);
}

// Texts in a row into every receiver, idle and under two busy loops on a two-core machine:
// the wait between chord and Enter must not depend on timing, nor on the toolkit (GTK reads
// the transfer pipe in its main loop, well after the clipboard's server wrote it).
const std::string kTakenLine = "[agent] paste: taken by the focused window delivery_id=";

class WaylandInARowTest : public ::testing::TestWithParam<std::tuple<testsupport::WaylandReceiver, int>>,
                          protected BoundChordSettings {
 protected:
  void SetUp() override {
    env_ = testing::SetEnv(sway_.WaylandEnv());
  }

  testsupport::WaylandDesktop sway_;
  ScopedEnv display_{"DISPLAY", std::nullopt};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_P(WaylandInARowTest, DeliveriesInARowAreIntactAndBeforeTheirEnter) {
  const auto [receiver, loops] = GetParam();
  const std::string outDir = testsupport::StartWaylandReceiver(sway_, receiver);
  testsupport::BusyLoops load(loops);
  deliverInARow(textsInARow(testing::InARow(), true), outDir, kTakenLine,
                {"sway", testsupport::WaylandReceiverName(receiver), loops});
}

INSTANTIATE_TEST_SUITE_P(
    ReceiversAndLoad, WaylandInARowTest,
    ::testing::Combine(::testing::ValuesIn(testsupport::kAllWaylandReceivers), ::testing::Values(0, 2)),
    [](const ::testing::TestParamInfo<std::tuple<testsupport::WaylandReceiver, int>>& p) {
      std::string name = testsupport::WaylandReceiverName(std::get<0>(p.param));
      std::erase(name, '-');
      return name + "_" + std::to_string(std::get<1>(p.param)) + "BusyLoops";
    });

// The X11 receivers (terminals and toolkit text fields read the selection in their own ways),
// idle and under two busy loops. The GTK widgets ask for the selection asynchronously, on a
// loaded machine sometimes well after the chord: Enter must wait for the owner's answer. The
// xterm is the only client of its server, so its first paste also checks that xsel offers
// UTF-8 there.
class X11ReceiverTest : public ::testing::TestWithParam<std::tuple<testsupport::X11Receiver, int>>,
                        protected BoundChordSettings {
 protected:
  testsupport::TempDir outDir_;
  testsupport::X11Desktop x11_;
  ScopedEnv display_{"DISPLAY", x11_.Display()};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_P(X11ReceiverTest, DeliveriesInARowAreIntactAndBeforeTheirEnter) {
  const auto [receiver, loops] = GetParam();
  testsupport::StartX11Receiver(x11_, receiver, outDir_.path());
  testsupport::BusyLoops load(loops);
  // The Tk receiver reads the selection through an xclip of its own, a client that lives a
  // few milliseconds: its read counts as the focused window's all the same. The 100 KB text
  // comes in parts (INCR) from xsel: Enter must wait for the last part.
  deliverInARow(textsInARow(testing::InARow(), true), outDir_.path(), kTakenLine,
                {"x11", testsupport::X11ReceiverName(receiver), loops});
}

INSTANTIATE_TEST_SUITE_P(
    ReceiversAndLoad, X11ReceiverTest,
    ::testing::Combine(::testing::ValuesIn(testsupport::kAllX11Receivers), ::testing::Values(0, 2)),
    [](const ::testing::TestParamInfo<std::tuple<testsupport::X11Receiver, int>>& p) {
      std::string name = testsupport::X11ReceiverName(std::get<0>(p.param));
      std::erase(name, '-');
      return name + "_" + std::to_string(std::get<1>(p.param)) + "BusyLoops";
    });

}  // namespace
}  // namespace agent
