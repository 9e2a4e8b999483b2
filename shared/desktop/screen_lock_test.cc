#include "shared/desktop/screen_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/base/task.h"
#include "shared/dbus/bus.h"
#include "shared/testsupport/desktop_standins.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::DesktopStandIn;
using testsupport::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A private system bus and a private session bus, the agent pointed at both. Stand-ins go
// on them as each test needs.
class LockTest : public ::testing::Test {
 protected:
  // The order matters: the addresses come from buses already built, and destruction runs
  // backwards, so the connections go first and the buses last.
  testsupport::SessionBus system_, session_;
  ScopedEnv systemAddress_{"DBUS_SYSTEM_BUS_ADDRESS", system_.Address()};
  ScopedEnv sessionAddress_{"DBUS_SESSION_BUS_ADDRESS", session_.Address()};
  dbus::Connections buses_;  // the test's own, closed before its buses end

  // Runs the coroutine to its end, so each test can check a plain value.
  LockAnswer ask(base::Duration limit = kLockQueryLimit) {
    return base::RunSync(QuerySessionLocked(base::Context::Background(), buses_, limit));
  }
};

TEST_F(LockTest, LogindSaysLocked) {
  DesktopStandIn logind(system_.Address(), "logind", {"locked"});
  // Answers unlocked, so the verdict shows that one source reporting a lock is enough.
  DesktopStandIn screensaver(session_.Address(), "screensaver", {"unlocked"});
  const LockAnswer a = ask(5s);
  EXPECT_TRUE(a.locked);
  EXPECT_EQ(a.by, "logind");
  EXPECT_TRUE(a.logindAnswered);
  EXPECT_TRUE(a.screensaverAnswered);
  // Exactly one request reached logind, and it was for the lock property.
  EXPECT_THAT(logind.Record(), ElementsAre("Get LockedHint"));
}

TEST_F(LockTest, ScreenSaverSaysLocked) {
  DesktopStandIn screensaver(session_.Address(), "screensaver", {"locked"});
  const LockAnswer a = ask(5s);
  EXPECT_TRUE(a.locked);
  EXPECT_EQ(a.by, "screensaver");
  EXPECT_FALSE(a.logindAnswered) << "no logind on the private system bus";
  // The error has to name the absent service.
  EXPECT_THAT(a.logindErr, HasSubstr("org.freedesktop.login1"));
}

TEST_F(LockTest, BothSayUnlocked) {
  DesktopStandIn logind(system_.Address(), "logind", {"unlocked"});
  DesktopStandIn screensaver(session_.Address(), "screensaver", {"unlocked"});
  const LockAnswer a = ask(5s);
  EXPECT_FALSE(a.locked);
  EXPECT_TRUE(a.logindAnswered);
  EXPECT_TRUE(a.screensaverAnswered);
}

// A service that answers after the limit counts as not locked, and the question ends at
// the limit, not at the answer.
TEST_F(LockTest, ASlowAnswerCountsAsNotLocked) {
  DesktopStandIn logind(system_.Address(), "logind", {"locked", "3000"});
  DesktopStandIn screensaver(session_.Address(), "screensaver", {"locked", "3000"});
  const auto start = std::chrono::steady_clock::now();
  const LockAnswer a = ask(100ms);
  // Well above the 100 ms limit to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(a.locked);
  EXPECT_FALSE(a.logindAnswered);
  EXPECT_FALSE(a.screensaverAnswered);
}

// Does without the fixture because it needs addresses with nothing behind them: socket paths in a
// fresh temporary directory.
TEST(LockWithoutBus, NoBusCountsAsNotLocked) {
  testsupport::TempDir dir;
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.Join("none1"));
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Join("none2"));
  dbus::Connections buses;
  const LockAnswer a = base::RunSync(QuerySessionLocked(base::Context::Background(), buses, 5s));
  EXPECT_FALSE(a.locked);
  EXPECT_FALSE(a.logindAnswered);
  EXPECT_FALSE(a.screensaverAnswered);
  // Each source must also give its own reason, not just a missing answer.
  EXPECT_FALSE(a.logindErr.empty());
  EXPECT_FALSE(a.screensaverErr.empty());
}

}  // namespace
}  // namespace desktop
