/*
 * Presses paste chords and Enter through one RemoteDesktop portal session that is opened in the
 * background and then reused. Start moves the state from idle to opening and spawns open, which
 * runs openSession and settles the state as ready or off before it wakes the waiting presses. A
 * press starts an opening if none was made, waits for it within its limit, and sends keys only
 * when the state is ready. The generation number is compared after the awaits of an opening, so
 * that an outdated one does not change the shared connection and session.
 */
#include "shared/desktop/portal_keys.h"

#include <utility>
#include <vector>

#include "shared/base/log.h"
#include "shared/dbus/bus.h"

namespace desktop {

namespace {

// Linux input event codes: 42 left Shift, 29 left Ctrl, 47 V, 110 Insert, 28 Enter. The same
// presses as ydotool's (keys.cc).
const std::vector<KeyEvent> kCtrlShiftVKeys = {{42, true}, {29, true}, {47, true}, {47, false}, {29, false}, {42, false}};
// Modifiers go down first and come up last, so V is pressed and released while Ctrl is held.
const std::vector<KeyEvent> kCtrlVKeys = {{29, true}, {47, true}, {47, false}, {29, false}};
const std::vector<KeyEvent> kShiftInsertKeys = {{42, true}, {110, true}, {110, false}, {42, false}};
const std::vector<KeyEvent> kEnterKeys = {{28, true}, {28, false}};

// Returns a reference to a namespace constant, so press() can hold it across its co_await.
const std::vector<KeyEvent>& chordKeys(PasteChord chord) {
  switch (chord) {
    case PasteChord::ctrlShiftV: return kCtrlShiftVKeys;
    case PasteChord::ctrlV: return kCtrlVKeys;
    case PasteChord::shiftInsert: return kShiftInsertKeys;
  }
  return kCtrlShiftVKeys;
}
// Sent once on every new session: headless mutter drops a new session's first key.
const std::vector<KeyEvent> kWakeKeys = {{42, true}, {42, false}};

}  // namespace

// The constructor is private, which rules out make_shared; shared ownership is needed because
// Start calls shared_from_this().
std::shared_ptr<PortalKeys> PortalKeys::Make() { return std::shared_ptr<PortalKeys>(new PortalKeys()); }

PortalKeys::~PortalKeys() { dropConnection(); }

void PortalKeys::Start(base::Context life) {
  // Leaves idle once and for all: no code here sets the state back, so a later Start does nothing,
  // even after a failed opening.
  if (state_ != state::idle) return;
  life_ = std::move(life);
  state_ = state::opening;
  // State and event are set before the spawn, so a press that comes during the opening finds
  // something to wait on.
  opened_ = std::make_shared<base::Event>();
  base::Spawn(open(shared_from_this(), opened_, ++generation_));
}

asio::awaitable<bool> PortalKeys::Paste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return press(std::move(ctx), deliveryID, step{}, runLimit);
}

asio::awaitable<bool> PortalKeys::Paste(base::Context ctx, std::int64_t deliveryID, PasteChord chord,
                                        base::Duration runLimit) {
  return press(std::move(ctx), deliveryID, step{false, chord}, runLimit);
}

asio::awaitable<bool> PortalKeys::Enter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return press(std::move(ctx), deliveryID, step{true}, runLimit);
}

asio::awaitable<bool> PortalKeys::press(base::Context ctx, std::int64_t deliveryID, step which,
                                        base::Duration runLimit) {
  const std::string what(which.enter ? std::string_view("enter") : ChordName(which.chord));
  // Cleared before the early returns below: a press that sent nothing must not stop another tool
  // from trying.
  lastMayHaveReached_ = false;
  // Background, not ctx: the session serves later presses too and must not end with this one.
  if (state_ == state::idle) Start(base::Context::Background());
  if (state_ == state::opening) {
    std::shared_ptr<base::Event> opened = opened_;
    base::Context wait = ctx.WithTimeout(runLimit);
    // Running out of time fires the same event as the end of the opening. Waking therefore does
    // not mean the session is open, and state_ is read again below.
    base::Context::Subscription sub = wait.OnDone([opened] { opened->Fire(); });
    co_await opened->Wait();
    wait.Cancel();
  }
  if (state_ == state::off) co_return false;
  if (state_ != state::ready) {
    base::Logf("[agent] paste: portal %s failed delivery_id=%d err=%s", what, deliveryID,
               "the portal session is not open yet (consent pending)");
    co_return false;
  }
  // Local copies, because onSessionClosed can empty conn_ and session_ while the keys are being
  // sent; the shared_ptr keeps the connection alive for the reference passed below.
  std::shared_ptr<PortalConnection> conn = conn_;
  const std::string session = session_;
  bool mayHaveReached = false;
  const std::vector<KeyEvent>& keys = which.enter ? kEnterKeys : chordKeys(which.chord);
  base::Error err = co_await SendKeyEvents(*conn, ctx, session, keys, runLimit, kKeyReleaseBudget, &mayHaveReached);
  // Set only for a failed press, so after a success it stays false.
  lastMayHaveReached_ = err && mayHaveReached;
  if (err) {
    base::Logf("[agent] paste: portal %s failed delivery_id=%d err=%v", what, deliveryID, err);
    co_return false;
  }
  base::Logf("[agent] paste: portal %s ok delivery_id=%d", what, deliveryID);
  co_return true;
}

