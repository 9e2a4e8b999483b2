/*
 * Talks to the desktop portal's RemoteDesktop interface over the session bus: it opens a
 * connection, gets a keyboard session granted and sends key events through it. A portal request is
 * answered twice, first by the method reply and later by a Response signal, so a table of waiters
 * keyed by request path joins the signal to the coroutine that sent the call. Creating the session
 * comes first, because selecting devices, starting, sending keys and closing all need the handle
 * it returns. Failures come back as values with a reason text, and the caller decides what to do
 * next.
 */
#include "shared/desktop/portal_requests.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace desktop {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kPersistUntilRevoked = 2;

dbus::Method remoteDesktop(std::string member) { return {kPortalName, kPortalPath, kRemoteDesktop, std::move(member)}; }

}  // namespace

// An entry is taken when both its name and its type match, and anything else is skipped, so newer
// portals may add entries freely. Fields with no matching entry keep the value they had in out.
// The same reader serves Response results and the property dictionary.
bool ReadPortalResults(dbus::Message& m, PortalResults& out) {
  using EntryRead = dbus::Message::EntryRead;
  return m.ReadDict([&](std::string_view name, std::string_view sig) {
    std::string* text = nullptr;
    std::uint32_t* number = nullptr;
    if (name == "session_handle" && (sig == "s" || sig == "o")) text = &out.sessionHandle;
    if (name == "restore_token" && sig == "s") text = &out.restoreToken;
    if (name == "devices" && sig == "u") number = &out.devices;
    if (name == "version" && sig == "u") number = &out.version;
    if (name == "AvailableDeviceTypes" && sig == "u") number = &out.availableDevices;
    if (text != nullptr) {
      // sig[0] is 's' or 'o' here, so a session handle is read with the type it was sent as, plain
      // string or object path.
      std::optional<std::string> value = m.ReadStringVariant(sig[0]);
      if (!value) return EntryRead::bad;
      *text = std::move(*value);
      return EntryRead::read;
    }
    if (number != nullptr) {
      std::optional<std::uint32_t> value = m.ReadUint32Variant();
      if (!value) return EntryRead::bad;
      *number = *value;
      return EntryRead::read;
    }
    return EntryRead::skip;
  });
}

using connResult = base::Result<std::shared_ptr<PortalConnection>>;

// Both subscriptions are made before the caller gets the connection, so no request can go out
// while its Response would go unheard. Waiting for the bus is bounded by life and by callLimit
// together. When a later step fails, the connection is closed and the result holds a null pointer
// with the error.
asio::awaitable<connResult> PortalConnection::Open(base::Context life,
                                                                                       base::Duration callLimit,
                                                                                       ClosedFn onClosed) {
  auto [bus, err] = dbus::Bus::Open(dbus::BusKind::session);
  if (err) co_return connResult{nullptr, err};
  auto conn = std::shared_ptr<PortalConnection>(new PortalConnection(bus, std::move(onClosed)));
  // The handlers must not outlive the object: the bus may deliver a signal after it is gone.
  std::weak_ptr<PortalConnection> weak = conn;
  // Only the portal's own signals count: any program on the bus can send one that looks alike.
  base::Error subErr = bus->Subscribe(
      {.sender = kPortalName, .interface = "org.freedesktop.portal.Request", .member = "Response"},
      [weak](dbus::Message& m) {
        if (auto self = weak.lock()) self->onResponse(m);
      });
  if (!subErr) {
    subErr = bus->Subscribe({.sender = kPortalName, .interface = "org.freedesktop.portal.Session", .member = "Closed"},
                            [weak](dbus::Message& m) {
                              if (auto self = weak.lock()) self->onClosed(m);
                            });
  }
  if (subErr) {
    conn->Close();
    co_return connResult{nullptr, subErr};
  }
  if (base::Error readyErr = co_await bus->WaitReady(life.WithTimeout(callLimit))) {
    conn->Close();
    co_return connResult{nullptr, base::Error::Make("the session bus did not answer: " + readyErr.Text())};
  }
  co_return connResult{conn, {}};
}

PortalConnection::~PortalConnection() { bus_->Close(); }

