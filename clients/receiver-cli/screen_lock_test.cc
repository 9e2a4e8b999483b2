#include "clients/receiver-cli/screen_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "clients/receiver-cli/desktop_standins_testing.h"
#include "clients/receiver-cli/frames.h"
#include "clients/receiver-cli/paste_worker.h"
#include "shared/base/task.h"
#include "shared/clipboard/internal.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A private system bus and a private session bus, the agent pointed at both. Stand-ins go
// on them as each test needs.
class LockTest : public ::testing::Test {
 protected:
  // The buses come before the variables that hold their addresses: members are built in this order
  // and destroyed in reverse, so the environment is restored before the buses go.
  testsupport::SessionBus system_, session_;
  ScopedEnv systemAddress_{"DBUS_SYSTEM_BUS_ADDRESS", system_.Address()};
  ScopedEnv sessionAddress_{"DBUS_SESSION_BUS_ADDRESS", session_.Address()};

  lockAnswer ask(base::Duration limit = kLockQueryLimit) {
    return base::RunSync(querySessionLocked(base::Context::Background(), limit));
  }
};

TEST_F(LockTest, LogindSaysLocked) {
  desktopStandIn logind(system_.Address(), "logind", {"locked"});
  // The screen saver disagrees, which must not outvote logind; both answers are still recorded.
  desktopStandIn screensaver(session_.Address(), "screensaver", {"unlocked"});
  const lockAnswer a = ask(5s);
  EXPECT_TRUE(a.locked);
  EXPECT_EQ(a.by, "logind");
  EXPECT_TRUE(a.logindAnswered);
  EXPECT_TRUE(a.screensaverAnswered);
  // The lock state is read with a single property call.
  EXPECT_THAT(logind.Record(), ElementsAre("Get LockedHint"));
}

TEST_F(LockTest, ScreenSaverSaysLocked) {
  desktopStandIn screensaver(session_.Address(), "screensaver", {"locked"});
  const lockAnswer a = ask(5s);
  EXPECT_TRUE(a.locked);
  EXPECT_EQ(a.by, "screensaver");
  EXPECT_FALSE(a.logindAnswered) << "no logind on the private system bus";
  EXPECT_THAT(a.logindErr, HasSubstr("org.freedesktop.login1"));
}

TEST_F(LockTest, BothSayUnlocked) {
  desktopStandIn logind(system_.Address(), "logind", {"unlocked"});
  desktopStandIn screensaver(session_.Address(), "screensaver", {"unlocked"});
  const lockAnswer a = ask(5s);
  EXPECT_FALSE(a.locked);
  EXPECT_TRUE(a.logindAnswered);
  EXPECT_TRUE(a.screensaverAnswered);
}

// A service that answers after the limit counts as not locked, and the question ends at
// the limit, not at the answer.
TEST_F(LockTest, ASlowAnswerCountsAsNotLocked) {
  desktopStandIn logind(system_.Address(), "logind", {"locked", "3000"});
  desktopStandIn screensaver(session_.Address(), "screensaver", {"locked", "3000"});
  const auto start = std::chrono::steady_clock::now();
  const lockAnswer a = ask(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(a.locked);
  EXPECT_FALSE(a.logindAnswered);
  EXPECT_FALSE(a.screensaverAnswered);
}

TEST(LockWithoutBus, NoBusCountsAsNotLocked) {
  testsupport::TempDir dir;
  // Nothing listens at these paths in a fresh directory, so connecting fails on both buses and
  // each failure leaves its own error text.
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.Join("none1"));
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Join("none2"));
  const lockAnswer a = base::RunSync(querySessionLocked(base::Context::Background(), 5s));
  EXPECT_FALSE(a.locked);
  EXPECT_FALSE(a.logindAnswered);
  EXPECT_FALSE(a.screensaverAnswered);
  EXPECT_FALSE(a.logindErr.empty());
  EXPECT_FALSE(a.screensaverErr.empty());
}

