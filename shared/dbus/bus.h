// A D-Bus connection (the user's session bus or the system bus) driven by the process's one
// event loop: its one descriptor is watched by a pump task that runs sd-bus's processing
// whenever the descriptor is ready or something new was queued. Method calls are awaited
// with a limit each; signal subscriptions call a handler on the loop.
//
// Everything runs on the loop's thread. A Bus lives until Close() or until the connection
// breaks (the pump holds it until then); a broken Bus stays broken: open a new one. A
// connection can also take method calls to an object path of its own (Export), answered on
// the loop.
// Failures are values: a call that cannot be sent, an error reply, a limit that passes or a
// lost connection each end the call with an Error, never an exception.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/task.h"
#include "shared/dbus/message.h"
#include "shared/dbus/sdbus_api.h"

namespace dbus {

enum class BusKind { session, system };

// Where a method call goes.
struct Method {
  std::string destination;  // a well-known or unique name
  std::string path;
  std::string interface;
  std::string member;
};

// The end of a method call: a reply, or the error and (when the peer answered with one) the
// D-Bus error's name, "org.freedesktop.DBus.Error.ServiceUnknown" for a name nobody owns.
struct Reply {
  Message msg;            // set exactly when err is nil
  base::Error err;        // the peer's "name: message"; ctx's error (deadlineExceeded for the
                          // limit, canceled); the connection's loss or a send failure
  std::string errorName;  // only for an error reply
};

// Which signals a subscription receives; an empty field matches anything. Name the sender:
// without it any peer on the bus can send a signal that looks like the service's.
struct SignalMatch {
  std::string sender{};  // a well-known name ("org.freedesktop.portal.Desktop") or a unique one
  std::string interface{};
  std::string member{};
  std::string path{};
  // The bus daemon's match rule, "type='signal',sender='...',interface='...',...".
  std::string Rule() const;
};

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  using SignalHandler = std::function<void(Message& signal)>;
  // Fills in a call's arguments (with Message::Append); nil when done.
  using Appender = std::function<base::Error(Message& call)>;

  // Connects (sd_bus_open_user or sd_bus_open_system) and starts the pump. The connection is
  // usable at once: calls queue until the bus has said hello. Fails with "cannot connect to
  // the session bus: ..." (or the system bus), or LoadApi()'s error.
  static base::Result<std::shared_ptr<Bus>> Open(BusKind kind);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  BusKind Kind() const { return kind_; }
  const Api& api() const { return *api_; }
  bool Broken() const { return !broken_.empty(); }
  // "the session bus connection failed: ...", "the session bus connection was closed".
  const std::string& BrokenWhy() const { return broken_; }
  // Ends when the connection breaks or is closed.
  const base::Context& Lost() const { return lost_.AsContext(); }
  // Flushes what is queued and ends the connection; safe at any time, repeatedly.
  void Close();

  // Waits until the bus has said hello (the unique name is known), within ctx.
  asio::awaitable<base::Error> WaitReady(base::Context ctx);
  // Our unique name (":1.42"); "" before the hello.
  std::string UniqueName() const;

  // Calls handler for every signal that matches, for as long as the connection lives (there
  // is no unsubscribing: subscribe once per connection). The match is added to the bus
  // asynchronously; signals sent before the daemon has it are not seen.
  base::Error Subscribe(const SignalMatch& match, SignalHandler handler);

  // Takes the method calls that reach path on this connection (our unique name), for as long
  // as the connection lives (there is no unexporting: export a path once per connection).
  // handler sees every call to path, on the loop, inside sd-bus's processing (it must not
  // await); true takes the call, which is then answered with an empty method return; false
  // leaves it to sd-bus, which answers with an error (UnknownMethod). Any peer on the bus can
  // call a unique name: the handler checks Sender() before it believes a word.
  using MethodHandler = std::function<bool(Message& call)>;
  base::Error Export(const std::string& path, MethodHandler handler);

  // A method call to fill in and send with Call(ctx, msg, limit), or with Send.
  base::Result<Message> NewCall(const Method& method);
  // Sends msg and waits for its reply at most limit inside ctx.
  asio::awaitable<Reply> Call(base::Context ctx, Message msg, base::Duration limit);
  // NewCall, append (may be empty for a call without arguments), then Call. Name the Method
  // and the appender in locals before the co_await: g++ 12 destroyed a braced Method or a
  // lambda made into an appender inside the co_await expression twice (seen: a crash).
  asio::awaitable<Reply> Call(base::Context ctx, Method method, Appender append, base::Duration limit);
  // Sends msg as a call that expects no reply (NO_REPLY_EXPECTED), without waiting: it leaves
  // with the pump's next write, at the latest when the connection is closed (Close and the
  // last reference flush what is queued). For a call whose answer nobody needs.
  base::Error Send(Message msg);

 private:
  struct pendingCall;
  struct subscription;
  struct exported;

  Bus(BusKind kind, const Api* api, sd_bus* bus);
  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onMethod(sd_bus_message* m, void* userdata, sd_bus_error*);
  static asio::awaitable<void> pump(std::shared_ptr<Bus> self);
  void kick();
  void breakWith(std::string why);
  const char* name() const;

  BusKind kind_;
  const Api* api_;
  sd_bus* bus_;
  std::unique_ptr<asio::posix::stream_descriptor> fd_;
  std::vector<std::unique_ptr<subscription>> subscriptions_;
  std::vector<std::unique_ptr<exported>> exported_;
  base::Event lost_;  // fired when the connection breaks or is closed
  base::Event readyOrBroken_;
  bool ready_ = false;
  bool closing_ = false;
  std::string broken_;
};

// The session and system bus connections of one run (the agent's, the doctor's, a test's) for
// callers that need no connection of their own (one call now and then): each opened at its
// first use and opened again after a break. Whoever owns the run makes one and hands it down;
// both connections close with it, so nothing outlives the run (a test's private bus
// included). A caller that closes a connection ends it for every user until the next use.
class Connections {
 public:
  Connections() = default;
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  base::Result<std::shared_ptr<Bus>> Get(BusKind kind);
  // Closes both; the next Get opens again.
  void Close();

 private:
  std::shared_ptr<Bus> session_, system_;
};

// One method call on a connection of its own that blocks the calling thread up to limit: for
// command-line tools without an event loop, never for the agent.
Reply CallBlocking(BusKind kind, const Method& method, const Bus::Appender& append, base::Duration limit);

}  // namespace dbus
