// KDE's clipboard service, Klipper: its setClipboardContents method called over the session
// bus from this process. The text travels only in the D-Bus message, never on a command line:
// other local users can read any process's command line while it runs, and the kernel refuses
// one argument of 128 KiB or more. A qdbus tool is run only when the bus cannot be reached
// from here (libsystemd cannot be loaded, or no session bus answers).
#include <memory>
#include <string_view>

#include "shared/base/env.h"
#include "shared/base/process.h"
#include "shared/base/strings.h"
#include "shared/clipboard/internal.h"
#include "shared/dbus/bus.h"

namespace clipboard {

namespace {

const dbus::Method kSetClipboardContents{"org.kde.klipper", "/klipper", "org.kde.klipper.klipper",
                                         "setClipboardContents"};

// The call has no limit of its own: the caller's context bounds it (sd-bus still ends a call
// that gets no reply within its default 25 s, as qdbus does). Finite, so that a deadline can
// be computed from it.
constexpr base::Duration kNoLimitOfItsOwn = std::chrono::hours(24 * 365);

asio::awaitable<base::Error> setClipboardQdbus(base::Context ctx, std::string qdbus, std::string text) {
  // One argument of the command line: 128 KiB and more fail to start (E2BIG), which the
  // automatic choice turns into a fallback to the next backend.
  base::Command cmd{std::move(qdbus),
                    {"org.kde.klipper", "/klipper", "org.kde.klipper.klipper.setClipboardContents", std::move(text)},
                    {},
                    {}};
  base::RunResult r = co_await base::Run(ctx, std::move(cmd));
  if (r.err) co_return base::Errorf("klipper setClipboardContents: %w: %s", r.err, base::TrimSpace(r.output));
  co_return base::Error();
}

// The session bus connection for one call. Exactly one of: bus, ready (close it after use);
// unreachable, why the bus cannot be reached from this process (libsystemd missing, no
// session bus: then qdbus is the way); ended, ctx's error when it ended first.
struct klipperBus {
  std::shared_ptr<dbus::Bus> bus;
  base::Error unreachable;
  base::Error ended;
};

asio::awaitable<klipperBus> openKlipperBus(base::Context ctx) {
  klipperBus out;
  auto [bus, err] = dbus::Bus::Open(dbus::BusKind::session);
  if (!err) {
    err = co_await bus->WaitReady(ctx);
    if (err && ctx.IsDone()) {
      bus->Close();
      out.ended = err;
      co_return out;
    }
  }
  if (err) {
    if (bus) bus->Close();
    out.unreachable = err;
    co_return out;
  }
  out.bus = std::move(bus);
  co_return out;
}

}  // namespace

std::string findQdbus() {
  for (std::string_view name : {"qdbus-qt6", "qdbus6", "qdbus"}) {
    std::string path = base::LookPath(name);
    if (!path.empty()) return path;
  }
  return {};
}

bool kdeLikely() {
  // The variables first: loading libsystemd or looking qdbus up on PATH is wasted on every
  // write of a desktop that is not KDE.
  const bool kde = base::Contains(base::ToLower(base::Getenv("XDG_CURRENT_DESKTOP")), "kde") ||
                   base::Getenv("KDE_FULL_SESSION") == "true";
  return kde && (!dbus::LoadApi().err || !findQdbus().empty());
}

asio::awaitable<base::Error> setClipboardKDE(base::Context ctx, std::string text) {
  // A D-Bus string ends at its first NUL, and so does a command-line argument: Klipper would
  // get the text cut short, and the paste would look complete.
  if (text.find('\0') != std::string::npos) {
    co_return base::Error::Make("klipper setClipboardContents: the text holds a NUL character, which Klipper cannot take");
  }

  // A connection per call: the library keeps nothing between calls, and a connection costs
  // about a millisecond beside a paste.
  klipperBus route = co_await openKlipperBus(ctx);
  if (route.ended) co_return base::Errorf("klipper setClipboardContents: %w", route.ended);
  if (route.unreachable) {
    std::string qdbus = findQdbus();
    if (qdbus.empty()) {
      co_return base::Errorf("klipper setClipboardContents: %w, and qdbus not in PATH", route.unreachable);
    }
    co_return co_await setClipboardQdbus(std::move(ctx), std::move(qdbus), std::move(text));
  }

  // The method and the appender named before the co_await (see Bus::Call).
  const dbus::Method method = kSetClipboardContents;
  const dbus::Bus::Appender append = [&text](dbus::Message& call) {
    return call.Append(kSetClipboardContents.member, "s", text.c_str());
  };
  dbus::Reply reply = co_await route.bus->Call(ctx, method, append, kNoLimitOfItsOwn);
  route.bus->Close();
  if (reply.err) co_return base::Errorf("klipper setClipboardContents: %w", reply.err);
  co_return base::Error();
}

asio::awaitable<KlipperPing> pingKlipper(base::Context ctx) {
  KlipperPing out;
  klipperBus route = co_await openKlipperBus(ctx);
  if (route.unreachable) {
    out.err = route.unreachable;
    co_return out;
  }
  out.busReached = true;
  if (route.ended) {
    out.err = route.ended;
    co_return out;
  }
  const dbus::Method ping{kSetClipboardContents.destination, kSetClipboardContents.path, "org.freedesktop.DBus.Peer",
                          "Ping"};
  const dbus::Bus::Appender noArguments;
  dbus::Reply reply = co_await route.bus->Call(ctx, ping, noArguments, kNoLimitOfItsOwn);
  route.bus->Close();
  out.err = reply.err;
  co_return out;
}

}  // namespace clipboard
