#include "shared/desktop/notification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>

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

// The body says how long the text is and nothing else of it: a text nothing took is often a
// password, and the screen may be locked or shared.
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
       {"一段 14 个字符的文本已在剪贴板", "请在目标窗口按粘贴键", "此窗口（gedit/Gedit）收到的是 ctrl+v。",
        "\nFERRYPAD_PASTE_CHORDS=Gedit=ctrl+shift+v", "\nFERRYPAD_PASTE_CHORDS=Gedit=shift+insert"},
       "=ctrl+v"},
      // No class read: nothing a setting could change, so no setting named.
      {NotPasted::notTaken, std::nullopt, std::nullopt, "文本已在剪贴板，但没有被粘贴",
       {"一段 14 个字符的文本已在剪贴板", "请在目标窗口按粘贴键"}, "FERRYPAD_PASTE_CHORDS"},
      {NotPasted::locked, gedit, ctrlV, "屏幕已锁定，文本未粘贴",
       {"一段 14 个字符的文本已在剪贴板", "不发送任何按键", "解锁后"}, "FERRYPAD_PASTE_CHORDS"},
      {NotPasted::keysFailed, std::nullopt, std::nullopt, "无法发送粘贴键，文本未粘贴",
       {"一段 14 个字符的文本已在剪贴板", "xdotool/wtype/ydotool", "ferrypad-doctor"}, "FERRYPAD_PASTE_CHORDS"},
  };
  for (const Case& c : cases) {
    const NotificationText n = NotificationFor(c.why, 14, c.window, c.choice);
    EXPECT_EQ(n.summary, c.summary);
    for (const std::string& part : c.bodyHas) EXPECT_THAT(n.body, HasSubstr(part)) << NotPastedName(c.why);
    EXPECT_THAT(n.body, Not(HasSubstr(c.bodyHasNot))) << NotPastedName(c.why);
  }
}