void PortalConnection::Close() {
  // Dropped first, so that a Closed signal handled after this point no longer reaches the owner.
  onClosed_ = nullptr;
  bus_->Close();
}

void PortalConnection::onResponse(dbus::Message& m) {
  auto it = waiters_.find(m.Path());
  if (it == waiters_.end()) return;
  // A copy of the pointer keeps the waiter alive even if its table entry is erased while the
  // answer is being stored.
  std::shared_ptr<waiter> w = it->second;
  if (std::optional<std::uint32_t> code = m.ReadUint32()) {
    w->code = *code;
    ReadPortalResults(m, w->results);
  }
  // Set before firing: the same event also fires when the context ends or the bus is lost, and
  // this flag is how Request tells an answer from those.
  w->answered = true;
  w->done.Fire();
}

void PortalConnection::onClosed(dbus::Message& m) {
  if (onClosed_) {
    // Closing this connection clears onClosed_, which would destroy the function while it is still
    // running; the copy keeps it whole until it returns.
    ClosedFn closed = onClosed_;  // it may close this connection
    closed(m.Path());
  }
}

// Sends one portal request and waits for its Response signal. The path is worked out beforehand:
// with the unique name ":1.42" and the first token it is
// /org/freedesktop/portal/desktop/request/1_42/ferrypad1. The early failure returns fill in why
// and leave end at its initial value.
asio::awaitable<RequestAnswer> PortalConnection::Request(base::Context life, const char* method, RequestArgs append,
                                                         base::Duration callLimit) {
  RequestAnswer answer;
  const std::string handleToken = "ferrypad" + std::to_string(++tokenCounter_);
  // Where the portal puts the request object: our unique name without ':' and '.' as '_'.
  std::string sender = bus_->UniqueName();
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + handleToken;
  auto w = std::make_shared<waiter>();
  // Registered before the call goes out, because the Response may arrive before the method reply
  // has been handled.
  waiters_[path] = w;
  // Keeps this object (and so its waiters) alive across the waits below.
  std::shared_ptr<PortalConnection> self = shared_from_this();

  auto [msg, err] = bus_->NewCall(remoteDesktop(method));
  if (!err) err = append(msg, handleToken);
  if (err) {
    waiters_.erase(path);
    answer.why = err.Text();
    co_return answer;
  }
  // callLimit covers just the method reply. The wait for the Response further down has no time
  // limit of its own, since the user may be looking at a dialog; life has to bound it.
  dbus::Reply reply = co_await bus_->Call(life, std::move(msg), callLimit);
  if (reply.err) {
    waiters_.erase(path);
    answer.why = std::string(method) + ": " + reply.err.Text();
    co_return answer;
  }
  // An older portal may put the request elsewhere than asked: follow its word.
  std::optional<std::string> returned = reply.msg.ReadString('o');
  if (returned && path != *returned) {
    waiters_.erase(path);
    waiters_[*returned] = w;
  }
  {
    // Either event wakes the wait without an answer. The enclosing braces end both subscriptions
    // as soon as the wait is over.
    base::Context::Subscription ended = life.OnDone([w] { w->done.Fire(); });
    base::Context::Subscription lost = bus_->Lost().OnDone([w] { w->done.Fire(); });
    co_await w->done.Wait();
  }
  // Erased by waiter and not by path, since the entry may sit under the path the portal returned.
  std::erase_if(waiters_, [&](const auto& entry) { return entry.second == w; });
  if (!w->answered) {
    answer.why = std::string(method) + ": " + (bus_->Broken() ? bus_->BrokenWhy() : std::string("no answer"));
    co_return answer;
  }
  // Code 1 is the user's refusal and is kept apart from failures, with no reason text. Another
  // nonzero code becomes a reason, for example "Start was ended by the portal (response 2)".
  if (w->code == 1) {
    answer.end = RequestEnd::refused;
    co_return answer;
  }
  if (w->code != 0) {
    answer.why = std::string(method) + " was ended by the portal (response " + std::to_string(w->code) + ")";
    co_return answer;
  }
  answer.end = RequestEnd::granted;
  answer.results = std::move(w->results);
  co_return answer;
}

