#include "clients/receiver-cli/paste_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "clients/receiver-cli/frames.h"
#include "clients/receiver-cli/timings.h"
#include "shared/base/task.h"
#include "shared/clipboard/fetch_watch.h"
#include "shared/clipboard/internal.h"
#include "shared/desktop/portal_keys.h"
#include "shared/testsupport/desktop_standins.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The session's serialised write, in memory: records every message, or fails them all.
struct writeRecorder {
  std::vector<std::pair<MessageType, std::string>> messages;
  base::Error failWith;
};

asio::awaitable<base::Error> recordWrite(std::shared_ptr<writeRecorder> r, MessageType type, std::string data) {
  if (r->failWith) co_return r->failWith;
  r->messages.emplace_back(type, std::move(data));
  co_return base::Error();
}

writeMessageFn recorderFn(const std::shared_ptr<writeRecorder>& r) {
  return [r](MessageType type, std::string data) { return recordWrite(r, type, std::move(data)); };
}

std::vector<std::string> Acks(const writeRecorder& r) {
  std::vector<std::string> out;
  for (const auto& [type, data] : r.messages) {
    EXPECT_EQ(type, MessageType::text);
    out.push_back(data);
  }
  return out;
}

std::shared_ptr<jobQueue> closedQueue(std::vector<pasteJob> jobs) {
  auto q = std::make_shared<jobQueue>(kJobQueueCapacity);
  for (pasteJob& j : jobs) EXPECT_TRUE(base::RunSync(q->Push(base::Context::Background(), std::move(j))));
  q->Close();
  return q;
}

// The agent's own lines, with the clipboard step's varying duration blanked out.
std::vector<std::string> agentLines(const testsupport::LogCapture& log) {
  static const std::regex ms(" ms=[0-9]+ ");
  std::vector<std::string> out;
  for (const std::string& l : log.Lines()) {
    if (l.rfind("[agent]", 0) == 0) out.push_back(std::regex_replace(l, ms, " ms=N "));
  }
  return out;
}

// The key tools run so far, in order (the clipboard library's own runs left out).
std::vector<std::string> keyCalls(const testsupport::FakeTools& tools) {
  std::vector<std::string> out;
  for (const std::string& c : tools.Calls()) {
    if (c != "wl-copy") out.push_back(c);
  }
  return out;
}

// The fake wl-copy's body runs only for the regular clipboard write (the library also clears
// both selections and writes the primary one, which these tests leave alone).
std::string onClipboardWrite(std::string_view body) {
  return "[ \"$*\" = \"--type text/plain\" ] || exit 0\n" + std::string(body);
}

// Clipboard through a fake wl-copy, keys through a fake wtype; no pause before the keys.
class PasteWorkerTest : public ::testing::Test {
 protected:
  PasteWorkerTest() {
    tools_.Add("wl-copy", "");
    tools_.Add("wtype", "", false);
  }

  // Runs one worker over jobs until it ends, with the fixture's guard.
  void RunWorker(std::vector<pasteJob> jobs, base::Duration clipBudget = 120s) {
    base::RunSync(
        clipboardWorker(shutdown_, closedQueue(std::move(jobs)), recorderFn(writes_), clipBudget, options_, guard_,
                        portal_));
  }

