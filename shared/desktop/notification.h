// Tells the user when a delivered text is only on the clipboard: nothing took the paste, the
// screen was locked, or every key tool failed. One desktop notification over the session bus
// (org.freedesktop.Notifications.Notify, no tool run), at most one per delivery, with the
// first line of the text shortened (never a long text whole) and what to do.
//
// FERRYPAD_NOTIFY switches it: "0", "false", "no", "off" (any case) switch it off; unset,
// blank, "1", "true", "yes", "on" leave it on; any other value is warned about once at start
// and leaves it on. No bus or no notification service: nothing is shown and nothing logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/context.h"
#include "shared/desktop/paste_chord.h"
#include "shared/desktop/timings.h"

namespace dbus {
class Connections;
}

namespace desktop {

enum class NotPasted { notTaken, locked, keysFailed };
std::string_view NotPastedName(NotPasted why);  // "not taken", "locked", "keys failed"

// The first line of text that holds more than white space, trimmed, cut to maxRunes code
// points; "…" marks a cut and further lines.
std::string FirstLineShortened(std::string_view text, std::size_t maxRunes = 40);

struct NotificationText {
  std::string summary;
  std::string body;  // plain text; Notify() escapes it for servers that read markup
};
// preview: FirstLineShortened of the text. window and choice: what the delivery read and
// chose, when a class could be read (the body then names the setting that would give this
// window another chord).
NotificationText NotificationFor(NotPasted why, std::string_view preview, const std::optional<WindowClass>& window,
                                 const std::optional<ChordChoice>& choice);

// FERRYPAD_NOTIFY as above.
bool NotificationsEnabled();
// Logs the usual line for an invalid FERRYPAD_NOTIFY; once, at start.
void WarnInvalidNotifySetting();

// & < > as entities: the body of a notification may be read as markup.
std::string EscapeNotificationMarkup(std::string_view text);

// Sends the notification in a task of its own (the delivery goes on at once), bounded by
// limit; logs "[agent] paste: notified delivery_id=%d reason=%s id=%d", or when the service
// failed "[agent] paste: no notification delivery_id=%d reason=%s err=%v" (nothing when there
// is no session bus or no notification service on it). buses: the run's connections.
void NotifyNotPasted(std::shared_ptr<dbus::Connections> buses, std::int64_t deliveryID, NotPasted why,
                     NotificationText text, base::Duration limit = kNotifyLimit);
// The same call, awaited (tests); the caller keeps buses alive.
asio::awaitable<void> SendNotification(dbus::Connections& buses, std::int64_t deliveryID, NotPasted why,
                                       NotificationText text, base::Duration limit = kNotifyLimit);

// For the doctor: whether a notification service answers on the session bus (its name and
// version from GetServerInformation), within limit. Blocks the calling thread.
struct NotifyProbe {
  bool reachable = false;
  std::string server;  // "name version"
  std::string err;
};
NotifyProbe ProbeNotificationService(base::Duration limit = std::chrono::seconds(2));

}  // namespace desktop
