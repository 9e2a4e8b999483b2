// The portal key path against a stand-in portal on a private session bus: the keys it
// receives, how often the user is asked, and the fall-through to the other tools.
#include "shared/desktop/portal_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "shared/base/strings.h"
#include "shared/base/task.h"
#include "shared/desktop/keys.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::PortalStandIn;
using testsupport::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using lines = std::vector<std::string>;

const lines kWake = {"42 1", "42 0"};
const lines kPaste = {"42 1", "29 1", "47 1", "47 0", "29 0", "42 0"};
const lines kEnter = {"28 1", "28 0"};

lines concat(std::initializer_list<lines> parts) {
  lines all;
  for (const lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::size_t countOf(const lines& record, const std::string& line) {
  return static_cast<std::size_t>(std::count(record.begin(), record.end(), line));
}

class PortalKeysTest : public ::testing::Test {
 protected:
  PortalKeysTest() {
    // A wtype that always works stands for the tools after the portal.
    tools_.Add("wtype", "exit 0\n");
  }
  ~PortalKeysTest() override {
    keys_.reset();
    testsupport::RunLoopUntil([] { return true; }, 1s);  // lets the closing session finish
  }

  // A new start of the agent: a portal session of its own, closing the last run's.
  void newRun() { keys_ = PortalKeys::Make(); }

  void deliver(std::int64_t id) {
    base::RunSync(emitSyntheticPaste(base::Context::Background(), id, PasteChord::ctrlShiftV, keys_.get(), nullptr));
    base::RunSync(emitSyntheticEnter(base::Context::Background(), id, keys_.get(), nullptr));
  }

  testsupport::SessionBus bus_;
  testsupport::TempDir state_;
  ScopedEnv busAddress_{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()};
  ScopedEnv stateHome_{"XDG_STATE_HOME", state_.path()};
  ScopedEnv force_{"FERRYPAD_FORCE_SYNTHETIC", "portal"};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", "wayland-9"};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv desktop_{"XDG_CURRENT_DESKTOP", "GNOME"};
  ScopedEnv kdeSession_{"KDE_FULL_SESSION", std::nullopt};
  testsupport::FakeTools tools_;
  testsupport::LogCapture log_;
  // The run's portal session, as the agent hands it to its workers.
  std::shared_ptr<PortalKeys> keys_ = PortalKeys::Make();
};

TEST_F(PortalKeysTest, ChordAndEnterWithOneDialogPerProcessOnVersion1) {
  PortalStandIn portal(bus_, {.version = 1});
  deliver(1);
  deliver(2);
  EXPECT_EQ(portal.Keys(), concat({kWake, kPaste, kEnter, kPaste, kEnter}));
  const lines record = portal.Record();
  EXPECT_EQ(countOf(record, "CreateSession"), 1u);
  EXPECT_EQ(countOf(record, "SelectDevices types=1"), 1u);  // version 1: nothing to keep
  EXPECT_EQ(countOf(record, "Start dialog"), 1u);
  EXPECT_THAT(tools_.Calls(), IsEmpty());
  EXPECT_THAT(log_.Matching("[agent] paste:"),
              ElementsAre("[agent] paste: portal ctrl+shift+v ok delivery_id=1", "[agent] paste: portal enter ok delivery_id=1",
                          "[agent] paste: portal ctrl+shift+v ok delivery_id=2", "[agent] paste: portal enter ok delivery_id=2"));
  EXPECT_THAT(log_.Matching("[agent] portal:"),
              ElementsAre("[agent] portal: 已通过 RemoteDesktop 门户取得键盘 version=1 restore_token=unsupported"));
  EXPECT_FALSE(std::filesystem::exists(PortalTokenPath()));

  // A new start of the agent asks again: version 1 cannot keep the consent.
  newRun();
  deliver(3);
  EXPECT_EQ(countOf(portal.Record(), "Start dialog"), 2u);
}

// The portal presses the chord chosen for the focused window (a Qt or GTK field takes Ctrl+V
// and ignores Ctrl+Shift+V), with the evdev codes ydotool would send, and its line names it.
TEST_F(PortalKeysTest, PressesTheChordChosenForTheWindow) {
  PortalStandIn portal(bus_, {.version = 1});
  struct Case {
    PasteChord chord;
    lines keys;
  };
  const Case cases[] = {
      {PasteChord::ctrlV, {"29 1", "47 1", "47 0", "29 0"}},
      {PasteChord::shiftInsert, {"42 1", "110 1", "110 0", "42 0"}},
      {PasteChord::ctrlShiftV, kPaste},
  };
  lines want = kWake;
  std::int64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    EXPECT_EQ(base::RunSync(emitSyntheticPaste(base::Context::Background(), id, c.chord, keys_.get(), nullptr)),
              "portal");
    want.insert(want.end(), c.keys.begin(), c.keys.end());
    EXPECT_EQ(portal.Keys(), want) << ChordName(c.chord);
    EXPECT_THAT(log_.Matching("[agent] paste:"),
                ::testing::Contains(base::Sprintf("[agent] paste: portal %s ok delivery_id=%d", ChordName(c.chord), id)));
  }
  EXPECT_THAT(tools_.Calls(), IsEmpty());
}

TEST_F(PortalKeysTest, Version2KeepsTheConsentWithARestoreToken) {
  PortalStandIn portal(bus_, {.version = 2});
  const std::string tokenFile = PortalTokenPath();
  EXPECT_EQ(tokenFile, state_.Join("ferrypad/portal-restore-token"));
  deliver(1);
  ASSERT_TRUE(std::filesystem::exists(tokenFile)) << testsupport::ReadFile(tokenFile);
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = testsupport::ReadFile(tokenFile);
  EXPECT_EQ(portal.Record(), (lines{"CreateSession", "SelectDevices types=1 persist_mode=2", "Start dialog", "key 42 1",
                                    "key 42 0", "key 42 1", "key 29 1", "key 47 1", "key 47 0", "key 29 0", "key 42 0",
                                    "key 28 1", "key 28 0"}));

  // Every later start of the agent brings the last token back: no dialog, and a new token.
  for (int restart = 0; restart < 2; ++restart) {
    const std::string token(base::TrimSpace(testsupport::ReadFile(tokenFile)));
    newRun();
    deliver(2 + restart);
    const lines record = portal.Record();
    EXPECT_EQ(countOf(record, "SelectDevices types=1 persist_mode=2 restore_token=" + token), 1u) << token;
    EXPECT_EQ(countOf(record, "Start dialog"), 1u);
    EXPECT_EQ(countOf(record, "Start restored"), static_cast<std::size_t>(restart + 1));
    EXPECT_NE(testsupport::ReadFile(tokenFile), first);
  }
  EXPECT_THAT(log_.Matching("restore_token=saved"), ::testing::SizeIs(3));
  EXPECT_THAT(tools_.Calls(), IsEmpty());
}

// Every way the portal can fail: one line, the other tools take over at once, and the
// portal is not asked again in this process.
TEST_F(PortalKeysTest, RefusalAndFailuresFallThroughWithOneLine) {
  struct Case {
    std::string name;
    std::optional<PortalStandIn::Options> portal;  // none: nothing owns the portal's name
    std::string line;
  };
  const std::vector<Case> cases = {
      {"refused", PortalStandIn::Options{.answer = "refuse"},
       "[agent] portal: 用户拒绝了键盘控制授权，本次运行不再询问，改用其他按键工具"},
      {"failed", PortalStandIn::Options{.answer = "fail"},
       "[agent] portal: 无法使用 RemoteDesktop 门户（Start was ended by the portal (response 2)），本次运行改用其他按键工具"},
      {"no keyboard", PortalStandIn::Options{.keyboard = false},
       "[agent] portal: 无法使用 RemoteDesktop 门户（门户不提供键盘），本次运行改用其他按键工具"},
      {"no portal", std::nullopt,
       "[agent] portal: 无法使用 RemoteDesktop 门户（会话总线上没有 org.freedesktop.portal.RemoteDesktop: "
       "org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.portal.Desktop was not provided by any "
       ".service files），本次运行改用其他按键工具"},
      // A portal without the RemoteDesktop interface (for instance one without a desktop backend).
      {"no interface", PortalStandIn::Options{.version = 0},
       "[agent] portal: 无法使用 RemoteDesktop 门户（会话总线上没有 org.freedesktop.portal.RemoteDesktop），"
       "本次运行改用其他按键工具"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newRun();
    log_.Clear();
    std::optional<PortalStandIn> portal;
    if (c.portal) portal.emplace(bus_, *c.portal);
    const std::size_t wtypeBefore = tools_.Calls().size();
    deliver(1);
    deliver(2);
    EXPECT_THAT(log_.Matching("[agent] portal:"), ElementsAre(c.line));
    EXPECT_THAT(log_.Matching("[agent] paste:"),
                ElementsAre("[agent] paste: wtype ctrl+shift+v ok delivery_id=1", "[agent] paste: wtype enter ok delivery_id=1",
                            "[agent] paste: wtype ctrl+shift+v ok delivery_id=2", "[agent] paste: wtype enter ok delivery_id=2"));
    EXPECT_EQ(tools_.Calls().size(), wtypeBefore + 4);
    if (portal) {
      EXPECT_LE(countOf(portal->Record(), "CreateSession"), 1u);
      EXPECT_THAT(portal->Keys(), IsEmpty());
    }
  }
}

TEST_F(PortalKeysTest, NoSessionBusFallsThrough) {
  ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + state_.Join("no-bus"));
  deliver(5);
  const lines portalLines = log_.Matching("[agent] portal:");
  ASSERT_EQ(portalLines.size(), 1u);
  EXPECT_THAT(portalLines[0], ::testing::HasSubstr("cannot connect to the session bus"));
  EXPECT_THAT(log_.Matching("[agent] paste:"),
              ElementsAre("[agent] paste: wtype ctrl+shift+v ok delivery_id=5", "[agent] paste: wtype enter ok delivery_id=5"));
}

// When the user stops the sharing, the desktop closes the session: that "stop" holds for the
// run. The portal is not opened again (not even with the kept consent), the kept consent is
// deleted, and the other tools take over; a restart asks again.
TEST_F(PortalKeysTest, ASessionTheDesktopClosesStaysClosedForTheRun) {
  PortalStandIn portal(bus_, {.version = 2});
  keys_->Start(base::Context::Background());  // as the agent does at start
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return portal.Keys() == kWake; })) << portal.Log();
  ASSERT_TRUE(std::filesystem::exists(PortalTokenPath()));

  portal.CloseSessions();
  const std::string stopped =
      "[agent] portal: 桌面结束了 RemoteDesktop 会话（用户停止了共享），本次运行不再使用门户，改用其他按键工具；"
      "已删除保存的授权令牌，重启 agent 后会重新询问";
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return !log_.Matching(stopped).empty(); })) << testing::PrintToString(log_.Lines());
  EXPECT_FALSE(std::filesystem::exists(PortalTokenPath()));
  deliver(7);
  deliver(8);
  EXPECT_EQ(portal.Keys(), kWake);
  EXPECT_EQ(countOf(portal.Record(), "CreateSession"), 1u);
  EXPECT_EQ(tools_.Calls().size(), 4u);
  EXPECT_THAT(log_.Matching("[agent] paste:"),
              ElementsAre("[agent] paste: wtype ctrl+shift+v ok delivery_id=7", "[agent] paste: wtype enter ok delivery_id=7",
                          "[agent] paste: wtype ctrl+shift+v ok delivery_id=8", "[agent] paste: wtype enter ok delivery_id=8"));
  EXPECT_THAT(log_.Matching("[agent] portal:"), ::testing::Contains(stopped));

  // A restart asks again: the consent was not kept.
  newRun();
  deliver(9);
  EXPECT_EQ(countOf(portal.Record(), "Start dialog"), 2u);
  EXPECT_EQ(countOf(portal.Record(), "Start restored"), 0u);
}