  ScopedEnv backend_{"FERRYPAD_CLIPBOARD_BACKEND", "wl-copy"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", "wayland-fake"};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv force_{"FERRYPAD_FORCE_SYNTHETIC", "wtype"};
  ScopedEnv delay_{"FERRYPAD_SYNTHETIC_DELAY_MS", "0"};
  testsupport::TempDir buffers_;
  ScopedEnv fakeBuffers_{"FAKE_BUFFERS", buffers_.path()};
  // wl-copy's buffer directories are looked for here, not among everybody's in /tmp.
  workerOptions options_{.timings = {}, .wlCopyBufferParent = buffers_.path()};
  // Shared by every worker of a test, as by the sessions of one agent run.
  std::shared_ptr<deliveryGuard> guard_ = std::make_shared<deliveryGuard>();
  std::shared_ptr<desktop::PortalKeys> portal_ = desktop::PortalKeys::Make();
  testsupport::FakeTools tools_;
  testsupport::LogCapture log_;
  base::Context shutdown_ = base::Context::Background().WithCancel();
  std::shared_ptr<writeRecorder> writes_ = std::make_shared<writeRecorder>();
};

TEST_F(PasteWorkerTest, OneDeliveryFromClipboardToAck) {
  RunWorker({{42, "héllo"}});
  EXPECT_THAT(agentLines(log_), ElementsAre("[agent] message-status: delivery_id=42 status=processing detail=clipboard worker start",
                                            "[agent] paste: start delivery_id=42 body_runes=5 body=héllo",
                                            "[agent] paste: clipboard ok delivery_id=42 ms=N mode=ctrl_shift_v_enter",
                                            "[agent] paste: wtype ctrl+shift+v ok delivery_id=42",
                                            "[agent] paste: take not observed delivery_id=42 reason=no wl-copy "
                                            "buffer directory seen",
                                            "[agent] paste: auto-enter delivery_id=42",
                                            "[agent] paste: wtype enter ok delivery_id=42",
                                            "[agent] paste: ack sent delivery_id=42 ok=true",
                                            "[agent] message-status: delivery_id=42 status=done detail=ack sent"));
  EXPECT_THAT(Acks(*writes_), ElementsAre(R"({"delivery_id":42,"error":"","ok":true,"type":"ack"})"));
  EXPECT_EQ(tools_.Read("wl-copy.stdin"), "héllo");
  EXPECT_THAT(keyCalls(tools_), ElementsAre("wtype", "wtype"));
  EXPECT_THAT(tools_.Argv("wtype"), ElementsAre(std::vector<std::string>{"-M", "shift", "-M", "ctrl", "-k", "v", "-p", "VoidSymbol"},
                                                std::vector<std::string>{"-k", "Return", "-p", "VoidSymbol"}));
}

TEST_F(PasteWorkerTest, MultiLineBodyIsLoggedAndCopiedAsItIs) {
  const std::string body = "line one\nline two\r\n\tend\n";
  RunWorker({{7, body}});
  const std::vector<std::string> lines = agentLines(log_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[agent] paste: start delivery_id=7 body_runes=24 body=" + body.substr(0, body.size() - 1))
      << "the logger drops only the final newline";
  EXPECT_EQ(tools_.Read("wl-copy.stdin"), body);
}

// The status trail of each outcome: the clipboard step and the ack write each fail or not,
// and failing key tools change nothing.
TEST_F(PasteWorkerTest, StatusTrailOfEachOutcome) {
  struct Case {
    std::string name;
    bool clipboardFails, keysFail, ackFails;
    std::vector<std::string> want;  // message-status lines and ack lines
  };
  const std::string err = "\"wl-copy\" failed";  // the library's wording is checked through the ack
  const std::vector<Case> cases = {
      {"all well", false, false, false,
       {"processing detail=clipboard worker start", "ack sent delivery_id=5 ok=true", "done detail=ack sent"}},
      {"keys fail", false, true, false,
       {"processing detail=clipboard worker start", "ack sent delivery_id=5 ok=true", "done detail=ack sent"}},
      {"clipboard fails", true, false, false,
       {"processing detail=clipboard worker start", "failed detail=<clip>", "ack sent delivery_id=5 ok=false"}},
      {"ack fails", false, false, true,
       {"processing detail=clipboard worker start", "ack write failed delivery_id=5 err=write: broken pipe",
        "failed detail=ack write failed"}},
      {"both fail", true, false, true,
       {"processing detail=clipboard worker start", "failed detail=<clip>",
        "ack write failed delivery_id=5 err=write: broken pipe", "failed detail=ack write failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    testsupport::WriteFile(tools_.OutDir() + "/calls", "");
    tools_.Add("wl-copy", onClipboardWrite(c.clipboardFails ? "echo 'no seat <0>' >&2; exit 1" : ""));
    tools_.Add("wtype", c.keysFail ? "exit 1" : "", false);
    writes_ = std::make_shared<writeRecorder>();
    if (c.ackFails) writes_->failWith = base::Error::Make("write: broken pipe");
    RunWorker({{5, "text"}});

    std::string clipErr;
    std::vector<std::string> trail;
    bool sawEnter = false;
    for (const std::string& l : agentLines(log_)) {
      const std::string status = "[agent] message-status: delivery_id=5 status=";
      const std::string clipErrLine = "[agent] paste: clipboard err delivery_id=5 ms=N err=";
      if (l.rfind(clipErrLine, 0) == 0) clipErr = l.substr(clipErrLine.size());
      if (l.rfind(status, 0) == 0) trail.push_back(l.substr(status.size()));
      if (l.rfind("[agent] paste: ack ", 0) == 0) trail.push_back(l.substr(std::string("[agent] paste: ").size()));
      if (l.find("auto-enter") != std::string::npos) sawEnter = true;
    }
    std::vector<std::string> want = c.want;
    for (std::string& w : want) {
      if (w == "failed detail=<clip>") w = "failed detail=" + clipErr;
    }
    EXPECT_THAT(trail, ElementsAreArray(want));
    if (c.clipboardFails) {
      EXPECT_THAT(clipErr, ::testing::HasSubstr("no seat <0>"));
      EXPECT_FALSE(sawEnter);
      EXPECT_THAT(keyCalls(tools_), IsEmpty()) << "no key attempt after a clipboard failure";
    } else {
      EXPECT_TRUE(sawEnter);
      EXPECT_THAT(keyCalls(tools_), ElementsAre("wtype", "wtype"));
    }
    if (!c.ackFails) {
      EXPECT_THAT(Acks(*writes_), ElementsAre(encodeAckFrame(5, clipErr, !c.clipboardFails)));
      if (c.clipboardFails) {
        EXPECT_THAT(Acks(*writes_)[0], ::testing::HasSubstr(R"("ok":false)"));
        EXPECT_THAT(Acks(*writes_)[0], ::testing::HasSubstr(R"(no seat \u003c0\u003e)"));
      }
    }
  }
}

TEST_F(PasteWorkerTest, ClosedEmptyQueueEndsSilently) {
  RunWorker({});
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(writes_->messages, IsEmpty());
}

TEST_F(PasteWorkerTest, JobsTakenAfterShutdownAreDroppedUnannounced) {
  shutdown_.Cancel();
  RunWorker({{1, "a"}, {2, "b"}});
  EXPECT_THAT(log_.Lines(), IsEmpty());
  EXPECT_THAT(writes_->messages, IsEmpty());
  EXPECT_THAT(tools_.Calls(), IsEmpty());
}

TEST_F(PasteWorkerTest, ShutdownEndsTheClipboardStepButTheAckIsStillSent) {
  tools_.Add("wl-copy", onClipboardWrite("exec /bin/sleep 60"));
  base::Task stopper = base::Spawn([](base::Context shutdown) -> asio::awaitable<void> {
    co_await base::Sleep(200ms);
    shutdown.Cancel();
  }(shutdown_));
  RunWorker({{1, "first"}, {2, "never run"}});
  const std::vector<std::string> lines = agentLines(log_);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[2], ::testing::StartsWith("[agent] paste: clipboard err delivery_id=1 ms=N err="));
  EXPECT_THAT(lines[3], ::testing::StartsWith("[agent] message-status: delivery_id=1 status=failed detail="));
  EXPECT_EQ(lines[4], "[agent] paste: ack sent delivery_id=1 ok=false");
  ASSERT_EQ(writes_->messages.size(), 1u);
  EXPECT_THAT(writes_->messages[0].second, ::testing::HasSubstr(R"("delivery_id":1,)"));
  EXPECT_THAT(keyCalls(tools_), IsEmpty());
}

TEST_F(PasteWorkerTest, ShutdownDoesNotCutTheKeysShort) {
  tools_.Add("wtype", R"(: >"$FAKE_OUT/keys-started"; /bin/sleep 0.3)", false);
  // Shutdown comes while the paste chord's run is going on.
  base::Task stopper = base::Spawn([](base::Context shutdown, std::string started) -> asio::awaitable<void> {
    while (!std::filesystem::exists(started)) co_await base::Sleep(10ms);
    shutdown.Cancel();
  }(shutdown_, tools_.OutDir() + "/keys-started"));
  RunWorker({{3, "x"}});
  EXPECT_TRUE(stopper.Done().Fired());
  const std::vector<std::string> lines = agentLines(log_);
  EXPECT_THAT(lines, ::testing::Contains("[agent] paste: wtype ctrl+shift+v ok delivery_id=3"));
  EXPECT_THAT(lines, ::testing::Contains("[agent] paste: wtype enter ok delivery_id=3"));
  EXPECT_THAT(Acks(*writes_), ElementsAre(R"({"delivery_id":3,"error":"","ok":true,"type":"ack"})"));
}

TEST_F(PasteWorkerTest, ClipboardBudgetEndsAHungWrite) {
  tools_.Add("wl-copy", onClipboardWrite("exec /bin/sleep 60"));
  const auto start = base::Clock::now();
  RunWorker({{9, "x"}}, 250ms);
  EXPECT_LT(base::Clock::now() - start, 30s);
  const std::vector<std::string> lines = agentLines(log_);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[2], ::testing::StartsWith("[agent] paste: clipboard err delivery_id=9 ms=N err="));
  EXPECT_FALSE(shutdown_.IsDone()) << "the budget is a child: its end does not reach the shutdown context";
  ASSERT_EQ(writes_->messages.size(), 1u);
  EXPECT_THAT(writes_->messages[0].second, ::testing::HasSubstr(R"("ok":false)"));
}

// A fake wl-copy whose regular write is served like wl-copy 2.1.0 does: from the one file of
// a fresh buffer directory.
constexpr char kServingWlCopy[] =
    "[ \"$*\" = \"--type text/plain\" ] || exit 0\n"
    "d=$(/bin/mktemp -d \"$FAKE_BUFFERS/wl-copy-buffer-XXXXXX\") && /bin/cp \"$FAKE_OUT/wl-copy.stdin\" \"$d/stdin\"\n";
// A fake wtype whose paste chord makes the focused window fetch the text.
constexpr char kFetchingWtype[] =
    "case \"$*\" in *'-k v'*) /bin/cat \"$FAKE_BUFFERS\"/wl-copy-buffer-*/stdin >/dev/null;; esac\n";

// One line between the chord and Enter tells whether the focused window took the paste.
TEST_F(PasteWorkerTest, TheLineAfterTheChordSaysWhetherTheWindowTookThePaste) {
  struct Case {
    const char* name;
    const char* backend;
    const char* wlCopy;
    const char* wtype;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fetched", "wl-copy", kServingWlCopy, kFetchingWtype, "[agent] paste: taken by the focused window delivery_id=1 ms="},
      {"never fetched", "wl-copy", kServingWlCopy, "", "[agent] paste: nothing took the paste delivery_id=1 within=3s"},
      {"no buffer directory", "wl-copy", "", kFetchingWtype,
       "[agent] paste: take not observed delivery_id=1 reason=no wl-copy buffer directory seen"},
      {"klipper", "klipper", "", "", "[agent] paste: take not observed delivery_id=1 reason=klipper serves the clipboard"},
  };
  // Klipper through the fake qdbus: a session bus that cannot be reached, whatever this
  // machine runs.
  ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ferrypad-test-bus");
  tools_.Add("qdbus", "exit 0", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ScopedEnv backend("FERRYPAD_CLIPBOARD_BACKEND", c.backend);
    tools_.Add("wl-copy", c.wlCopy);
    tools_.Add("wtype", c.wtype, false);
    RunWorker({{1, "text"}});
    const std::vector<std::string> lines = agentLines(log_);
    const auto chord = std::find(lines.begin(), lines.end(), "[agent] paste: wtype ctrl+shift+v ok delivery_id=1");
    ASSERT_NE(chord, lines.end()) << ::testing::PrintToString(lines);
    ASSERT_LT(chord + 2, lines.end());
    EXPECT_THAT(*(chord + 1), ::testing::StartsWith(c.want));
    EXPECT_EQ(*(chord + 2), "[agent] paste: auto-enter delivery_id=1");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("taken by") != std::string::npos ||
                                     l.find("nothing took") != std::string::npos ||
                                     l.find("take not observed") != std::string::npos;
                            }),
              1);
  }
}