void PortalKeys::dropConnection() {
  // Runs before the two members are cleared, as closing needs both. With no connection nothing is
  // closed, which makes a second call harmless.
  if (conn_) ClosePortalSession(conn_, session_, kKeyToolRunLimit);
  conn_.reset();
  session_.clear();
}

// Opens a session; the end is logged. gen tells a superseded attempt that it is one.
asio::awaitable<void> PortalKeys::open(std::shared_ptr<PortalKeys> self, std::shared_ptr<base::Event> opened,
                                      std::uint64_t gen) {
  std::string why;
  const RequestEnd end = co_await self->openSession(gen, why);
  // An outdated attempt leaves the state and the connection alone, but still wakes its waiters.
  if (gen != self->generation_) {  // superseded by a newer attempt
    opened->Fire();
    co_return;
  }
  // Tested before the result, so that a failure caused by stopping is not logged as a portal
  // problem, and a session just granted is closed instead of becoming ready.
  if (self->life_.IsDone()) {  // the agent is stopping: nothing to say
    self->dropConnection();
    self->state_ = state::off;
    opened->Fire();
    co_return;
  }
  switch (end) {
    case RequestEnd::granted:
      self->state_ = state::ready;
      break;
    case RequestEnd::refused:
      base::Logf("[agent] portal: 用户拒绝了键盘控制授权，本次运行不再询问，改用其他按键工具");
      self->state_ = state::off;
      break;
    case RequestEnd::unavailable:
      base::Logf("[agent] portal: 无法使用 RemoteDesktop 门户（%s），本次运行改用其他按键工具", why);
      self->state_ = state::off;
      break;
  }
  // A refusal can come after CreateSession has succeeded, so a half-open session is closed here
  // too.
  if (self->state_ == state::off) self->dropConnection();
  // Fired last: a woken press reads state_ at once and must find ready or off.
  opened->Fire();
}