// The values of FERRYPAD_PASTE_CHORDS the body names, one to a line.
std::vector<std::string> namedSettings(const std::string& body) {
  const std::string prefix = "FERRYPAD_PASTE_CHORDS=";
  std::vector<std::string> out;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// Every setting the body names works as written: the real parser takes it whole, and with it
// the window gets that chord, each chord but the one it got named once. A window whose names
// cannot be written as a class gets no setting at all.
TEST(NotificationText, NamedSettingsWorkAsWritten) {
  struct Case {
    WindowClass window;
    PasteChord got;
    std::string cls;  // the class the settings name; "" for none
  };
  const Case cases[] = {
      {{{"gedit", "Gedit"}, "x11"}, PasteChord::ctrlV, "Gedit"},
      {{{"xterm", "XTerm"}, "x11"}, PasteChord::ctrlShiftV, "XTerm"},
      {{{"org.codeberg.dnkl.foot"}, "sway"}, PasteChord::ctrlShiftV, "org.codeberg.dnkl.foot"},
      {{{"urxvt", "URxvt"}, "x11"}, PasteChord::shiftInsert, "URxvt"},
      {{{"终端"}, "sway"}, PasteChord::ctrlV, "终端"},
      // The class cannot be written: the instance name stands in.
      {{{"libreoffice", "LibreOffice 7.4"}, "x11"}, PasteChord::ctrlV, "libreoffice"},
      {{{"tool", "a=b"}, "x11"}, PasteChord::ctrlV, "tool"},
      // Neither can: a comma or '=' splits the entry, a blank or a quote breaks a shell line.
      {{{"a,b", "c=d"}, "x11"}, PasteChord::ctrlV, ""},
      {{{"my app", "it's"}, "x11"}, PasteChord::ctrlV, ""},
      {{{"*"}, "sway"}, PasteChord::ctrlV, ""},
  };
  for (const Case& c : cases) {
    const ChordChoice choice{c.got, false, "test"};
    const NotificationText n = NotificationFor(NotPasted::notTaken, 3, c.window, choice);
    const std::vector<std::string> settings = namedSettings(n.body);
    if (c.cls.empty()) {
      EXPECT_THAT(n.body, Not(HasSubstr("FERRYPAD_PASTE_CHORDS"))) << c.window.Shown();
      continue;
    }
    ASSERT_EQ(settings.size(), 2u) << n.body;
    std::set<PasteChord> named;
    for (const std::string& value : settings) {
      const ChordRules rules = ParsePasteChords(value);
      EXPECT_THAT(rules.invalid, ::testing::IsEmpty()) << value;
      ASSERT_EQ(rules.rules.size(), 1u) << value;
      EXPECT_EQ(value, c.cls + "=" + std::string(ChordName(rules.rules[0].chord)));
      const ChordChoice with = ChoosePasteChord(c.window, rules);
      EXPECT_EQ(with.chord, rules.rules[0].chord) << value;
      EXPECT_NE(with.chord, c.got) << value;
      named.insert(with.chord);
    }
    EXPECT_EQ(named.size(), 2u) << n.body;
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
void notifyNow(NotPasted why, std::size_t runes, const std::optional<WindowClass>& window = std::nullopt,
               const std::optional<ChordChoice>& choice = std::nullopt) {
  dbus::Connections buses;
  NotifyActivation activation;
  base::RunSync(SendNotification(buses, activation, 7, why, NotificationFor(why, runes, window, choice)));
}

// The body goes out escaped: a window's class may hold markup.
TEST(NotificationService, OneNotifyReachesTheService) {
  testsupport::SessionBus bus;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  DesktopStandIn service(bus.Address(), "notifications");
  testsupport::LogCapture log;
  notifyNow(NotPasted::notTaken, 5, WindowClass{{"<b>term", "Term"}, "x11"},
            ChordChoice{PasteChord::ctrlV, false, "not a terminal"});
  EXPECT_THAT(log.Matching("notif"),
              ::testing::ElementsAre("[agent] paste: notified delivery_id=7 reason=not taken id=1"));
  ASSERT_TRUE(service.WaitForRecord(1));
  const std::vector<std::string> record = service.Record();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_THAT(record[0], ::testing::StartsWith("notify ferrypad-agent\t文本已在剪贴板，但没有被粘贴\t一段 5 个字符的文本已在剪贴板，"));
  EXPECT_THAT(record[0], HasSubstr("此窗口（&lt;b&gt;term/Term）"));
  EXPECT_THAT(record[0], HasSubstr("\\nFERRYPAD_PASTE_CHORDS=Term=ctrl+shift+v\\n"));
}

// A bus without a notification service, and no bus at all: nothing shown, nothing logged.
TEST(NotificationService, NoServiceNoLine) {
  testsupport::SessionBus bus;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  testsupport::LogCapture log;
  notifyNow(NotPasted::notTaken, 1);
  EXPECT_THAT(log.Matching("notif"), ::testing::IsEmpty());
}

TEST(NotificationService, NoBusNoLine) {
  testsupport::TempDir dir;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Join("nobus"));
  testsupport::LogCapture log;
  notifyNow(NotPasted::notTaken, 1);
  EXPECT_THAT(log.Matching("notif"), ::testing::IsEmpty());
}

TEST(NotificationService, ActivationIsRetriedOnlyAfterAWhile) {
  const base::Clock::time_point t0 = base::Clock::now();
  NotifyActivation activation(60s);
  EXPECT_TRUE(activation.Allowed(t0));
  activation.Failed(t0);
  EXPECT_FALSE(activation.Allowed(t0 + 59s));
  EXPECT_TRUE(activation.Allowed(t0 + 60s));
  activation.Failed(t0 + 60s);
  EXPECT_FALSE(activation.Allowed(t0 + 61s));
  activation.Reached();
  EXPECT_TRUE(activation.Allowed(t0 + 61s));
}

// A session bus with no notification service running but one it can start, whose start fails
// or hangs: the first notification has the bus start it, the next ones of the run do not (no
// second start, no second wait and line) until the retry time has passed, and a service that
// starts meanwhile gets them all the same.
TEST(NotificationService, AServiceTheBusCannotStartIsNotStartedForEveryNotification) {
  struct Case {
    std::string name;
    std::string then;         // what the service's program does after it has said it ran
    base::Duration limit;     // of each call
    std::string failure;      // the start of the line of a failed start
    std::size_t startsAfterRetry;  // a hung start is still under way: the retry joins it
  };
  const Case cases[] = {
      {"fails", "exit 1", 20s, "err=org.freedesktop.DBus.Error.Spawn.ChildExited", 2},
      {"hangs", "exec /bin/sleep 600", 500ms, "err=context deadline exceeded", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string starts = dir.Join("starts");
    testsupport::WriteFile(dir.Join("start"), "#!/bin/sh\necho $$ >>" + starts + "\n" + c.then + "\n", 0755);
    std::filesystem::create_directory(dir.Join("services"));
    testsupport::WriteFile(dir.Join("services/org.freedesktop.Notifications.service"),
                           "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" + dir.Join("start") + "\n");
    const auto started = [&] {
      std::vector<pid_t> pids;
      std::istringstream in(testsupport::ReadFile(starts));
      for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
      return pids;
    };
    {
      testsupport::SessionBus bus(dir.Join("services"));
      ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.Address());
      testsupport::LogCapture log;
      dbus::Connections buses;
      const auto notify = [&](NotifyActivation& activation, std::int64_t id) {
        base::RunSync(SendNotification(buses, activation, id, NotPasted::notTaken,
                                       NotificationFor(NotPasted::notTaken, 3, std::nullopt, std::nullopt), c.limit));
      };
      const auto failedLine = [&](std::int64_t id) {
        return ::testing::StartsWith("[agent] paste: no notification delivery_id=" + std::to_string(id) +
                                     " reason=not taken " + c.failure);
      };

      NotifyActivation activation;  // the run's
      notify(activation, 1);
      ASSERT_TRUE(testsupport::WaitUntil([&] { return started().size() == 1; }, 20s));
      EXPECT_THAT(log.Matching("notif"), ::testing::ElementsAre(failedLine(1)));

      notify(activation, 2);
      EXPECT_EQ(started().size(), 1u) << "started again";
      EXPECT_THAT(log.Matching("notif"), ::testing::ElementsAre(failedLine(1))) << "waited again";

      NotifyActivation retried(0s);  // as the run's once the retry time has passed
      retried.Failed(base::Clock::now());
      notify(retried, 3);
      ASSERT_TRUE(testsupport::WaitUntil([&] { return started().size() == c.startsAfterRetry; }, 20s));
      EXPECT_THAT(log.Matching("notif"), ::testing::ElementsAre(failedLine(1), failedLine(3)));

      DesktopStandIn service(bus.Address(), "notifications");
      notify(activation, 4);
      EXPECT_THAT(log.Matching("delivery_id=4"),
                  ::testing::ElementsAre(::testing::StartsWith("[agent] paste: notified delivery_id=4 ")));
    }
    for (pid_t pid : started()) ::kill(pid, SIGKILL);
  }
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
