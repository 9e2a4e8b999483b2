#include "shared/desktop/notification.h"

#include <cctype>

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/base/task.h"
#include "shared/base/utf8.h"
#include "shared/dbus/bus.h"

namespace desktop {
namespace {

constexpr std::string_view kSetting = "FERRYPAD_NOTIFY";
constexpr std::string_view kChordsSetting = "FERRYPAD_PASTE_CHORDS";

const dbus::Method kNotify{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify"};
const dbus::Method kServerInformation{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "GetServerInformation"};

// Whether name can stand as the class of a FERRYPAD_PASTE_CHORDS entry copied from the
// notification into a shell or an environment file: letters, digits, "._+-:@/" and printable
// non-ASCII; never ',' or '=' (the entry's own separators), a blank, a quote or '*'.
bool writableClass(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 1;
    const std::int32_t r = base::DecodeRune(name, i, len);
    const bool ascii = r >= 0 && r < 0x80;
    const bool ok = ascii ? std::isalnum(r) != 0 || std::string_view("._+-:@/").find(static_cast<char>(r)) !=
                                                        std::string_view::npos
                          : r >= 0xa0;
    if (!ok) return false;
    i += len;
  }
  return true;
}

// The name of the window a setting names: the class (the last name) when it can be written.
std::optional<std::string> settingClass(const WindowClass& window) {
  for (auto it = window.names.rbegin(); it != window.names.rend(); ++it) {
    if (writableClass(*it)) return *it;
  }
  return std::nullopt;
}

// One line per chord other than the one the window got, each a whole setting.
std::string otherChordSettings(const std::string& cls, PasteChord chosen) {
  std::string out;
  for (PasteChord c : {PasteChord::ctrlShiftV, PasteChord::ctrlV, PasteChord::shiftInsert}) {
    if (c == chosen) continue;
    out += base::Sprintf("\n%s=%s=%s", kChordsSetting, cls, ChordName(c));
  }
  return out;
}

}  // namespace

std::string_view NotPastedName(NotPasted why) {
  switch (why) {
    case NotPasted::notTaken: return "not taken";
    case NotPasted::locked: return "locked";
    case NotPasted::keysFailed: return "keys failed";
  }
  return "not taken";
}

NotificationText NotificationFor(NotPasted why, std::size_t runes, const std::optional<WindowClass>& window,
                                 const std::optional<ChordChoice>& choice) {
  // Its length only: the screen may be locked or shared.
  const std::string aText = base::Sprintf("一段 %d 个字符的文本", static_cast<std::int64_t>(runes));
  NotificationText out;
  switch (why) {
    case NotPasted::notTaken:
      out.summary = "文本已在剪贴板，但没有被粘贴";
      out.body = aText + "已在剪贴板，焦点窗口没有取走它。请在目标窗口按粘贴键（Ctrl+V，终端里 Ctrl+Shift+V）。";
      if (window && choice) {
        out.body += base::Sprintf("此窗口（%s）收到的是 %s。", window->Shown(), ChordName(choice->chord));
        if (const std::optional<std::string> cls = settingClass(*window)) {
          out.body += "若它总是如此，可设置以下任一项：" + otherChordSettings(*cls, choice->chord);
        }
      }
      break;
    case NotPasted::locked:
      out.summary = "屏幕已锁定，文本未粘贴";
      out.body = aText + "已在剪贴板。屏幕锁定时不发送任何按键；解锁后在目标窗口按粘贴键即可。";
      break;
    case NotPasted::keysFailed:
      out.summary = "无法发送粘贴键，文本未粘贴";
      out.body = aText + "已在剪贴板，但 xdotool/wtype/ydotool 均未能发送按键。请在目标窗口按粘贴键；ferrypad-doctor 可查明原因。";
      break;
  }
  return out;
}

bool NotificationsEnabled() {
  const std::string v = base::SettingWord(kSetting);
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

void WarnInvalidNotifySetting() {
  const std::string v = base::SettingWord(kSetting);
  for (std::string_view known : {"", "0", "false", "no", "off", "1", "true", "yes", "on"}) {
    if (v == known) return;
  }
  base::Logf("[agent] 忽略无效的 %s=%q（可用 0/false/no/off 关闭通知）", kSetting, base::Getenv(kSetting));
}

std::string EscapeNotificationMarkup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool NotifyActivation::Allowed(base::Clock::time_point now) const {
  return !failedAt_ || now - *failedAt_ >= retryAfter_;
}

void NotifyActivation::Failed(base::Clock::time_point now) { failedAt_ = now; }

void NotifyActivation::Reached() { failedAt_.reset(); }

namespace {

// How a Notify that the bus could have started the service for says there was none to
// answer: the bus's own errors for a failed or timed-out start, or for no service file, and
// our limit passing first.
bool noServiceStarted(const dbus::Reply& reply) {
  const std::string& name = reply.errorName;
  return base::Is(reply.err, base::Kind::deadlineExceeded) || name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0 ||
         name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.TimedOut" ||
         name == "org.freedesktop.DBus.Error.NoReply";
}

}  // namespace

asio::awaitable<void> SendNotification(dbus::Connections& buses, NotifyActivation& activation, std::int64_t deliveryID,
                                       NotPasted why, NotificationText text, base::Duration limit) {
  auto [bus, err] = buses.Get(dbus::BusKind::session);
  if (err) co_return;  // no session bus: nobody to tell
  const std::string body = EscapeNotificationMarkup(text.body);
  const bool mayStart = activation.Allowed(base::Clock::now());
  const dbus::Bus::Appender append = [&](dbus::Message& call) {
    if (base::Error e = call.SetAutoStart(mayStart)) return e;
    // app_name, replaces_id, app_icon, summary, body, actions (none), hints (none), expire (the
    // server's default).
    return call.Append("Notify", "susssasa{sv}i", "ferrypad-agent", 0u, "edit-paste", text.summary.c_str(),
                       body.c_str(), 0u, 0u, -1);
  };
  dbus::Reply reply = co_await bus->Call(base::Context::Background(), kNotify, append, limit);
  if (reply.err) {
    if (mayStart && noServiceStarted(reply)) activation.Failed(base::Clock::now());
    if (reply.errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        reply.errorName == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      co_return;  // no notification service on this desktop, or none running
    }
    base::Logf("[agent] paste: no notification delivery_id=%d reason=%s err=%v", deliveryID, NotPastedName(why),
               reply.err);
    co_return;
  }
  activation.Reached();
  const std::uint32_t id = reply.msg.ReadUint32().value_or(0);
  base::Logf("[agent] paste: notified delivery_id=%d reason=%s id=%d", deliveryID, NotPastedName(why),
             static_cast<std::int64_t>(id));
}

void NotifyNotPasted(std::shared_ptr<dbus::Connections> buses, std::shared_ptr<NotifyActivation> activation,
                     std::int64_t deliveryID, NotPasted why, NotificationText text, base::Duration limit) {
  // The task holds the connections and the activation state until it ends.
  base::Spawn([](std::shared_ptr<dbus::Connections> b, std::shared_ptr<NotifyActivation> a, std::int64_t id,
                 NotPasted w, NotificationText t, base::Duration l) -> asio::awaitable<void> {
    co_await SendNotification(*b, *a, id, w, std::move(t), l);
  }(std::move(buses), std::move(activation), deliveryID, why, std::move(text), limit));
}

NotifyProbe ProbeNotificationService(base::Duration limit) {
  NotifyProbe out;
  dbus::Reply reply = dbus::CallBlocking(dbus::BusKind::session, kServerInformation, nullptr, limit);
  if (reply.err) {
    out.err = reply.err.Text();
    return out;
  }
  out.reachable = true;
  const std::optional<std::string> name = reply.msg.ReadString(), vendor = reply.msg.ReadString(),
                                   version = reply.msg.ReadString();
  out.server = name.value_or("?") + " " + version.value_or("?");
  return out;
}

}  // namespace desktop