// Only the portal may end the session: a Closed signal any other program sends for our
// session's path changes nothing.
TEST_F(PortalKeysTest, AClosedSignalFromAnotherSenderIsIgnored) {
  PortalStandIn portal(bus_, {.version = 1});
  keys_->Start(base::Context::Background());
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return portal.Keys() == kWake; })) << portal.Log();
  ASSERT_EQ(portal.Sessions().size(), 1u);
  int status = -1;
  const std::string out = testsupport::RunCapture({"/usr/bin/dbus-send", "--session", "--type=signal", portal.Sessions()[0],
                                                   "org.freedesktop.portal.Session.Closed"},
                                                  bus_.Env(), &status);
  ASSERT_EQ(status, 0) << out;
  // The forged signal went out before this call; a reply to the call comes after it.
  deliver(3);
  EXPECT_EQ(portal.Keys(), concat({kWake, kPaste, kEnter}));
  EXPECT_THAT(log_.Matching("[agent] portal: 桌面结束了"), IsEmpty());
  EXPECT_THAT(tools_.Calls(), IsEmpty());
}

// A press the compositor refuses or takes too long for leaves nothing down: every key pressed
// so far is released in reverse order, and the next key goes out alone.
TEST_F(PortalKeysTest, AFailedOrSlowKeyLeavesNoKeyDown) {
  struct Case {
    std::string fault;
    lines keys;  // what the portal receives for the chord, then Enter
    std::string err;
  };
  const std::string refused = "NotifyKeyboardKeycode: org.freedesktop.portal.Error.Failed: Key refused";
  const std::vector<Case> cases = {
      {"47 1 fail",
       {"42 1", "29 1", "47 1 failed", "47 0", "29 0", "42 0", "28 1", "28 0"},
       refused + "; keys released: 47 29 42"},
      {"29 1 fail", {"42 1", "29 1 failed", "29 0", "42 0", "28 1", "28 0"}, refused + "; keys released: 29 42"},
      // A release that fails is sent again: the key may still be down.
      {"29 0 fail",
       {"42 1", "29 1", "47 1", "47 0", "29 0 failed", "29 0", "42 0", "28 1", "28 0"},
       refused + "; keys released: 29 42"},
      {"47 1 delay 30000",
       {"42 1", "29 1", "47 1", "47 0", "29 0", "42 0", "28 1", "28 0"},
       "NotifyKeyboardKeycode: context deadline exceeded; keys released: 47 29 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    newRun();
    log_.Clear();
    PortalStandIn portal(bus_, {.version = 1, .keyFault = c.fault});
    keys_->Start(base::Context::Background());
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return portal.Keys() == kWake; })) << portal.Log();
    EXPECT_FALSE(base::RunSync(keys_->Paste(base::Context::Background(), 4, 1500ms)));
    EXPECT_TRUE(base::RunSync(keys_->Enter(base::Context::Background(), 4, 1500ms)));
    const lines keys = portal.Keys();
    EXPECT_EQ(lines(keys.begin() + 2, keys.end()), c.keys);
    EXPECT_THAT(log_.Matching("[agent] paste: portal"),
                ElementsAre("[agent] paste: portal ctrl+shift+v failed delivery_id=4 err=" + c.err,
                            "[agent] paste: portal enter ok delivery_id=4"));
  }
}

