// The desktop portal's RemoteDesktop calls, one function each, over a connection that routes
// the portal's answers to them. The state of the key path (when to open, what a failure
// means for the run) is portal_keys.h's; nothing here keeps any.
//
// A portal request (CreateSession, SelectDevices, Start) answers twice: the call returns a
// request object at once, and the result comes later as that object's Response signal (0
// granted, 1 refused by the user, 2 ended otherwise), after the user's answer for Start.
// Only signals sent by the portal's own name count. Everything runs on the event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/task.h"
#include "shared/dbus/bus.h"

namespace desktop {

inline constexpr std::uint32_t kPortalKeyboard = 1;  // device type bit

// The a{sv} entries of the portal's answers that the key path reads.
struct PortalResults {
  std::string sessionHandle;
  std::string restoreToken;
  std::uint32_t devices = 0;
  std::uint32_t version = 0;
  std::uint32_t availableDevices = 0;
};

// Reads an a{sv} at the message's current position; false on a malformed message.
bool ReadPortalResults(dbus::Message& m, PortalResults& out);

// How a request ended, and why when it was not granted by reasons other than the user.
enum class RequestEnd { granted, refused, unavailable };
struct RequestAnswer {
  RequestEnd end = RequestEnd::unavailable;
  PortalResults results;  // with granted
  std::string why;        // with unavailable: "Start was ended by the portal (response 2)"
};

// The session bus as the portal path uses it: the Response signals of requests routed to their
// waiters, and the portal's Session.Closed signal handed to onClosed (with the session's path).
class PortalConnection : public std::enable_shared_from_this<PortalConnection> {
 public:
  using ClosedFn = std::function<void(const std::string& session)>;

  // Connects and subscribes, and waits for the bus's hello at most callLimit inside life.
  // The failure says why in words for the log ("the session bus did not answer: ...").
  static asio::awaitable<base::Result<std::shared_ptr<PortalConnection>>> Open(base::Context life,
                                                                              base::Duration callLimit,
                                                                              ClosedFn onClosed);
  ~PortalConnection();

  dbus::Bus& Bus() { return *bus_; }
  const std::shared_ptr<dbus::Bus>& SharedBus() const { return bus_; }
  bool Broken() const { return bus_->Broken(); }
  // Ends the connection; onClosed is not called any more. Safe repeatedly.
  void Close();

  // One request: the call (bounded by callLimit inside life) with append's arguments, where
  // append gets the handle token to put in the options, then its Response, which may take as
  // long as the user does: only life's end or the connection's loss end that wait.
  using RequestArgs = std::function<base::Error(dbus::Message& call, const std::string& handleToken)>;
  asio::awaitable<RequestAnswer> Request(base::Context life, const char* method, RequestArgs append,
                                         base::Duration callLimit);

 private:
  struct waiter {
    base::Event done;
    bool answered = false;
    std::uint32_t code = 2;
    PortalResults results;
  };

  explicit PortalConnection(std::shared_ptr<dbus::Bus> bus, ClosedFn onClosed)
      : bus_(std::move(bus)), onClosed_(std::move(onClosed)) {}
  void onResponse(dbus::Message& m);
  void onClosed(dbus::Message& m);

  std::shared_ptr<dbus::Bus> bus_;
  ClosedFn onClosed_;
  std::uint64_t tokenCounter_ = 0;
  std::map<std::string, std::shared_ptr<waiter>> waiters_;  // by request object path
};

// The portal's version and device types (org.freedesktop.DBus.Properties.GetAll). The failure
// is the text the key path logs: "会话总线上没有 org.freedesktop.portal.RemoteDesktop[: cause]".
asio::awaitable<base::Result<PortalResults>> GetPortalProperties(PortalConnection& conn, base::Context ctx,
                                                                 base::Duration callLimit);
// The three requests that open a session; see RequestAnswer.
asio::awaitable<RequestAnswer> CreateSession(PortalConnection& conn, base::Context life, base::Duration callLimit);
// The keyboard; on version 2 or more kept until revoked, with token (if any) to restore it.
asio::awaitable<RequestAnswer> SelectDevices(PortalConnection& conn, base::Context life, const std::string& session,
                                             std::uint32_t version, const std::string& token,
                                             base::Duration callLimit);
asio::awaitable<RequestAnswer> StartSession(PortalConnection& conn, base::Context life, const std::string& session,
                                            base::Duration callLimit);

// A Linux input event code (42 left Shift, 29 left Ctrl, 47 V, 28 Enter) going down or up.
struct KeyEvent {
  std::int32_t code;
  bool down;
};

// Sends every event in order (NotifyKeyboardKeycode), each call bounded by callLimit inside
// ctx, and stops at the first failure. A key whose press was sent, or whose press or release
// call failed or ran out of time (the compositor may still act on it), counts as held: after
// a failure every held key is released in reverse order, best effort, each call within what
// is left of releaseBudget (a root of its own: ctx may be what ended). The error is the first
// failure's with what became of the held keys: "NotifyKeyboardKeycode: context deadline
// exceeded; keys released: 47 29 42", or "; keys not released: 29". After a failure,
// *mayHaveReached (when given) tells whether any key may have reached the window: false only
// when the portal refused the very first event with an error reply.
asio::awaitable<base::Error> SendKeyEvents(PortalConnection& conn, base::Context ctx, const std::string& session,
                                           const std::vector<KeyEvent>& events, base::Duration callLimit,
                                           base::Duration releaseBudget, bool* mayHaveReached = nullptr);

// Session.Close, sent in the background (bounded by callLimit); the bus is closed after it.
void ClosePortalSession(std::shared_ptr<PortalConnection> conn, const std::string& session, base::Duration callLimit);

}  // namespace desktop