// When no tool could press the chord, nothing can start a read of the text: the worker says so
// at once and goes on, without a wait for a take, with the one notification of its kind.
TEST_F(PasteWorkerTest, NoChordPressedIsSaidAtOnceWithoutAWaitForATake) {
  ScopedEnv backend("FERRYPAD_CLIPBOARD_BACKEND", "wl-copy");
  tools_.Add("wl-copy", kServingWlCopy);
  tools_.Add("wtype", "echo 'Compositor does not support the virtual keyboard protocol' >&2; exit 1", false);
  RunWorker({{1, "text"}});
  const std::vector<std::string> lines = agentLines(log_);
  const auto none = std::find(lines.begin(), lines.end(),
                              "[agent] paste: no chord was pressed, not waiting for the window delivery_id=1");
  ASSERT_NE(none, lines.end()) << ::testing::PrintToString(lines);
  ASSERT_LT(none + 1, lines.end());
  EXPECT_EQ(*(none + 1), "[agent] paste: auto-enter delivery_id=1");
  for (const char* waited : {"taken by", "nothing took", "take not observed", "read of the paste"}) {
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::HasSubstr(waited))));
  }
  EXPECT_THAT(Acks(*writes_), ElementsAre(R"({"delivery_id":1,"error":"","ok":true,"type":"ack"})"));
}