// One chord per delivery across the tools: a portal press that may have reached the window (a
// key went out before the failure, or a call ran out of time) is the delivery's chord, and the
// next tool does not press it again; only the portal's refusal of the very first key hands the
// step on.
TEST_F(PortalKeysTest, APressThatMayHaveReachedTheWindowIsTheStepsOnlyOne) {
  struct Case {
    bool paste;  // the chord, or Enter
    std::string fault;
    bool handedOn;  // wtype presses the step after the portal
  };
  const std::vector<Case> cases = {{false, "28 1 fail", true}, {true, "29 1 fail", false},
                                   {true, "47 1 delay 30000", false}, {false, "28 1 delay 30000", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    newRun();
    log_.Clear();
    PortalStandIn portal(bus_, {.version = 1, .keyFault = c.fault});
    keys_->Start(base::Context::Background());
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return portal.Keys() == kWake; })) << portal.Log();
    const std::size_t runsBefore = tools_.Calls().size();
    if (c.paste) {
      EXPECT_EQ(base::RunSync(emitSyntheticPaste(base::Context::Background(), 4, PasteChord::ctrlShiftV, keys_.get(),
                                                 nullptr, 1500ms)),
                c.handedOn ? "wtype" : "portal");
    } else {
      base::RunSync(emitSyntheticEnter(base::Context::Background(), 4, keys_.get(), nullptr, 1500ms));
    }
    EXPECT_EQ(tools_.Calls().size() - runsBefore, c.handedOn ? 1u : 0u);
    EXPECT_THAT(log_.Matching("may have reached the window"), ::testing::SizeIs(c.handedOn ? 0u : 1u));
  }
}

// The session is opened at start and not in the middle of a delivery: a delivery that comes
// while the user has not answered yet waits for the answer (up to its limit).
TEST_F(PortalKeysTest, ADeliveryDuringTheDialogWaitsForTheAnswer) {
  PortalStandIn portal(bus_, {.version = 1, .answer = "wait"});
  keys_->Start(base::Context::Background());
  ASSERT_TRUE(testsupport::RunLoopUntil([&] { return countOf(portal.Record(), "Start dialog") == 1; }));
  // No answer within a short limit: the delivery goes to the next tool, with a line.
  base::RunSync(keys_->Paste(base::Context::Background(), 8, 100ms));
  EXPECT_THAT(log_.Matching("[agent] paste: portal"),
              ElementsAre("[agent] paste: portal ctrl+shift+v failed delivery_id=8 err=the portal session is not open yet "
                          "(consent pending)"));
  EXPECT_THAT(portal.Keys(), IsEmpty());
}

}  // namespace
}  // namespace desktop
