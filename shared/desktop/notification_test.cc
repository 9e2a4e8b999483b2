#include "shared/desktop/notification.h"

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
using ::testing::HasSubstr;
using ::testing::Not;

TEST(NotificationText, FirstLineShortened) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"hello", "hello"},
      {"  hello  ", "hello"},
      {"hello\nsecond line", "hello…"},
      {"\n\n  \r\nthird\n", "third"},  // the first line that holds something; nothing after it
      {"line one\r\nline two", "line one…"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), std::string(40, 'a') + "…"},
      // Cut by code points, never inside one.
      {"你好世界你好世界你好世界你好世界你好世界你好世界你好世界你好世界你好世界你好世界🎉",
       "你好世界你好世界你好世界你好世界你好世界你好世界你好世界你好世界你好世界你好世界…"},
      {"tab\there", "tab here"},             // control characters shown as blanks
      {std::string("a\xff") + "b", "a\xef\xbf\xbd" "b"},  // an invalid byte as U+FFFD
      {"   \n\t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstLineShortened(c.text), c.want) << c.text;
}

// A password-sized secret pasted whole is one line; a long text never shows whole.
TEST(NotificationText, NeverTheWholeLongText) {
  const std::string text = std::string(300, 'x') + "\n" + std::string(300, 'y');
  for (NotPasted why : {NotPasted::notTaken, NotPasted::locked, NotPasted::keysFailed}) {
    const NotificationText n = NotificationFor(why, FirstLineShortened(text), std::nullopt, std::nullopt);
    EXPECT_THAT(n.body, Not(HasSubstr(std::string(41, 'x'))));
    EXPECT_THAT(n.body, Not(HasSubstr("yy")));
  }
}

TEST(NotificationText, SaysWhatHappenedAndWhatToDo) {
  const WindowClass gedit{{"gedit", "Gedit"}, "x11"};
  const ChordChoice ctrlV{PasteChord::ctrlV, false, "not a terminal"};
  struct Case {
    NotPasted why;
    std::optional<WindowClass> window;
    std::optional<ChordChoice> choice;
    std::string summary;
    std::vector<std::string> bodyHas;
    std::string bodyHasNot;
  };
  const Case cases[] = {
      {NotPasted::notTaken, gedit, ctrlV, "文本已在剪贴板，但没有被粘贴",
       {"「hi…」", "请在目标窗口按粘贴键", "gedit/Gedit", "FERRYPAD_PASTE_CHORDS=Gedit=ctrl+shift+v 或 shift+insert"}, ""},
      // No class read: nothing a setting could change, so no setting named.
      {NotPasted::notTaken, std::nullopt, std::nullopt, "文本已在剪贴板，但没有被粘贴", {"「hi…」", "请在目标窗口按粘贴键"},
       "FERRYPAD_PASTE_CHORDS"},
      {NotPasted::locked, gedit, ctrlV, "屏幕已锁定，文本未粘贴", {"「hi…」", "不发送任何按键", "解锁后"},
       "FERRYPAD_PASTE_CHORDS"},
      {NotPasted::keysFailed, std::nullopt, std::nullopt, "无法发送粘贴键，文本未粘贴",
       {"「hi…」", "xdotool/wtype/ydotool", "ferrypad-doctor"}, "FERRYPAD_PASTE_CHORDS"},
  };
  for (const Case& c : cases) {
    const NotificationText n = NotificationFor(c.why, "hi…", c.window, c.choice);
    EXPECT_EQ(n.summary, c.summary);
    for (const std::string& part : c.bodyHas) EXPECT_THAT(n.body, HasSubstr(part)) << NotPastedName(c.why);
    if (!c.bodyHasNot.empty()) {
      EXPECT_THAT(n.body, Not(HasSubstr(c.bodyHasNot))) << NotPastedName(c.why);
    }
  }
}

TEST(NotificationText, MarkupIsEscaped) {
  EXPECT_EQ(EscapeNotificationMarkup("<b>a & b</b>"), "&lt;b&gt;a &amp; b&lt;/b&gt;");
}

TEST(NotificationSetting, OnUnlessSwitchedOff) {
  struct Case {
    std::optional<std::string> value;
    bool on;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, true, false}, {" ", true, false},    {"1", true, false},    {" Yes ", true, false},
      {"on", true, false},         {"0", false, false},   {"FALSE", false, false}, {" no", false, false},
      {"Off", false, false},       {"maybe", true, true}, {"2", true, true},
  };
  for (const Case& c : cases) {
    ScopedEnv notify("FERRYPAD_NOTIFY", c.value);
    testsupport::LogCapture log;
    EXPECT_EQ(NotificationsEnabled(), c.on) << c.value.value_or("unset");
    WarnInvalidNotifySetting();
    if (c.warned) {
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_THAT(log.Lines()[0], HasSubstr("忽略无效的 FERRYPAD_NOTIFY=\"" + *c.value + "\""));
    } else {
      EXPECT_TRUE(log.Lines().empty()) << c.value.value_or("unset");
    }
  }
}

// Sends one notification and runs the loop until the call has ended.
void notifyNow(NotPasted why, std::string preview) {
  dbus::Connections buses;
  base::RunSync(SendNotification(buses, 7, why, NotificationFor(why, preview, std::nullopt, std::nullopt)));
}

TEST(NotificationService, OneNotifyReachesTheService) {
  testsupport::SessionBus bus;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  DesktopStandIn service(bus.Address(), "notifications");
  testsupport::LogCapture log;
  notifyNow(NotPasted::locked, "héllo <b>");
  EXPECT_THAT(log.Matching("notif"), ::testing::ElementsAre("[agent] paste: notified delivery_id=7 reason=locked id=1"));
  ASSERT_TRUE(service.WaitForRecord(1));
  const std::vector<std::string> record = service.Record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_THAT(record[0], ::testing::StartsWith("notify ferrypad-agent\t屏幕已锁定，文本未粘贴\t「héllo &lt;b&gt;」"));
}

// A bus without a notification service, and no bus at all: nothing shown, nothing logged.
TEST(NotificationService, NoServiceNoLine) {
  testsupport::SessionBus bus;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  testsupport::LogCapture log;
  notifyNow(NotPasted::notTaken, "x");
  EXPECT_THAT(log.Matching("notif"), ::testing::IsEmpty());
}

TEST(NotificationService, NoBusNoLine) {
  testsupport::TempDir dir;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Join("nobus"));
  testsupport::LogCapture log;
  notifyNow(NotPasted::notTaken, "x");
  EXPECT_THAT(log.Matching("notif"), ::testing::IsEmpty());
}

TEST(NotificationService, TheDoctorsProbe) {
  testsupport::SessionBus bus;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  EXPECT_FALSE(ProbeNotificationService().reachable);
  DesktopStandIn service(bus.Address(), "notifications");
  const NotifyProbe p = ProbeNotificationService();
  EXPECT_TRUE(p.reachable) << p.err;
  EXPECT_EQ(p.server, "standin 1.0");
}

}  // namespace
}  // namespace desktop
