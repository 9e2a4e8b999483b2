// The D-Bus connection against a private dbus-daemon and a small peer (python3-gi) that owns
// a name, answers or never answers, and sends signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "shared/base/task.h"
#include "shared/dbus/bus.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/portal_standin.h"
#include "shared/testsupport/testsupport.h"

namespace dbus {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// Owns test.Peer; /peer test.Peer.Echo(s) answers s, Hang() never answers; Send(s) emits the
// signal test.Peer.Said(s) from /peer.
constexpr const char* kPeer = R"(
import sys
from gi.repository import Gio, GLib
XML = """<node><interface name="test.Peer">
<method name="Echo"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
<method name="Hang"/>
<method name="Send"><arg type="s" direction="in"/></method>
<signal name="Said"><arg type="s"/></signal>
</interface></node>"""
iface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
held = []
def call(conn, sender, path, interface, method, params, invocation):
    if method == "Echo":
        invocation.return_value(params)
    elif method == "Hang":
        held.append(invocation)
    else:
        conn.emit_signal(None, "/peer", "test.Peer", "Said", params)
        invocation.return_value(None)
def acquired(conn, name):
    conn.register_object("/peer", iface, call, None, None)
def owned(conn, name):
    open(sys.argv[1], "w").close()
Gio.bus_own_name(Gio.BusType.SESSION, "test.Peer", Gio.BusNameOwnerFlags.NONE, acquired, owned, lambda c, n: sys.exit(1))
GLib.MainLoop().run()
)";

class BusTest : public ::testing::Test {
 protected:
  BusTest() {
    testsupport::WriteFile(dir_.Join("peer.py"), kPeer);
    peer_ = testsupport::Process::Start({"/usr/bin/python3", dir_.Join("peer.py"), dir_.Join("ready")}, bus_.Env(),
                                        dir_.Join("peer.log"));
    if (!testsupport::WaitUntil([&] { return std::filesystem::exists(dir_.Join("ready")); }, 10s)) {
      ADD_FAILURE() << "the peer did not come up: " << testsupport::ReadFile(dir_.Join("peer.log"));
    }
  }

  std::shared_ptr<Bus> open() {
    auto [bus, err] = Bus::Open(BusKind::session);
    EXPECT_FALSE(err) << err.Text();
    return bus;
  }

  // Sends one call with a string argument (or none) and waits for its end.
  Reply call(const std::shared_ptr<Bus>& bus, Method method, std::optional<std::string> arg,
             base::Duration limit = 10s) {
    return base::RunSync([&]() -> asio::awaitable<Reply> {
      const Bus::Appender append = [&](Message& m) {
        return arg ? m.Append(method.member, "s", arg->c_str()) : base::Error();
      };
      co_return co_await bus->Call(base::Context::Background(), method, append, limit);
    }());
  }

  testsupport::SessionBus bus_;
  testsupport::TempDir dir_;
  ScopedEnv address_{"DBUS_SESSION_BUS_ADDRESS", bus_.Address()};
  testsupport::Process peer_;
};

TEST_F(BusTest, CallsCarryLargeArgumentsAndReadReplies) {
  std::shared_ptr<Bus> bus = open();
  // Larger than a command line may carry in one argument (128 KiB).
  const std::string large(1 << 20, 'x');
  Reply echo = call(bus, {"test.Peer", "/peer", "test.Peer", "Echo"}, large);
  ASSERT_FALSE(echo.err) << echo.err.Text();
  EXPECT_EQ(echo.msg.ReadString(), large);

  Reply owner = call(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
                     "test.Peer");
  ASSERT_FALSE(owner.err) << owner.err.Text();
  const std::optional<std::string> unique = owner.msg.ReadString();
  ASSERT_TRUE(unique);
  EXPECT_EQ(unique->front(), ':');
  EXPECT_EQ(bus->UniqueName().front(), ':');
  EXPECT_NE(bus->UniqueName(), *unique);
}

// What each failure says: the peer's error with its name, the limit as deadlineExceeded.
TEST_F(BusTest, FailuresNameTheirCause) {
  std::shared_ptr<Bus> bus = open();
  Reply missing = call(bus, {"test.Nobody", "/peer", "test.Peer", "Echo"}, "hi");
  EXPECT_EQ(missing.errorName, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_THAT(missing.err.Text(), ::testing::StartsWith("org.freedesktop.DBus.Error.ServiceUnknown: "));
  EXPECT_FALSE(missing.msg);

  Reply hung = call(bus, {"test.Peer", "/peer", "test.Peer", "Hang"}, std::nullopt, 200ms);
  EXPECT_TRUE(base::Is(hung.err, base::Kind::deadlineExceeded)) << hung.err.Text();
  EXPECT_EQ(hung.errorName, "");

  // The connection is still good after a call ran out of time.
  EXPECT_FALSE(call(bus, {"test.Peer", "/peer", "test.Peer", "Echo"}, "again").err);

  bus->Close();
  Reply closed = call(bus, {"test.Peer", "/peer", "test.Peer", "Echo"}, "late");
  EXPECT_EQ(closed.err.Text(), "the session bus connection was closed");
  EXPECT_TRUE(bus->Broken());
}

TEST_F(BusTest, ASignalMatchThatNamesTheSenderIgnoresOthers) {
  std::shared_ptr<Bus> bus = open();
  std::vector<std::string> heard;
  ASSERT_FALSE(bus->Subscribe({.sender = "test.Peer", .interface = "test.Peer", .member = "Said"}, [&](Message& m) {
    heard.push_back(m.ReadString().value_or("?") + " from " + m.Path());
  }));
  ASSERT_FALSE(base::RunSync(bus->WaitReady(base::Context::Background().WithTimeout(10s))));
  // The match reaches the daemon asynchronously: a round trip through it orders the sends.
  ASSERT_FALSE(call(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"},
                    std::nullopt).err);

  // Any other peer may send a signal that looks like the peer's: it must not count.
  int status = -1;
  const std::string out = testsupport::RunCapture(
      {"/usr/bin/dbus-send", "--session", "--type=signal", "/peer", "test.Peer.Said", "string:forged"}, bus_.Env(),
      &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_FALSE(call(bus, {"test.Peer", "/peer", "test.Peer", "Send"}, "real").err);
  const bool got = base::RunSync([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 500 && heard.empty(); ++i) co_await base::Sleep(20ms);
    co_return !heard.empty();
  }());
  ASSERT_TRUE(got);
  EXPECT_THAT(heard, ::testing::ElementsAre("real from /peer"));
}

TEST_F(BusTest, ABlockingCallForToolsWithoutALoop) {
  Reply echo = CallBlocking(BusKind::session, {"test.Peer", "/peer", "test.Peer", "Echo"},
                            [](Message& m) { return m.Append("Echo", "s", "hello"); }, 10s);
  ASSERT_FALSE(echo.err) << echo.err.Text();
  EXPECT_EQ(echo.msg.ReadString(), "hello");

  Reply hung = CallBlocking(BusKind::session, {"test.Peer", "/peer", "test.Peer", "Hang"}, {}, 200ms);
  EXPECT_TRUE(hung.err) << "a reply to Hang";

  ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.Join("no-bus"));
  Reply none = CallBlocking(BusKind::session, {"test.Peer", "/peer", "test.Peer", "Echo"}, {}, 1s);
  EXPECT_THAT(none.err.Text(), ::testing::StartsWith("cannot connect to the session bus: "));
}

}  // namespace
}  // namespace dbus
