// Tells the user when a delivered text is only on the clipboard: nothing took the paste, the
// screen was locked, or every key tool failed. One desktop notification over the session bus
// (org.freedesktop.Notifications.Notify, no tool run), at most one per delivery, that says a
// text is on the clipboard and how to paste it. It shows nothing of the text but its length:
// the screen may be locked or shared, and an unpasted text is often a password.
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

struct NotificationText {
  std::string summary;
  std::string body;  // plain text; Notify() escapes it for servers that read markup
};
// runes: the text's length in code points, the only thing told of it. window and choice:
// what the delivery read and chose, when a class could be read; the body then names, one to a
// line, FERRYPAD_PASTE_CHORDS values that give this window each other chord, written so that
// each works as it stands (ParsePasteChords takes it whole). A window none of whose names can
// be written so (a comma, '=', a blank) gets no such line.
NotificationText NotificationFor(NotPasted why, std::size_t runes, const std::optional<WindowClass>& window,
                                 const std::optional<ChordChoice>& choice);

// FERRYPAD_NOTIFY as above.
bool NotificationsEnabled();
// Logs the usual line for an invalid FERRYPAD_NOTIFY; once, at start.
void WarnInvalidNotifySetting();

// & < > as entities: the body of a notification may be read as markup.
std::string EscapeNotificationMarkup(std::string_view text);

// Whether a notification may let the session bus start (activate) the notification service.
// A bus that has a service file for it but no running service, one that fails to start or
// does not answer within the limit, would otherwise start an activation for every delivery
// and each time wait out the limit. After a call that let the bus start the service failed so
// (the activation failed, no answer within the limit, no such service), later calls ask only
// a service that already runs, which a service started meanwhile (after login, say) still
// gets; once retryAfter has passed since the failure, one call lets the bus try again. One per
// run, made by whoever owns the run's dbus::Connections and handed in beside them. Event loop
// thread only.
class NotifyActivation {
 public:
  explicit NotifyActivation(base::Duration retryAfter = kNotifyActivationRetry) : retryAfter_(retryAfter) {}
  // Whether a call made at now may let the bus start the service.
  bool Allowed(base::Clock::time_point now) const;
  // A call that let the bus start the service found none to answer, at now.
  void Failed(base::Clock::time_point now);
  // The service answered.
  void Reached();

 private:
  base::Duration retryAfter_;
  std::optional<base::Clock::time_point> failedAt_;
};

// Sends the notification in a task of its own (the delivery goes on at once), bounded by
// limit; logs "[agent] paste: notified delivery_id=%d reason=%s id=%d", or when the service
// failed "[agent] paste: no notification delivery_id=%d reason=%s err=%v" (nothing when there
// is no session bus or no notification service on it). buses and activation: the run's.
void NotifyNotPasted(std::shared_ptr<dbus::Connections> buses, std::shared_ptr<NotifyActivation> activation,
                     std::int64_t deliveryID, NotPasted why, NotificationText text, base::Duration limit = kNotifyLimit);
// The same call, awaited (tests); the caller keeps buses and activation alive.
asio::awaitable<void> SendNotification(dbus::Connections& buses, NotifyActivation& activation, std::int64_t deliveryID,
                                       NotPasted why, NotificationText text, base::Duration limit = kNotifyLimit);

// For the doctor: whether a notification service answers on the session bus (its name and
// version from GetServerInformation), within limit. Blocks the calling thread.
struct NotifyProbe {
  bool reachable = false;
  std::string server;  // "name version"
  std::string err;
};
NotifyProbe ProbeNotificationService(base::Duration limit = std::chrono::seconds(2));

}  // namespace desktop
