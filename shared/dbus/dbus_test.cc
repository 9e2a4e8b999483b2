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
// signal test.Peer.Said(s) from /peer; Note(s) does too, with " (no reply expected)" after s
// when the call said so. CallBack(dest, path, other) calls test.Back.Hello("from peer") on
// dest at path, from its own connection or (other) from a second one that owns nothing, and
// answers "ok" or the D-Bus error's name.
constexpr const char* kPeer = R"py(
import os, sys
from gi.repository import Gio, GLib
XML = """<node><interface name="test.Peer">
<method name="Echo"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
<method name="Hang"/>
<method name="Send"><arg type="s" direction="in"/></method>
<method name="Note"><arg type="s" direction="in"/></method>
<method name="CallBack"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="b" direction="in"/>
  <arg type="s" direction="out"/></method>
<signal name="Said"><arg type="s"/></signal>
</interface></node>"""
iface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
held = []
def call(conn, sender, path, interface, method, params, invocation):
    if method == "Echo":
        invocation.return_value(params)
    elif method == "Hang":
        held.append(invocation)
    elif method == "CallBack":
        dest, target, other = params.unpack()
        if other:
            conn = Gio.DBusConnection.new_for_address_sync(os.environ["DBUS_SESSION_BUS_ADDRESS"],
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            conn.call_sync(dest, target, "test.Back", "Hello", GLib.Variant("(s)", ("from peer",)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
            result = "ok"
        except GLib.Error as e:
            result = Gio.DBusError.get_remote_error(e) or e.message
        invocation.return_value(GLib.Variant("(s)", (result,)))
    else:
        text = params.unpack()[0]
        flags = invocation.get_message().get_flags()
        if method == "Note" and flags & Gio.DBusMessageFlags.NO_REPLY_EXPECTED:
            text += " (no reply expected)"
        conn.emit_signal(None, "/peer", "test.Peer", "Said", GLib.Variant("(s)", (text,)))
        invocation.return_value(None)
def acquired(conn, name):
    conn.register_object("/peer", iface, call, None, None)
def owned(conn, name):
    open(sys.argv[1], "w").close()
Gio.bus_own_name(Gio.BusType.SESSION, "test.Peer", Gio.BusNameOwnerFlags.NONE, acquired, owned, lambda c, n: sys.exit(1))
GLib.MainLoop().run()
)py";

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

// An exported object takes the calls its handler accepts (answered with an empty return) and
// leaves the rest to sd-bus's error; the handler tells the peers apart by their unique names.
TEST_F(BusTest, AnExportedObjectAnswersThePeersItsHandlerTakes) {
  std::shared_ptr<Bus> bus = open();
  Reply owner = call(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
                     "test.Peer");
  ASSERT_FALSE(owner.err) << owner.err.Text();
  const std::string peer = owner.msg.ReadString().value_or("?");
  std::vector<std::string> taken;
  ASSERT_FALSE(bus->Export("/back", [&](Message& m) {
    if (m.Sender() != peer) return false;
    taken.push_back(m.Interface() + "." + m.Member() + " " + m.ReadString().value_or("?") + " at " + m.Path());
    return true;
  }));
  const auto callBack = [&](bool fromOther) {
    return base::RunSync([&]() -> asio::awaitable<std::string> {
      const Method method{"test.Peer", "/peer", "test.Peer", "CallBack"};
      const std::string me = bus->UniqueName();
      const Bus::Appender append = [&](Message& m) { return m.Append("CallBack", "ssb", me.c_str(), "/back", fromOther); };
      Reply reply = co_await bus->Call(base::Context::Background(), method, append, 10s);
      co_return reply.err ? reply.err.Text() : reply.msg.ReadString().value_or("?");
    }());
  };
  EXPECT_EQ(callBack(true), "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_THAT(taken, ::testing::IsEmpty());
  EXPECT_EQ(callBack(false), "ok");
  EXPECT_THAT(taken, ::testing::ElementsAre("test.Back.Hello from peer at /back"));
}

// Send queues a call that wants no reply and returns at once; the call still reaches the peer.
TEST_F(BusTest, SendDeliversACallThatWantsNoReply) {
  std::shared_ptr<Bus> bus = open();
  std::vector<std::string> heard;
  ASSERT_FALSE(bus->Subscribe({.sender = "test.Peer", .interface = "test.Peer", .member = "Said"},
                              [&](Message& m) { heard.push_back(m.ReadString().value_or("?")); }));
  ASSERT_FALSE(call(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"},
                    std::nullopt).err);
  auto [msg, err] = bus->NewCall({"test.Peer", "/peer", "test.Peer", "Note"});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(msg.Append("Note", "s", "queued"));
  ASSERT_FALSE(bus->Send(std::move(msg)));
  const bool got = base::RunSync([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 500 && heard.empty(); ++i) co_await base::Sleep(20ms);
    co_return !heard.empty();
  }());
  ASSERT_TRUE(got);
  EXPECT_THAT(heard, ::testing::ElementsAre("queued (no reply expected)"));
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