asio::awaitable<base::Result<PortalResults>> GetPortalProperties(PortalConnection& conn, base::Context ctx,
                                                                 base::Duration callLimit) {
  const dbus::Method getAll{kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll"};
  const dbus::Bus::Appender interfaceName = [](dbus::Message& m) { return m.Append("GetAll", "s", kRemoteDesktop); };
  dbus::Reply props = co_await conn.Bus().Call(ctx, getAll, interfaceName, callLimit);
  PortalResults info;
  // A version of 0 counts as a missing interface even when the call itself succeeded; the error
  // text then has no bus error appended.
  if (props.err || !ReadPortalResults(props.msg, info) || info.version == 0) {
    co_return base::Result<PortalResults>{info, base::Error::Make("会话总线上没有 " + std::string(kRemoteDesktop) +
                                       (props.err ? ": " + props.err.Text() : std::string()))};
  }
  co_return base::Result<PortalResults>{info, {}};
}

asio::awaitable<RequestAnswer> CreateSession(PortalConnection& conn, base::Context life, base::Duration callLimit) {
  const PortalConnection::RequestArgs args = [](dbus::Message& m, const std::string& handle) {
    return m.Append("CreateSession", "a{sv}", 2, "handle_token", "s", handle.c_str(), "session_handle_token", "s",
                    handle.c_str());
  };
  RequestAnswer answer = co_await conn.Request(life, "CreateSession", args, callLimit);
  // A grant without a handle is turned into a failure, as the later calls have no session to name.
  if (answer.end == RequestEnd::granted && answer.results.sessionHandle.empty()) {
    answer.end = RequestEnd::unavailable;
    answer.why = "CreateSession returned no session";
  }
  co_return answer;
}

// The number before the dictionary entries must equal the entries that follow: 2 for version 1, 3
// from version 2 on, 4 when a token is brought back. A token passed with version 1 is left out.
// The lambda refers to the arguments, so session and token must stay alive until this coroutine
// ends.
asio::awaitable<RequestAnswer> SelectDevices(PortalConnection& conn, base::Context life, const std::string& session,
                                             std::uint32_t version, const std::string& token,
                                             base::Duration callLimit) {
  const PortalConnection::RequestArgs args = [&](dbus::Message& m, const std::string& handle) {
    const char* name = "SelectDevices";
    if (version >= 2 && !token.empty()) {
      return m.Append(name, "oa{sv}", session.c_str(), 4, "handle_token", "s", handle.c_str(), "types", "u",
                      kPortalKeyboard, "persist_mode", "u", kPersistUntilRevoked, "restore_token", "s", token.c_str());
    }
    if (version >= 2) {
      return m.Append(name, "oa{sv}", session.c_str(), 3, "handle_token", "s", handle.c_str(), "types", "u",
                      kPortalKeyboard, "persist_mode", "u", kPersistUntilRevoked);
    }
    return m.Append(name, "oa{sv}", session.c_str(), 2, "handle_token", "s", handle.c_str(), "types", "u",
                    kPortalKeyboard);
  };
  co_return co_await conn.Request(life, "SelectDevices", args, callLimit);
}

asio::awaitable<RequestAnswer> StartSession(PortalConnection& conn, base::Context life, const std::string& session,
                                            base::Duration callLimit) {
  const PortalConnection::RequestArgs args = [&](dbus::Message& m, const std::string& handle) {
    return m.Append("Start", "osa{sv}", session.c_str(), "", 1, "handle_token", "s", handle.c_str());
  };
  co_return co_await conn.Request(life, "Start", args, callLimit);
}

namespace {

// refused (when given) is set when the portal answered with an error: it did not act on the key.
asio::awaitable<base::Error> notifyKey(PortalConnection& conn, const base::Context& ctx, const std::string& session,
                                       KeyEvent key, base::Duration callLimit, bool* refused = nullptr) {
  const dbus::Method notify = remoteDesktop("NotifyKeyboardKeycode");
  const std::uint32_t state = key.down ? 1 : 0;
  const dbus::Bus::Appender event = [&](dbus::Message& m) {
    return m.Append("NotifyKeyboardKeycode", "oa{sv}iu", session.c_str(), 0, key.code, state);
  };
  dbus::Reply reply = co_await conn.Bus().Call(ctx, notify, event, callLimit);
  if (reply.err) {
    // An error name means the portal itself replied. Without one, as after a timeout, the key may
    // still have been pressed.
    if (refused != nullptr) *refused = !reply.errorName.empty();
    co_return base::Errorf("NotifyKeyboardKeycode: %w", reply.err);
  }
  co_return base::Error();
}

}  // namespace

// Sends the events in order and stops at the first failure, then releases what may be down. For
// 42, 29, 47 pressed in turn with 29 refused, held is 42 29, the releases go out as 29 then 42,
// and the error ends in "keys released: 29 42".
asio::awaitable<base::Error> SendKeyEvents(PortalConnection& conn, base::Context ctx, const std::string& session,
                                           const std::vector<KeyEvent>& events, base::Duration callLimit,
                                           base::Duration releaseBudget, bool* mayHaveReached) {
  std::vector<std::int32_t> held;  // in the order they went down
  base::Error failure;
  bool refused = false;
  std::size_t sent = 0;
  for (const KeyEvent& key : events) {
    // Noted before the call, because a press that fails or times out may still have taken effect.
    // A repeated press is noted once.
    if (key.down && std::find(held.begin(), held.end(), key.code) == held.end()) held.push_back(key.code);
    failure = co_await notifyKey(conn, ctx, session, key, callLimit, &refused);
    if (failure) break;
    ++sent;
    // Reached after a successful release only, so a key whose release failed stays in held and is
    // released again below.
    if (!key.down) std::erase(held, key.code);
  }
  // False on full success, and when the very first event was refused by the portal. A first event
  // that timed out gives true, as does a refusal after one key went through.
  if (mayHaveReached != nullptr) *mayHaveReached = failure && (sent > 0 || !refused);
  if (!failure || held.empty()) co_return failure;
  const auto codes = [](auto begin, auto end) {
    std::string text;
    for (auto it = begin; it != end; ++it) {
      if (!text.empty()) text.push_back(' ');
      text += std::to_string(*it);
    }
    return text;
  };
  // Never leave a key down: the next key would be read with it (Ctrl+Shift+Enter).
  base::Context budget = base::Context::Background().WithTimeout(releaseBudget);
  std::vector<std::int32_t> stuck;
  // The budget does not descend from ctx, so the releases still go out when ctx has ended. It
  // bounds them all together while callLimit bounds each, and one failed release does not stop the
  // rest.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    const KeyEvent release{*it, false};
    if (co_await notifyKey(conn, budget, session, release, callLimit)) stuck.push_back(*it);
  }
  budget.Cancel();
  if (stuck.empty()) co_return base::Errorf("%w; keys released: %s", failure, codes(held.rbegin(), held.rend()));
  co_return base::Errorf("%w; keys not released: %s", failure, codes(stuck.begin(), stuck.end()));
}

// Returns at once and lets the Close call finish in the background. Without a usable bus or a
// session name, just the connection is closed.
void ClosePortalSession(std::shared_ptr<PortalConnection> conn, const std::string& session, base::Duration callLimit) {
  if (!conn || conn->Broken() || session.empty()) {
    if (conn) conn->Close();
    return;
  }
  auto [msg, err] = conn->Bus().NewCall({kPortalName, session, "org.freedesktop.portal.Session", "Close"});
  if (err) {
    conn->Close();
    return;
  }
  // The lambda captures nothing and takes all it needs as parameters, which live in the
  // coroutine's frame; captures would be gone once the temporary lambda is destroyed.
  base::Spawn([](std::shared_ptr<PortalConnection> conn, dbus::Message msg,
                 base::Duration limit) -> asio::awaitable<void> {
    // The reply is ignored, since the connection is closed next whether or not the portal agreed.
    co_await conn->Bus().Call(base::Context::Background(), std::move(msg), limit);
    conn->Close();
  }(std::move(conn), std::move(msg), callLimit));
}

}  // namespace desktop