// The steps of opening, in order: the bus, the portal's properties, CreateSession,
// SelectDevices (with a kept consent), Start (where the desktop asks), the wake keys.
asio::awaitable<RequestEnd> PortalKeys::openSession(std::uint64_t gen, std::string& why) {
  const base::Duration callLimit = kKeyToolRunLimit;
  if (!conn_ || conn_->Broken()) {
    // Named before the co_await: g++ 12 destroyed a lambda made into a std::function inside
    // the co_await expression twice (seen: the weak reference released twice, a crash).
    PortalConnection::ClosedFn onClosed = [weak = weak_from_this()](const std::string& session) {
      // The connection holds this callback and conn_ holds the connection; a strong pointer here
      // would close the circle and the destructor would never run.
      if (std::shared_ptr<PortalKeys> self = weak.lock()) self->onSessionClosed(session);
    };
    auto [opened, err] = co_await PortalConnection::Open(life_, callLimit, std::move(onClosed));
    // Not yet stored in conn_, so dropConnection could not reach this connection; it has to be
    // closed here.
    if (gen != generation_) {
      if (opened) opened->Close();
      co_return RequestEnd::unavailable;
    }
    if (err) {
      why = err.Text();
      co_return RequestEnd::unavailable;
    }
    conn_ = opened;
  }
  std::shared_ptr<PortalConnection> conn = conn_;

  auto [info, infoErr] = co_await GetPortalProperties(*conn, life_, callLimit);
  if (gen != generation_) co_return RequestEnd::unavailable;
  if (infoErr) {
    why = infoErr.Text();
    co_return RequestEnd::unavailable;
  }
  if ((info.availableDevices & kPortalKeyboard) == 0) {
    why = "门户不提供键盘";
    co_return RequestEnd::unavailable;
  }
  version_ = info.version;

  RequestAnswer created = co_await CreateSession(*conn, life_, callLimit);
  if (created.end != RequestEnd::granted || gen != generation_) {
    why = created.why;
    co_return gen != generation_ ? RequestEnd::unavailable : created.end;
  }
  // Stored before the next steps so that a failure in them lets dropConnection close the session,
  // and onSessionClosed can recognise it.
  session_ = created.results.sessionHandle;

  const PortalTokenStore tokens(version_ >= 2 ? PortalTokenPath() : std::string());
  const std::string token = tokens.Read();
  RequestAnswer selected = co_await SelectDevices(*conn, life_, session_, version_, token, callLimit);
  if (selected.end != RequestEnd::granted || gen != generation_) {
    why = selected.why;
    co_return gen != generation_ ? RequestEnd::unavailable : selected.end;
  }

  RequestAnswer started = co_await StartSession(*conn, life_, session_, callLimit);
  if (started.end != RequestEnd::granted || gen != generation_) {
    why = started.why;
    co_return gen != generation_ ? RequestEnd::unavailable : started.end;
  }
  // Zero passes; only a nonzero set of devices without the keyboard ends the opening.
  if (started.results.devices != 0 && (started.results.devices & kPortalKeyboard) == 0) {
    why = "门户不提供键盘";
    co_return RequestEnd::unavailable;
  }
  if (!started.results.restoreToken.empty()) {
    // A failed save is only logged, as the session already granted works without it.
    if (base::Error saveErr = tokens.Save(started.results.restoreToken)) {
      base::Logf("[agent] portal: 无法保存授权令牌: %v", saveErr);
    }
  } else if (!token.empty()) {
    tokens.Remove();  // spent: a token serves once
  }
  // Sent while the state is still opening, so no press can come before it. Shift alone types
  // nothing, and a failure here ends the opening although consent was given.
  if (base::Error wakeErr = co_await SendKeyEvents(*conn, life_, session_, kWakeKeys, callLimit, kKeyReleaseBudget)) {
    why = wakeErr.Text();
    co_return RequestEnd::unavailable;
  }
  if (gen != generation_) co_return RequestEnd::unavailable;
  base::Logf("[agent] portal: 已通过 RemoteDesktop 门户取得键盘 version=%d restore_token=%s", version_,
             version_ < 2 ? "unsupported" : (started.results.restoreToken.empty() ? "none" : "saved"));
  co_return RequestEnd::granted;
}

// The desktop ended the session: what it does when the user stops the sharing. Opening it
// again (with the stored token, without asking) would undo the user's decision, so the path
// is off until a restart, which asks again.
void PortalKeys::onSessionClosed(const std::string& session) {
  // Ignores other sessions, and any close before ready: until then the result of openSession
  // decides the state.
  if (session != session_ || state_ != state::ready) return;
  ++generation_;
  state_ = state::off;
  PortalTokenStore(PortalTokenPath()).Remove();
  session_.clear();  // the desktop has closed it: nothing to close
  // Moving conn_ out leaves dropConnection nothing to close later, while the local pointer keeps
  // the connection alive through Close().
  std::shared_ptr<PortalConnection> conn = std::move(conn_);
  conn->Close();
  base::Logf("[agent] portal: 桌面结束了 RemoteDesktop 会话（用户停止了共享），本次运行不再使用门户，改用其他按键工具；"
             "已删除保存的授权令牌，重启 agent 后会重新询问");
}

// Only reads properties and creates no session, so no consent dialog appears. Either found is true
// or err says why not; keyboard can be false on a portal that was found.
PortalProbe ProbeRemoteDesktopPortal(int timeoutMs) {
  PortalProbe probe;
  const dbus::Method getAll{"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                            "org.freedesktop.DBus.Properties", "GetAll"};
  dbus::Reply reply = dbus::CallBlocking(
      dbus::BusKind::session, getAll,
      [](dbus::Message& m) { return m.Append("GetAll", "s", "org.freedesktop.portal.RemoteDesktop"); },
      std::chrono::milliseconds(timeoutMs));
  PortalResults info;
  // The call's own error is tested first, so the message is read only after a reply without one. A
  // version of 0, the value left when none was read, counts as no interface.
  if (reply.err) {
    probe.err = reply.err.Text();
  } else if (!ReadPortalResults(reply.msg, info) || info.version == 0) {
    probe.err = "no org.freedesktop.portal.RemoteDesktop interface";
  } else {
    probe.found = true;
    probe.version = info.version;
    probe.keyboard = (info.availableDevices & kPortalKeyboard) != 0;
  }
  return probe;
}

}  // namespace desktop