// The whole delivery into a locked session: the text goes on the clipboard, no key tool runs
// (neither chord nor Enter), the ack says ok, one line says why, and one notification reaches
// the desktop's notification service.
TEST_F(LockTest, ALockedSessionGetsNoKeysAndOneNotification) {
  desktopStandIn logind(system_.Address(), "logind", {"locked"});
  desktopStandIn notifications(session_.Address(), "notifications");
  testsupport::TempDir buffers;
  // A process-wide setting, put back after the worker has run because the directory goes away with
  // this test.
  clipboard::wlCopyBufferParent() = buffers.path();
  testsupport::FakeTools tools;
  tools.Add("wl-copy", "");
  // The key tools are present and would succeed, so their absence from the recorded calls is due
  // to the lock and not to a missing tool.
  for (const char* t : {"wtype", "xdotool", "ydotool"}) tools.Add(t, "exit 0", false);
  ScopedEnv backend("FERRYPAD_CLIPBOARD_BACKEND", "wl-copy");
  // Fixes the desktop the worker sees, whatever the machine running the test has set.
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-fake");
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv sway("SWAYSOCK", std::nullopt);
  ScopedEnv delay("FERRYPAD_SYNTHETIC_DELAY_MS", "0");
  ScopedEnv notify("FERRYPAD_NOTIFY", std::nullopt);
  testsupport::LogCapture log;

  auto jobs = std::make_shared<jobQueue>(kJobQueueCapacity);
  // The job is queued and the queue closed before the worker starts: it handles this one delivery,
  // finds the queue closed and returns, which lets RunSync end.
  ASSERT_TRUE(base::RunSync(jobs->Push(base::Context::Background(), pasteJob{77, "secret line\nsecond line"})));
  jobs->Close();
  std::vector<std::string> acks;
  writeMessageFn write = [&acks](MessageType, std::string data) -> asio::awaitable<base::Error> {
    acks.push_back(std::move(data));
    co_return base::Error();
  };
  base::RunSync(clipboardWorker(base::Context::Background(), jobs, write, 120s));
  clipboard::wlCopyBufferParent() = "/tmp";

  // The ack reports success because the text is on the clipboard, even though nothing was pasted.
  EXPECT_THAT(acks, ElementsAre(R"({"delivery_id":77,"error":"","ok":true,"type":"ack"})"));
  // Holds for any number of wl-copy runs, but a single call of another tool fails it.
  EXPECT_THAT(tools.Calls(), ::testing::Each(std::string("wl-copy"))) << "no key tool may run";
  EXPECT_THAT(log.Matching("screen locked"),
              ElementsAre("[agent] paste: screen locked, no keys sent delivery_id=77 by=logind"));
  EXPECT_THAT(log.Matching("auto-enter"), ::testing::IsEmpty());
  // The worker does not wait for the notification: give its task the loop until it is done.
  base::RunSync([&log]() -> asio::awaitable<void> {
    // At most 2000 waits of 10 ms, about 20 s, so a notification that never comes fails the check
    // below instead of hanging the test.
    for (int i = 0; i < 2000 && log.Matching("notified").empty(); ++i) co_await base::Sleep(10ms);
  }());
  EXPECT_THAT(log.Matching("notified"), ElementsAre("[agent] paste: notified delivery_id=77 reason=locked id=1"));
  ASSERT_TRUE(notifications.WaitForRecord(1));
  const std::vector<std::string> record = notifications.Record();
  ASSERT_EQ(record.size(), 1u);
  // The notification says that the screen is locked and the text was not pasted, and quotes only
  // the first line, with an ellipsis for the rest.
  EXPECT_THAT(record[0], HasSubstr("屏幕已锁定，文本未粘贴\t「secret line…」"));
  EXPECT_THAT(record[0], ::testing::Not(HasSubstr("second line")));
}

}  // namespace
}  // namespace agent
