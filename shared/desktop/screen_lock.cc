/*
 * Asks two D-Bus services for a boolean each and merges the answers into one lock verdict. Both
 * questions go through one helper that turns a connection failure, a failed call or an answer of
 * the wrong type into a missing value with a reason. The lock query runs the session bus question
 * as a separate task beside the logind one and joins it before reading its result. The query for
 * the active session reuses the logind path alone.
 */
#include "shared/desktop/screen_lock.h"

#include <memory>
#include <optional>

#include "shared/base/task.h"
#include "shared/dbus/bus.h"

namespace desktop {
namespace {

// Either active holds the answer or err says why there is none.
struct sourceAnswer {
  std::optional<bool> active;  // nullopt: no answer
  std::string err;
};

// One method call on the bus of the given kind. With variant set the reply is read as a boolean
// wrapped in a variant, as Properties.Get returns it; otherwise as a bare boolean.
asio::awaitable<sourceAnswer> askBool(base::Context ctx, dbus::Connections& buses, dbus::BusKind kind,
                                      dbus::Method method, dbus::Bus::Appender append, bool variant,
                                      base::Duration limit) {
  sourceAnswer out;
  auto [bus, err] = buses.Get(kind);
  if (err) {
    out.err = err.Text();
    co_return out;
  }
  dbus::Reply reply = co_await bus->Call(ctx, method, append, limit);
  if (reply.err) {
    out.err = reply.err.Text();
    co_return out;
  }
  out.active = variant ? reply.msg.ReadBoolVariant() : reply.msg.ReadBool();
  if (!out.active) out.err = "the answer is not a boolean";
  co_return out;
}

// A boolean property of the logind session.
asio::awaitable<sourceAnswer> askLogind(base::Context ctx, dbus::Connections& buses, const char* property,
                                        base::Duration limit) {
  const dbus::Method get{"org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                         "org.freedesktop.DBus.Properties", "Get"};
  // Keeps only the pointer to the property name, so the name must outlive the call; the callers
  // here pass string literals.
  const dbus::Bus::Appender append = [property](dbus::Message& call) {
    return call.Append("Get", "ss", "org.freedesktop.login1.Session", property);
  };
  co_return co_await askBool(std::move(ctx), buses, dbus::BusKind::system, get, append, true, limit);
}

asio::awaitable<sourceAnswer> askScreenSaver(base::Context ctx, dbus::Connections& buses, base::Duration limit) {
  const dbus::Method getActive{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "GetActive"};
  co_return co_await askBool(std::move(ctx), buses, dbus::BusKind::session, getActive, nullptr, false, limit);
}

}  // namespace

asio::awaitable<LockAnswer> QuerySessionLocked(base::Context ctx, dbus::Connections& buses, base::Duration limit) {
  // Both at once, so that a silent bus costs the limit once. The other task is awaited below,
  // so buses outlives it.
  auto screensaver = std::make_shared<sourceAnswer>();
  // The coroutine takes its inputs as parameters rather than captures: parameters live in its own
  // frame, while the lambda object is gone at the end of this statement.
  base::Task other =
      base::Spawn([](base::Context c, dbus::Connections* b, base::Duration l, std::shared_ptr<sourceAnswer> out)
                      -> asio::awaitable<void> { *out = co_await askScreenSaver(c, *b, l); }(ctx, &buses, limit,
                                                                                            screensaver));
  const sourceAnswer logind = co_await askLogind(ctx, buses, "LockedHint", limit);
  // The screen saver's result is complete only after this wait, and the task must not outlast the
  // buses it points to.
  co_await other.Wait();

  LockAnswer out;
  out.logindAnswered = logind.active.has_value();
  out.screensaverAnswered = screensaver->active.has_value();
  out.logindErr = logind.err;
  out.screensaverErr = screensaver->err;
  // A missing answer counts as false here. When both report a lock, logind is the one named.
  if (logind.active.value_or(false)) {
    out.locked = true;
    out.by = "logind";
  } else if (screensaver->active.value_or(false)) {
    out.locked = true;
    out.by = "screensaver";
  }
  co_return out;
}

asio::awaitable<std::optional<bool>> QuerySessionActive(base::Context ctx, dbus::Connections& buses,
                                                        base::Duration limit) {
  const sourceAnswer active = co_await askLogind(std::move(ctx), buses, "Active", limit);
  // The reason is dropped; nullopt still keeps "no answer" apart from false.
  co_return active.active;
}

}  // namespace desktop
