#include "shared/desktop/notification.h"

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/base/task.h"
#include "shared/base/utf8.h"
#include "shared/dbus/bus.h"

namespace desktop {
namespace {

constexpr std::string_view kSetting = "FERRYPAD_NOTIFY";
constexpr std::string_view kEllipsis = "…";

const dbus::Method kNotify{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify"};
const dbus::Method kServerInformation{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "GetServerInformation"};

// The chords a user may set for a window that did not take the one it got.
std::string otherChords(PasteChord chosen) {
  std::string out;
  for (PasteChord c : {PasteChord::ctrlV, PasteChord::ctrlShiftV, PasteChord::shiftInsert}) {
    if (c == chosen) continue;
    if (!out.empty()) out += " 或 ";
    out += ChordName(c);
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

std::string FirstLineShortened(std::string_view text, std::size_t maxRunes) {
  std::string_view line;
  std::size_t at = 0;
  bool more = false;
  while (at < text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view candidate = base::TrimSpace(text.substr(at, end - at));
    at = end + 1;
    if (candidate.empty()) continue;
    line = candidate;
    more = !base::TrimSpace(text.substr(std::min(at, text.size()))).empty();
    break;
  }
  std::string out;
  std::size_t runes = 0, i = 0;
  while (i < line.size() && runes < maxRunes) {
    std::size_t len = 1;
    const std::int32_t r = base::DecodeRune(line, i, len);
    // Invalid bytes and control characters would show as boxes or break the line.
    if (r < 0) {
      base::AppendRune(out, 0xFFFD);
    } else if (r < 0x20 || r == 0x7f) {
      out += ' ';
    } else {
      base::AppendRune(out, r);
    }
    i += len;
    ++runes;
  }
  if (i < line.size() || more) out += kEllipsis;
  return out;
}

NotificationText NotificationFor(NotPasted why, std::string_view preview, const std::optional<WindowClass>& window,
                                 const std::optional<ChordChoice>& choice) {
  const std::string quoted = "「" + std::string(preview) + "」";
  NotificationText out;
  switch (why) {
    case NotPasted::notTaken:
      out.summary = "文本已在剪贴板，但没有被粘贴";
      out.body = quoted + " 已在剪贴板，焦点窗口没有取走它。请在目标窗口按粘贴键（Ctrl+V，终端里 Ctrl+Shift+V）。";
      if (window && choice) {
        out.body += base::Sprintf("此窗口（%s）收到的是 %s；若它总是如此，可设置 FERRYPAD_PASTE_CHORDS=%s=%s。",
                                  window->Shown(), ChordName(choice->chord), window->names.back(),
                                  otherChords(choice->chord));
      }
      break;
    case NotPasted::locked:
      out.summary = "屏幕已锁定，文本未粘贴";
      out.body = quoted + " 已在剪贴板。屏幕锁定时不发送任何按键；解锁后在目标窗口按粘贴键即可。";
      break;
    case NotPasted::keysFailed:
      out.summary = "无法发送粘贴键，文本未粘贴";
      out.body = quoted + " 已在剪贴板，但 xdotool/wtype/ydotool 均未能发送按键。请在目标窗口按粘贴键；ferrypad-doctor 可查明原因。";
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

asio::awaitable<void> SendNotification(dbus::Connections& buses, std::int64_t deliveryID, NotPasted why,
                                       NotificationText text, base::Duration limit) {
  auto [bus, err] = buses.Get(dbus::BusKind::session);
  if (err) co_return;  // no session bus: nobody to tell
  const std::string body = EscapeNotificationMarkup(text.body);
  const dbus::Bus::Appender append = [&](dbus::Message& call) {
    // app_name, replaces_id, app_icon, summary, body, actions (none), hints (none), expire (the
    // server's default).
    return call.Append("Notify", "susssasa{sv}i", "ferrypad-agent", 0u, "edit-paste", text.summary.c_str(),
                       body.c_str(), 0u, 0u, -1);
  };
  dbus::Reply reply = co_await bus->Call(base::Context::Background(), kNotify, append, limit);
  if (reply.err) {
    if (reply.errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        reply.errorName == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      co_return;  // no notification service on this desktop
    }
    base::Logf("[agent] paste: no notification delivery_id=%d reason=%s err=%v", deliveryID, NotPastedName(why),
               reply.err);
    co_return;
  }
  const std::uint32_t id = reply.msg.ReadUint32().value_or(0);
  base::Logf("[agent] paste: notified delivery_id=%d reason=%s id=%d", deliveryID, NotPastedName(why),
             static_cast<std::int64_t>(id));
}

void NotifyNotPasted(std::shared_ptr<dbus::Connections> buses, std::int64_t deliveryID, NotPasted why,
                     NotificationText text, base::Duration limit) {
  // The task holds the connections until it ends.
  base::Spawn([](std::shared_ptr<dbus::Connections> b, std::int64_t id, NotPasted w, NotificationText t,
                 base::Duration l) -> asio::awaitable<void> { co_await SendNotification(*b, id, w, std::move(t), l); }(
      std::move(buses), deliveryID, why, std::move(text), limit));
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