// On GNOME wl-copy's own window holds the keyboard focus for a moment after every write, and
// a chord pressed through the portal before the focus is back goes nowhere. When the text was
// seen not taken, the portal's chord is pressed once more, and Enter follows the second try.
TEST_F(PasteWorkerTest, PressesThePortalChordAgainWhenNothingTookThePaste) {
  testsupport::SessionBus bus;
  testsupport::PortalStandIn portal(bus, {.version = 1});
  testsupport::TempDir state;
  ScopedEnv busAddress("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  ScopedEnv stateHome("XDG_STATE_HOME", state.path());
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "portal");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  tools_.Add("wl-copy", kServingWlCopy);
  // The paste chords the portal has received: V pressed.
  auto chords = [](const std::vector<std::string>& keys) {
    return static_cast<std::size_t>(std::count(keys.begin(), keys.end(), "47 1"));
  };

  struct Case {
    const char* name;
    int fetchAfterChord;  // the window fetches the text after this many chords; 0: never
    std::vector<std::string> want;
  };
  const std::string again = "[agent] paste: portal ctrl+shift+v again delivery_id=1 reason=not taken";
  const std::string chordOk = "[agent] paste: portal ctrl+shift+v ok delivery_id=1";
  const std::string nothing = "[agent] paste: nothing took the paste delivery_id=1 within=3s";
  const std::string taken = "[agent] paste: taken by the focused window delivery_id=1 ms=";
  const std::vector<Case> cases = {
      {"taken at once", 1, {chordOk, taken, "[agent] paste: auto-enter delivery_id=1"}},
      {"taken after the second chord", 2, {chordOk, nothing, again, chordOk, taken, "[agent] paste: auto-enter delivery_id=1"}},
      {"never taken", 0, {chordOk, nothing, again, chordOk, nothing, "[agent] paste: auto-enter delivery_id=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_ = desktop::PortalKeys::Make();  // a new run: the chords of one delivery alone
    log_.Clear();
    const std::size_t chordsBefore = chords(portal.Keys());
    // The focused window: reads the served text once the chord has come c.fetchAfterChord times.
    std::atomic<bool> done{false};
    std::thread window([&] {
      if (c.fetchAfterChord == 0) return;
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (!done && std::chrono::steady_clock::now() < end) {
        if (chords(portal.Keys()) == chordsBefore + static_cast<std::size_t>(c.fetchAfterChord)) {
          for (const auto& entry : std::filesystem::directory_iterator(buffers_.path())) {
            (void)testsupport::ReadFile(entry.path().string() + "/stdin");
          }
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    RunWorker({{1, "text"}});
    done = true;
    window.join();

    std::vector<std::string> lines = agentLines(log_);
    const auto first = std::find(lines.begin(), lines.end(), chordOk);
    ASSERT_NE(first, lines.end()) << ::testing::PrintToString(lines);
    std::vector<std::string> got(first, std::find(first, lines.end(), "[agent] paste: auto-enter delivery_id=1") + 1);
    for (std::string& l : got) {
      if (l.rfind(taken, 0) == 0) l = taken;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_THAT(lines, ::testing::Contains("[agent] paste: portal enter ok delivery_id=1"));
    EXPECT_EQ(chords(portal.Keys()) - chordsBefore, c.fetchAfterChord == 1 ? 1u : 2u);
    EXPECT_THAT(Acks(*writes_), ::testing::Contains(R"({"delivery_id":1,"error":"","ok":true,"type":"ack"})"));
  }
}

// A window that began to read the text after the chord and is still reading at the bound (a
// large text, a busy window) took the chord: pressing it again would paste the text twice.
// Enter waits for the read's end instead, and the line says which case it was.
TEST_F(PasteWorkerTest, AReadUnderWayIsWaitedForAndTheChordNotPressedAgain) {
  testsupport::SessionBus bus;
  testsupport::PortalStandIn portal(bus, {.version = 1});
  testsupport::TempDir state;
  ScopedEnv busAddress("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  ScopedEnv stateHome("XDG_STATE_HOME", state.path());
  ScopedEnv force("FERRYPAD_FORCE_SYNTHETIC", "portal");
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  tools_.Add("wl-copy", kServingWlCopy);
  const std::vector<std::string> paste = {"42 1", "29 1", "47 1", "47 0", "29 0", "42 0"};
  // The focused window: once the whole chord has come, opens the served text and keeps it
  // open for 5 s: past the first bound of 3 s from the chord, within the second.
  std::atomic<bool> done{false};
  std::atomic<bool> readEnded{false};
  std::thread window([&] {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < end) {
      const std::vector<std::string> keys = portal.Keys();
      if (keys.size() >= 2 + paste.size() && std::equal(paste.begin(), paste.end(), keys.begin() + 2)) {
        for (const auto& entry : std::filesystem::directory_iterator(buffers_.path())) {
          const int fd = ::open((entry.path().string() + "/stdin").c_str(), O_RDONLY | O_CLOEXEC);
          std::this_thread::sleep_for(5s);
          readEnded = true;
          ::close(fd);
        }
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  RunWorker({{1, "text"}});
  done = true;
  window.join();

  const std::vector<std::string> lines = agentLines(log_);
  const std::string chordOk = "[agent] paste: portal ctrl+shift+v ok delivery_id=1";
  const auto first = std::find(lines.begin(), lines.end(), chordOk);
  ASSERT_NE(first, lines.end()) << ::testing::PrintToString(lines);
  std::vector<std::string> got(first, std::find(first, lines.end(), "[agent] paste: auto-enter delivery_id=1") + 1);
  const std::string taken = "[agent] paste: taken by the focused window delivery_id=1 ms=";
  for (std::string& l : got) {
    if (l.rfind(taken, 0) == 0) l = taken;
  }
  EXPECT_EQ(got, (std::vector<std::string>{chordOk, "[agent] paste: read of the paste not finished delivery_id=1 within=3s",
                                           "[agent] paste: chord not pressed again delivery_id=1 reason=read under way",
                                           taken, "[agent] paste: auto-enter delivery_id=1"}));
  EXPECT_TRUE(readEnded);
  // One chord, then Enter.
  const std::vector<std::string> keys = portal.Keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "47 1"), 1);
  EXPECT_EQ(keys.back(), "28 0");
}

TEST_F(PasteWorkerTest, ShutdownCutsTheWaitForTheFetchButNotTheKeys) {
  tools_.Add("wl-copy", kServingWlCopy);
  // Shutdown comes while the paste chord's run goes on; the window never fetches.
  tools_.Add("wtype", R"(case "$*" in *'-k v'*) : >"$FAKE_OUT/chord-started"; /bin/sleep 0.3;; esac)", false);
  base::Task stopper = base::Spawn([](base::Context shutdown, std::string started) -> asio::awaitable<void> {
    while (!std::filesystem::exists(started)) co_await base::Sleep(10ms);
    shutdown.Cancel();
  }(shutdown_, tools_.OutDir() + "/chord-started"));
  RunWorker({{3, "x"}});
  const std::vector<std::string> lines = agentLines(log_);
  EXPECT_THAT(lines, ::testing::Contains("[agent] paste: take not observed delivery_id=3 reason=shutdown"));
  EXPECT_THAT(lines, ::testing::Contains("[agent] paste: wtype enter ok delivery_id=3"));
  EXPECT_THAT(Acks(*writes_), ElementsAre(R"({"delivery_id":3,"error":"","ok":true,"type":"ack"})"));
}

// Between deliveries nothing of the last paste's watch may be set off by other programs: a
// watch on the `cat` executable sees every cat started on the machine, by anyone, and sends
// the agent searching /proc for it. Here the real cat is the one on PATH, as wl-copy's
// server would run it; once the ack is written the worker waits for its next job.
TEST_F(PasteWorkerTest, BetweenDeliveriesNoWatchIsLeftOnCat) {
  const std::string cat = std::filesystem::canonical("/bin/cat");
  std::filesystem::create_symlink(cat, tools_.Dir() + "/cat");
  tools_.Add("wl-copy", kServingWlCopy);
  tools_.Add("wtype", kFetchingWtype, false);
  auto queue = std::make_shared<jobQueue>(kJobQueueCapacity);
  base::Task worker = base::Spawn(clipboardWorker(shutdown_, queue, recorderFn(writes_), 120s, options_, guard_, portal_));
  const bool acked = base::RunSync([](std::shared_ptr<jobQueue> q, std::shared_ptr<writeRecorder> w) -> asio::awaitable<bool> {
    pasteJob job{1, "text"};
    co_await q->Push(base::Context::Background(), std::move(job));
    for (int i = 0; i < 6000 && w->messages.empty(); ++i) co_await base::Sleep(10ms);
    co_return !w->messages.empty();
  }(queue, writes_));
  const int watchesOnCat = acked ? testsupport::InotifyWatchesOn(cat) : -1;
  queue->Close();
  base::RunSync(worker.Wait());
  ASSERT_TRUE(acked);
  EXPECT_EQ(watchesOnCat, 0) << "a watch on cat outlived its delivery";
  EXPECT_THAT(log_.Matching("taken by the focused window delivery_id=1"), ::testing::SizeIs(1))
      << "the delivery was watched";
}

// Timestamps in nanoseconds written by the fake tools when they start and end.
std::vector<long long> stamps(const testsupport::FakeTools& tools, std::string_view file) {
  std::vector<long long> out;
  std::istringstream in(tools.Read(file));
  for (long long v; in >> v;) out.push_back(v);
  return out;
}

TEST_F(PasteWorkerTest, PausesBeforeTheChordAndBetweenChordAndEnter) {
  ScopedEnv delay("FERRYPAD_SYNTHETIC_DELAY_MS", " 250 ");
  tools_.Add("wl-copy", onClipboardWrite(R"(/bin/date +%s%N >>"$FAKE_OUT/clip.times")"));
  tools_.Add("wtype", R"(/bin/date +%s%N >>"$FAKE_OUT/key.start"; /bin/date +%s%N >>"$FAKE_OUT/key.end")", false);
  const std::string large(200 * 1024, 'y');
  RunWorker({{1, "x"}, {2, large}});
  const std::vector<long long> clip = stamps(tools_, "clip.times");
  const std::vector<long long> keyStart = stamps(tools_, "key.start");
  const std::vector<long long> keyEnd = stamps(tools_, "key.end");
  ASSERT_EQ(clip.size(), 2u);
  ASSERT_EQ(keyStart.size(), 4u);
  ASSERT_EQ(keyEnd.size(), 4u);
  EXPECT_GE(keyStart[0] - clip[0], 250'000'000) << "FERRYPAD_SYNTHETIC_DELAY_MS before the chord";
  EXPECT_GE(keyStart[1] - keyEnd[0], 100'000'000) << "the settle pause between chord and Enter";
  const auto largePause = std::chrono::nanoseconds(kPasteSettlePause + clipboard::LargeTextGrace(large.size()));
  EXPECT_GE(keyStart[3] - keyEnd[2], largePause.count()) << "a large text's pause";
}

TEST(PasteWorkerSettings, MillisecondSettings) {
  struct Case {
    std::optional<std::string> value;
    base::Duration wantClip, wantDelay;
  };
  const base::Duration clipDefault = 120s, delayDefault = 120ms;
  for (const Case& c : {
           Case{std::nullopt, clipDefault, delayDefault},
           Case{"", clipDefault, delayDefault},
           Case{"  ", clipDefault, delayDefault},
           Case{" 250 ", 250ms, 250ms},
           Case{"+7", 7ms, 7ms},
           Case{"0", 0ms, 0ms},
           Case{"-0", 0ms, 0ms},
           Case{"+0", 0ms, 0ms},
           Case{"000", 0ms, 0ms},
           Case{"-5", clipDefault, delayDefault},
           Case{"-1", clipDefault, delayDefault},
           Case{"abc", clipDefault, delayDefault},
           Case{"1.5", clipDefault, delayDefault},
           Case{"1 000", clipDefault, delayDefault},
           Case{"1_000", clipDefault, delayDefault},
           Case{"0x10", clipDefault, delayDefault},
           Case{"+", clipDefault, delayDefault},
           Case{"9223372036854775808", clipDefault, delayDefault},  // beyond int64
       }) {
    ScopedEnv clip("FERRYPAD_CLIPBOARD_TIMEOUT_MS", c.value);
    ScopedEnv delay("FERRYPAD_SYNTHETIC_DELAY_MS", c.value);
    EXPECT_EQ(clipTimeoutFromEnv(), c.wantClip) << c.value.value_or("<unset>");
    EXPECT_EQ(syntheticDelayFromEnv(), c.wantDelay) << c.value.value_or("<unset>");
  }
}

TEST(PasteWorkerSettings, HugeValuesStayUsableAsDeadlines) {
  ScopedEnv clip("FERRYPAD_CLIPBOARD_TIMEOUT_MS", "9223372036854775807");
  const base::Duration d = clipTimeoutFromEnv();
  EXPECT_GE(d, std::chrono::hours(24 * 365 * 100));
  base::Context c = base::Context::Background().WithTimeout(d);
  EXPECT_FALSE(c.IsDone());
  ASSERT_TRUE(c.Deadline().has_value());
  EXPECT_GT(*c.Deadline(), base::Clock::now());
}

TEST(LogMessageStatus, ShortFormWithoutDetail) {
  struct Case {
    std::int64_t id;
    std::string status, detail, want;
  };
  for (const Case& c : {
           Case{42, "received", "frame accepted", "[agent] message-status: delivery_id=42 status=received detail=frame accepted"},
           Case{-1, "failed", " exit status 1\n", "[agent] message-status: delivery_id=-1 status=failed detail= exit status 1\n"},
           Case{0, "done", "", "[agent] message-status: delivery_id=0 status=done"},
           Case{7, "failed", " \t\n", "[agent] message-status: delivery_id=7 status=failed"},
       }) {
    testsupport::LogCapture log;
    logMessageStatus(c.id, c.status, c.detail);
    std::string want = c.want;
    if (!want.empty() && want.back() == '\n') want.pop_back();  // the capture drops the final newline
    EXPECT_THAT(log.Lines(), ElementsAre(want)) << c.want;
  }
}

// Two workers, as after a reconnect: the older session's worker still drains its queue while
// the new one starts. Their clipboard writes and keys must not interleave, and the older
// jobs, which arrived first, run first.
TEST_F(PasteWorkerTest, DeliveriesOfTwoWorkersNeverInterleave) {
  tools_.Add("wl-copy", onClipboardWrite(R"sh(printf 'clip %s\n' "$(/bin/cat "$FAKE_OUT/wl-copy.stdin")" >>"$FAKE_OUT/seq"; /bin/sleep 0.05)sh"));
  tools_.Add("wtype", R"(/bin/sleep 0.05; printf 'key %s\n' "$*" >>"$FAKE_OUT/seq")", false);
  auto older = std::make_shared<writeRecorder>();
  auto newer = std::make_shared<writeRecorder>();
  std::shared_ptr<jobQueue> q1 = closedQueue({{1, "a1"}, {2, "a2"}, {3, "a3"}});
  std::shared_ptr<jobQueue> q2 = closedQueue({{11, "b1"}, {12, "b2"}});
  base::Task w1 = base::Spawn(clipboardWorker(shutdown_, q1, recorderFn(older), 120s, options_, guard_, portal_));
  base::Task w2 = base::Spawn(clipboardWorker(shutdown_, q2, recorderFn(newer), 120s, options_, guard_, portal_));
  base::RunSync([](base::Task a, base::Task b) -> asio::awaitable<void> {
    co_await a.Wait();
    co_await b.Wait();
  }(w1, w2));

  std::vector<std::string> want;
  for (const char* text : {"a1", "a2", "a3", "b1", "b2"}) {
    want.push_back(std::string("clip ") + text);
    want.push_back("key -M shift -M ctrl -k v -p VoidSymbol");
    want.push_back("key -k Return -p VoidSymbol");
  }
  std::vector<std::string> seq;
  std::istringstream in(tools_.Read("seq"));
  for (std::string line; std::getline(in, line);) seq.push_back(line);
  EXPECT_THAT(seq, ElementsAreArray(want));
  EXPECT_EQ(Acks(*older).size(), 3u);
  EXPECT_EQ(Acks(*newer).size(), 2u);
}

// A newer worker that is already delivering when the older one gets a job waits its turn
// too; the guard is free again once both are done (a third worker runs at once).
TEST_F(PasteWorkerTest, GuardIsSharedFirstComeFirstServed) {
  tools_.Add("wl-copy", onClipboardWrite(R"sh(printf 'clip %s\n' "$(/bin/cat "$FAKE_OUT/wl-copy.stdin")" >>"$FAKE_OUT/seq")sh"));
  tools_.Add("wtype", R"(/bin/sleep 0.1; printf 'key %s\n' "$*" >>"$FAKE_OUT/seq")", false);
  auto q1 = std::make_shared<jobQueue>(kJobQueueCapacity);
  std::shared_ptr<jobQueue> q2 = closedQueue({{21, "c1"}});
  base::Task w1 = base::Spawn(clipboardWorker(shutdown_, q1, recorderFn(writes_), 120s, options_, guard_, portal_));
  base::Task w2 = base::Spawn(clipboardWorker(shutdown_, q2, recorderFn(writes_), 120s, options_, guard_, portal_));
  base::RunSync([](std::shared_ptr<jobQueue> q) -> asio::awaitable<void> {
    co_await base::Sleep(50ms);  // c1 is between its clipboard write and its keys
    pasteJob job{22, "d1"};
    co_await q->Push(base::Context::Background(), std::move(job));
    q->Close();
  }(q1));
  base::RunSync([](base::Task a, base::Task b) -> asio::awaitable<void> {
    co_await a.Wait();
    co_await b.Wait();
  }(w1, w2));
  RunWorker({{23, "e1"}});
  std::vector<std::string> seq;
  std::istringstream in(tools_.Read("seq"));
  for (std::string line; std::getline(in, line);) seq.push_back(line);
  EXPECT_THAT(seq, ElementsAre("clip c1", "key -M shift -M ctrl -k v -p VoidSymbol", "key -k Return -p VoidSymbol", "clip d1",
                               "key -M shift -M ctrl -k v -p VoidSymbol", "key -k Return -p VoidSymbol", "clip e1", "key -M shift -M ctrl -k v -p VoidSymbol",
                               "key -k Return -p VoidSymbol"));
}

// An older worker whose wl-copy hangs, without a clipboard budget, holds the guard for good:
// the newer worker gives up after the guard wait, says so once, and delivers its jobs.
TEST_F(PasteWorkerTest, AHungOlderWorkerDoesNotStallTheNextSession) {
  tools_.Add("wl-copy", onClipboardWrite(R"sh(if [ "$(/bin/cat "$FAKE_OUT/wl-copy.stdin")" = stuck ]; then exec /bin/sleep 3600; fi)sh"));
  auto older = std::make_shared<writeRecorder>();
  auto newer = std::make_shared<writeRecorder>();
  workerOptions quick = options_;
  quick.timings.deliveryGuardWait = 200ms;
  base::Task w1 =
      base::Spawn(clipboardWorker(shutdown_, closedQueue({{1, "stuck"}}), recorderFn(older), 0s, quick, guard_, portal_));
  base::Task w2 = base::Spawn(
      clipboardWorker(shutdown_, closedQueue({{11, "b1"}, {12, "b2"}}), recorderFn(newer), 0s, quick, guard_, portal_));
  const bool newerDone = base::RunSync(w2.WaitFor(60s));
  shutdown_.Cancel();  // ends the hung run
  const bool olderDone = base::RunSync(w1.WaitFor(60s));
  ASSERT_TRUE(newerDone);
  EXPECT_TRUE(olderDone);
  EXPECT_THAT(Acks(*newer), ElementsAre(encodeAckFrame(11, "", true), encodeAckFrame(12, "", true)));
  EXPECT_THAT(Acks(*older), ElementsAre(encodeAckFrame(1, "wl-copy: signal: killed: ", false)));
  int giveUps = 0;
  for (const std::string& l : log_.Lines()) {
    giveUps += l == "[agent] paste: delivery guard wait timeout (200ms), deliver without it";
  }
  EXPECT_EQ(giveUps, 1);
}

// A private system bus and a private session bus, the agent pointed at both, for the desktop's
// stand-ins.
class LockedDeliveryTest : public ::testing::Test {
 protected:
  testsupport::SessionBus system_, session_;
  ScopedEnv systemAddress_{"DBUS_SYSTEM_BUS_ADDRESS", system_.Address()};
  ScopedEnv sessionAddress_{"DBUS_SESSION_BUS_ADDRESS", session_.Address()};
};

// The whole delivery into a locked session: the text goes on the clipboard, no key tool runs
// (neither chord nor Enter), the ack says ok, one line says why, and one notification reaches
// the desktop's notification service, telling nothing of the text but its length.
TEST_F(LockedDeliveryTest, ALockedSessionGetsNoKeysAndOneNotification) {
  testsupport::DesktopStandIn logind(system_.Address(), "logind", {"locked"});
  testsupport::DesktopStandIn notifications(session_.Address(), "notifications");
  testsupport::TempDir buffers;
  testsupport::FakeTools tools;
  tools.Add("wl-copy", "");
  for (const char* t : {"wtype", "xdotool", "ydotool"}) tools.Add(t, "exit 0", false);
  ScopedEnv backend("FERRYPAD_CLIPBOARD_BACKEND", "wl-copy");
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-fake");
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv sway("SWAYSOCK", std::nullopt);
  ScopedEnv delay("FERRYPAD_SYNTHETIC_DELAY_MS", "0");
  ScopedEnv notify("FERRYPAD_NOTIFY", std::nullopt);
  testsupport::LogCapture log;

  auto jobs = std::make_shared<jobQueue>(kJobQueueCapacity);
  ASSERT_TRUE(base::RunSync(jobs->Push(base::Context::Background(), pasteJob{77, "pw: hunter2\nsecond line"})));
  jobs->Close();
  std::vector<std::string> acks;
  writeMessageFn write = [&acks](MessageType, std::string data) -> asio::awaitable<base::Error> {
    acks.push_back(std::move(data));
    co_return base::Error();
  };
  base::RunSync(clipboardWorker(base::Context::Background(), jobs, write, 120s,
                                workerOptions{.timings = {}, .wlCopyBufferParent = buffers.path()},
                                std::make_shared<deliveryGuard>(), desktop::PortalKeys::Make()));

  EXPECT_THAT(acks, ElementsAre(R"({"delivery_id":77,"error":"","ok":true,"type":"ack"})"));
  EXPECT_THAT(tools.Calls(), ::testing::Each(std::string("wl-copy"))) << "no key tool may run";
  EXPECT_THAT(log.Matching("screen locked"),
              ElementsAre("[agent] paste: screen locked, no keys sent delivery_id=77 by=logind"));
  EXPECT_THAT(log.Matching("auto-enter"), ::testing::IsEmpty());
  // The worker does not wait for the notification: give its task the loop until it is done.
  base::RunSync([&log]() -> asio::awaitable<void> {
    for (int i = 0; i < 2000 && log.Matching("notified").empty(); ++i) co_await base::Sleep(10ms);
  }());
  EXPECT_THAT(log.Matching("notified"), ElementsAre("[agent] paste: notified delivery_id=77 reason=locked id=1"));
  ASSERT_TRUE(notifications.WaitForRecord(1));
  const std::vector<std::string> record = notifications.Record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_THAT(record[0], ::testing::HasSubstr("屏幕已锁定，文本未粘贴\t一段 23 个字符的文本已在剪贴板。"));
  for (const char* part : {"pw", "hunter2", "second"}) {
    EXPECT_THAT(record[0], ::testing::Not(::testing::HasSubstr(part))) << "no part of the text may be shown";
  }
}

}  // namespace
}  // namespace agent
