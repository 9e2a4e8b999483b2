/*
 * Presses Ctrl+Shift+V or Enter for a delivery through the RemoteDesktop portal on the D-Bus
 * session bus. One process-wide object holds a single session: opening it runs GetAll,
 * CreateSession, SelectDevices and Start in that order, then a wake-up key, and key presses wait
 * for that to finish. Each portal request gets its answer from a later signal, matched to the
 * waiting coroutine by object path. A generation number lets a suspended attempt notice that it
 * was replaced. The restore token is kept on disk between runs, and a separate blocking probe
 * reads the portal's properties without opening a session.
 */
#include "clients/receiver-cli/portal_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/base/task.h"
#include "shared/dbus/bus.h"

namespace agent {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t kKeyboard = 1;      // device type bit
constexpr std::uint32_t kPersistUntilRevoked = 2;

// Linux input event codes: 42 left Shift, 29 left Ctrl, 47 V, 28 Enter; 1 press, 0 release.
struct keyEvent {
  std::int32_t code;
  std::uint32_t state;
};
// Modifiers go down before V and come up after it, in reverse order, so V arrives with both held
// and the full sequence leaves nothing pressed.
const std::vector<keyEvent> kPasteKeys = {{42, 1}, {29, 1}, {47, 1}, {47, 0}, {29, 0}, {42, 0}};
const std::vector<keyEvent> kEnterKeys = {{28, 1}, {28, 0}};
// Sent once on every new session: headless mutter drops a new session's first key.
const std::vector<keyEvent> kWakeKeys = {{42, 1}, {42, 0}};

// The a{sv} entries the portal's answers carry that we read.
struct portalResults {
  std::string sessionHandle;
  std::string restoreToken;
  std::uint32_t devices = 0;
  std::uint32_t version = 0;
  std::uint32_t availableDevices = 0;
};

// Reads an a{sv} at the message's current position; false on a malformed message.
bool readResults(dbus::Message& m, portalResults& out) {
  using entryRead = dbus::Message::entryRead;
  // A known name is taken only when its signature fits too; everything else is skipped, so new
  // portal entries do no harm. The handle is accepted as string or object path, and sig[0] passes
  // on whichever it was.
  return m.ReadDict([&](std::string_view name, std::string_view sig) {
    std::string* text = nullptr;
    std::uint32_t* number = nullptr;
    if (name == "session_handle" && (sig == "s" || sig == "o")) text = &out.sessionHandle;
    if (name == "restore_token" && sig == "s") text = &out.restoreToken;
    if (name == "devices" && sig == "u") number = &out.devices;
    if (name == "version" && sig == "u") number = &out.version;
    if (name == "AvailableDeviceTypes" && sig == "u") number = &out.availableDevices;
    if (text != nullptr) {
      std::optional<std::string> value = m.ReadStringVariant(sig[0]);
      if (!value) return entryRead::bad;
      *text = std::move(*value);
      return entryRead::read;
    }
    if (number != nullptr) {
      std::optional<std::uint32_t> value = m.ReadUint32Variant();
      if (!value) return entryRead::bad;
      *number = *value;
      return entryRead::read;
    }
    return entryRead::skip;
  });
}

// The restore token file: read, replaced atomically with mode 0600, removed.
std::string readToken(const std::string& path) {
  // Every failure gives an empty string, the same as having no token, and the portal is then
  // simply asked without one. O_NOFOLLOW refuses a symlink as the last path component, and reading
  // stops once 4096 bytes or more are held.
  if (path.empty()) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return std::string(base::TrimSpace(text));
}

// Creates dir and the missing directories above it, each 0700.
base::Error makeDirs(const std::string& dir) {
  // The search starts at 1 to step over the leading slash. For "/a/b" it finds 2 and makes "/a",
  // then finds npos and makes "/a/b". EEXIST is fine, and an empty dir creates nothing.
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string partial = dir.substr(0, end);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::Make("cannot create " + partial + ": " + base::OSErrorText(errno));
    }
    if (end == std::string::npos) return {};
  }
}

base::Error writeToken(const std::string& path, const std::string& token) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (base::Error err = makeDirs(dir)) return err;
  // The temporary file sits beside the target so that rename stays on one filesystem and swaps the
  // content in one step. A leftover from an earlier run is unlinked first, since O_EXCL would fail
  // on it.
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::Make("cannot write " + tmp + ": " + base::OSErrorText(errno));
  const std::string text = token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which can overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Error::Make("cannot write " + path + ": " + base::OSErrorText(e));
  }
  return {};
}

// How an attempt to open a session ended.
enum class openEnd { granted, refused, unavailable };

// The process's portal session and the path's state.
class portalKeys {
 public:
  // Moves from idle to opening and then to ready or off. A session closed by the desktop goes from
  // ready back to idle and is reopened at once; off is left only through Reset.
  enum class state { idle, opening, ready, off };

  // Never deleted, so the bus callbacks that capture this stay valid.
  static portalKeys& Get() {
    static portalKeys* keys = new portalKeys();  // lives as long as the process
    return *keys;
  }

  // Does nothing unless idle. The state changes before the coroutine is spawned, so a second call
  // cannot launch a second attempt, and each attempt gets its own event and generation number.
  void Start(base::Context life) {
    if (state_ != state::idle) return;
    life_ = life;
    state_ = state::opening;
    opened_ = std::make_shared<base::Event>();
    base::Spawn(open(opened_, ++generation_));
  }

  asio::awaitable<bool> Press(base::Context ctx, std::int64_t deliveryID, bool paste, base::Duration runLimit) {
    const char* what = paste ? "ctrl+shift+v" : "enter";
    // Started with the background context rather than ctx, because the session is to outlive this
    // one delivery.
    if (state_ == state::idle) Start(base::Context::Background());
    if (state_ == state::opening) {
      // Held locally because a restart puts a new event in opened_ while this coroutine is
      // suspended. The wait also ends after runLimit, so state_ is read again below; if it is
      // still opening, the press fails as consent pending.
      std::shared_ptr<base::Event> opened = opened_;
      base::Context wait = ctx.WithTimeout(runLimit);
      base::Context::Subscription sub = wait.OnDone([opened] { opened->Fire(); });
      co_await opened->Wait();
      wait.Cancel();
    }
    // No log line per key press here: open reports a refusal or failure once, when the attempt
    // ends.
    if (state_ == state::off) co_return false;
    if (state_ != state::ready) {
      base::Logf("[agent] paste: portal %s failed delivery_id=%d err=%s", what, deliveryID,
                 "the portal session is not open yet (consent pending)");
      co_return false;
    }
    base::Error err = co_await sendKeys(ctx, paste ? kPasteKeys : kEnterKeys, runLimit);
    if (err) {
      base::Logf("[agent] paste: portal %s failed delivery_id=%d err=%v", what, deliveryID, err);
      co_return false;
    }
    base::Logf("[agent] paste: portal %s ok delivery_id=%d", what, deliveryID);
    co_return true;
  }

  // The generation is bumped first, so an attempt suspended in a call finds its number outdated
  // when it resumes and gives up. Firing the event wakes presses that were waiting for that
  // attempt.
  void Reset() {
    ++generation_;
    closeSession();
    if (conn_) conn_->Close();
    conn_.reset();
    if (opened_) opened_->Fire();
    state_ = state::idle;
  }

 private:
  portalKeys() = default;

  // Opens a session; the end is logged. gen tells a superseded attempt that it is one.
  asio::awaitable<void> open(std::shared_ptr<base::Event> opened, std::uint64_t gen) {
    std::string why;
    openEnd end = co_await openSession(gen, why);
    // It must leave state_, conn_ and session_ alone, as they no longer belong to it; it only
    // releases those waiting on its own event.
    if (gen != generation_) {  // superseded by a newer attempt
      opened->Fire();
      co_return;
    }
    if (life_.IsDone()) {  // the agent is stopping: nothing to say
      closeSession();
      state_ = state::off;
      opened->Fire();
      co_return;
    }
    switch (end) {
      case openEnd::granted:
        state_ = state::ready;
        break;
      case openEnd::refused:
        base::Logf("[agent] portal: 用户拒绝了键盘控制授权，本次运行不再询问，改用其他按键工具");
        state_ = state::off;
        break;
      case openEnd::unavailable:
        base::Logf("[agent] portal: 无法使用 RemoteDesktop 门户（%s），本次运行改用其他按键工具", why);
        state_ = state::off;
        break;
    }
    // Once off, no key goes through the portal, so the connection is not kept.
    if (state_ == state::off) {
      if (conn_) conn_->Close();
      conn_.reset();
    }
    opened->Fire();
  }

  asio::awaitable<openEnd> openSession(std::uint64_t gen, std::string& why) {
    const base::Duration callLimit = kKeyToolRunLimit;
    // A live connection is reused, for example when reopening after the desktop closed the
    // session; its two subscriptions are already in place then.
    if (!conn_ || conn_->Broken()) {
      auto [opened, err] = dbus::Bus::Open(dbus::BusKind::session);
      if (err) {
        why = err.Text();
        co_return openEnd::unavailable;
      }
      conn_ = opened;
      // Subscribed before the first request is made, so that no Response can arrive unheard.
      base::Error subErr = opened->Subscribe({.interface = "org.freedesktop.portal.Request", .member = "Response"},
                                             [this](dbus::Message& m) { onResponse(m); });
      if (!subErr) {
        subErr = opened->Subscribe({.interface = "org.freedesktop.portal.Session", .member = "Closed"},
                                   [this](dbus::Message& m) { onClosed(m.Path()); });
      }
      if (subErr) {
        why = subErr.Text();
        co_return openEnd::unavailable;
      }
      if (base::Error readyErr = co_await opened->WaitReady(life_.WithTimeout(callLimit))) {
        why = "the session bus did not answer: " + readyErr.Text();
        co_return openEnd::unavailable;
      }
      // Reset may have run during the wait. The same check follows the later awaits, before shared
      // members are written or success is reported.
      if (gen != generation_) co_return openEnd::unavailable;
    }
    // A share of its own keeps the bus object alive across the awaits below even if Reset drops
    // conn_.
    std::shared_ptr<dbus::Bus> conn = conn_;

    // The portal's version and devices.
    const dbus::Method getAll{kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll"};
    const dbus::Bus::appender interfaceName = [](dbus::Message& m) { return m.Append("GetAll", "s", kRemoteDesktop); };
    dbus::Reply props = co_await conn->Call(life_, getAll, interfaceName, callLimit);
    if (gen != generation_) co_return openEnd::unavailable;
    portalResults info;
    if (props.err || !readResults(props.msg, info) || info.version == 0) {
      why = "会话总线上没有 " + std::string(kRemoteDesktop) +
            (props.err ? ": " + props.err.Text() : std::string());
      co_return openEnd::unavailable;
    }
    if ((info.availableDevices & kKeyboard) == 0) {
      why = "门户不提供键盘";
      co_return openEnd::unavailable;
    }
    // Stored before the requests because request reads it to decide which SelectDevices options to
    // send.
    version_ = info.version;

    // CreateSession.
    portalResults created;
    openEnd end = co_await request(conn, gen, "CreateSession", {}, created, why);
    if (end != openEnd::granted) co_return end;
    if (created.sessionHandle.empty()) {
      why = "CreateSession returned no session";
      co_return openEnd::unavailable;
    }
    if (gen != generation_) co_return openEnd::unavailable;
    // Set before SelectDevices and Start, which both name the session in their arguments.
    session_ = created.sessionHandle;

    // SelectDevices: the keyboard, kept for good when the portal can.
    const std::string tokenPath = portalTokenPath();
    const std::string token = version_ >= 2 ? readToken(tokenPath) : std::string();
    portalResults selected;
    end = co_await request(conn, gen, "SelectDevices", token, selected, why);
    if (end != openEnd::granted) co_return end;

    // Start: this is where the desktop asks the user, unless the token spares it.
    portalResults started;
    end = co_await request(conn, gen, "Start", {}, started, why);
    if (end != openEnd::granted) co_return end;
    if (gen != generation_) co_return openEnd::unavailable;
    // Zero means the answer did not list devices and is let through. Otherwise the keyboard bit
    // must be set: 3 & 1 is 1 and passes, 2 & 1 is 0 and fails.
    if (started.devices != 0 && (started.devices & kKeyboard) == 0) {
      why = "门户不提供键盘";
      co_return openEnd::unavailable;
    }
    // A new token replaces the old one. If none came back though one was sent, the file is removed
    // so the next run does not offer a used token. A failed save is only logged, since the session
    // itself works.
    if (version_ >= 2 && !tokenPath.empty()) {
      base::Error saveErr;
      if (!started.restoreToken.empty()) {
        saveErr = writeToken(tokenPath, started.restoreToken);
      } else if (!token.empty()) {
        ::unlink(tokenPath.c_str());  // spent: a token serves once
      }
      if (saveErr) base::Logf("[agent] portal: 无法保存授权令牌: %v", saveErr);
    }
    // Sent while the state is still opening, so no real key press can get in ahead of it. sendKeys
    // needs only conn_ and session_, not the ready state.
    if (base::Error wakeErr = co_await sendKeys(life_, kWakeKeys, callLimit)) {
      why = wakeErr.Text();
      co_return openEnd::unavailable;
    }
    if (gen != generation_) co_return openEnd::unavailable;
    base::Logf("[agent] portal: 已通过 RemoteDesktop 门户取得键盘 version=%d restore_token=%s", version_,
               version_ < 2 ? "unsupported" : (started.restoreToken.empty() ? "none" : "saved"));
    co_return openEnd::granted;
  }

  // One portal request: the call, then its Response signal (which may wait for the user).
  asio::awaitable<openEnd> request(std::shared_ptr<dbus::Bus> conn, std::uint64_t gen, const char* method,
                                   const std::string& token, portalResults& results, std::string& why) {
    // The portal builds the request's object path from the caller's bus name and this token, so
    // the path can be worked out beforehand. A sender of ":1.42" becomes "1_42", giving
    // ".../request/1_42/" plus the token. The counter keeps each path distinct.
    const std::string handleToken = "ferrypad" + std::to_string(++tokenCounter_);
    std::string sender = conn->UniqueName();
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + handleToken;
    auto waiter = std::make_shared<responseWaiter>();
    // Registered before the call, because the Response may arrive before the call's own reply has
    // been handled.
    waiters_[path] = waiter;

    auto [msg, err] = conn->NewCall({kPortalName, kPortalPath, kRemoteDesktop, method});
    const std::string_view name(method);
    if (!err) {
      // The number ahead of the option entries is the count of dictionary entries and must match
      // what follows it: adding an option means raising it. The persistence options go out only
      // from version 2 on.
      if (name == "CreateSession") {
        err = msg.Append(name, "a{sv}", 2, "handle_token", "s", handleToken.c_str(), "session_handle_token", "s",
                        handleToken.c_str());
      } else if (name == "SelectDevices" && version_ >= 2 && !token.empty()) {
        err = msg.Append(name, "oa{sv}", session_.c_str(), 4, "handle_token", "s", handleToken.c_str(), "types",
                        "u", kKeyboard, "persist_mode", "u", kPersistUntilRevoked, "restore_token", "s",
                        token.c_str());
      } else if (name == "SelectDevices" && version_ >= 2) {
        err = msg.Append(name, "oa{sv}", session_.c_str(), 3, "handle_token", "s", handleToken.c_str(), "types",
                        "u", kKeyboard, "persist_mode", "u", kPersistUntilRevoked);
      } else if (name == "SelectDevices") {
        err = msg.Append(name, "oa{sv}", session_.c_str(), 2, "handle_token", "s", handleToken.c_str(), "types",
                        "u", kKeyboard);
      } else {
        // Start also takes a parent window identifier; the empty string means there is none.
        err = msg.Append(name, "osa{sv}", session_.c_str(), "", 1, "handle_token", "s", handleToken.c_str());
      }
    }
    if (err) {
      waiters_.erase(path);
      why = err.Text();
      co_return openEnd::unavailable;
    }
    // This reply only acknowledges the request and names its object path; the outcome comes with
    // the signal.
    dbus::Reply reply = co_await conn->Call(life_, std::move(msg), kKeyToolRunLimit);
    if (reply.err) {
      waiters_.erase(path);
      why = std::string(method) + ": " + reply.err.Text();
      co_return openEnd::unavailable;
    }
    // An older portal may put the request elsewhere than asked: follow its word.
    std::optional<std::string> returned = reply.msg.ReadString('o');
    if (returned && path != *returned) {
      waiters_.erase(path);
      waiters_[*returned] = waiter;
    }
    // The answer may take as long as the user does; the agent's end or a lost bus ends the wait.
    {
      // Both callbacks fire the event without setting answered, which is how the code below tells
      // a broken-off wait from a real answer.
      base::Context::Subscription sub = life_.OnDone([waiter] { waiter->done.Fire(); });
      base::Context::Subscription lost = conn->Lost().OnDone([waiter] { waiter->done.Fire(); });
      co_await waiter->done.Wait();
    }
    // Removed by waiter rather than by path, because the entry may have been moved to the path the
    // portal returned.
    std::erase_if(waiters_, [&](const auto& entry) { return entry.second == waiter; });
    if (gen != generation_) co_return openEnd::unavailable;
    if (!waiter->answered) {
      why = std::string(method) + ": " + (conn->Broken() ? conn->BrokenWhy() : std::string("no answer"));
      co_return openEnd::unavailable;
    }
    // Response codes: 0 is success, 1 means the user cancelled, and other values mean it ended
    // some other way.
    if (waiter->code == 1) co_return openEnd::refused;
    if (waiter->code != 0) {
      why = std::string(method) + " was ended by the portal (response " + std::to_string(waiter->code) + ")";
      co_return openEnd::unavailable;
    }
    results = waiter->results;
    co_return openEnd::granted;
  }

  // Every key event of keys in order, each call bounded by limit inside ctx.
  asio::awaitable<base::Error> sendKeys(base::Context ctx, const std::vector<keyEvent>& keys, base::Duration limit) {
    std::shared_ptr<dbus::Bus> conn = conn_;
    if (!conn || session_.empty()) co_return base::Error::Make("no portal session");
    // Each call is awaited before the next, which keeps the events in order, and the first error
    // ends the sequence. The limit applies per event, so a paste with six events can take up to
    // six times limit unless ctx ends sooner.
    for (const keyEvent& key : keys) {
      const dbus::Method notify{kPortalName, kPortalPath, kRemoteDesktop, "NotifyKeyboardKeycode"};
      const dbus::Bus::appender event = [&](dbus::Message& m) {
        // The 0 is an empty options dictionary.
        return m.Append("NotifyKeyboardKeycode", "oa{sv}iu", session_.c_str(), 0, key.code, key.state);
      };
      dbus::Reply reply = co_await conn->Call(ctx, notify, event, limit);
      if (reply.err) co_return base::Error::Make("NotifyKeyboardKeycode: " + reply.err.Text());
    }
    co_return base::Error();
  }

  // Shared between request, which waits on it, and onResponse, which fills it in. The default code
  // 2 makes an answer without a readable code count as ended by the portal, not as granted.
  struct responseWaiter {
    base::Event done;
    bool answered = false;
    std::uint32_t code = 2;
    portalResults results;
  };

  // The subscription names no path, so signals that match no pending request are dropped here. The
  // code must be read before the results, as readResults carries on from the message's current
  // position.
  void onResponse(dbus::Message& m) {
    auto it = waiters_.find(m.Path());
    if (it == waiters_.end()) return;
    std::shared_ptr<responseWaiter> waiter = it->second;
    if (std::optional<std::uint32_t> code = m.ReadUint32()) {
      waiter->code = *code;
      readResults(m, waiter->results);
    }
    waiter->answered = true;
    waiter->done.Fire();
  }

  // Acts only on our own session and only when ready; during opening, the running attempt finds
  // out through its own calls. conn_ stays in place for the new attempt to reuse.
  void onClosed(const std::string& path) {
    if (path != session_ || state_ != state::ready) return;
    base::Logf("[agent] portal: 桌面关闭了 RemoteDesktop 会话，重新打开");
    session_.clear();
    state_ = state::idle;
    base::Context life = life_;
    Start(life);
  }

  // Forgets the session in every case, but sends Close only over a working connection. The message
  // is built before session_ is cleared, because it is addressed to that path. The call runs
  // detached, so the caller does not wait for it.
  void closeSession() {
    if (!conn_ || session_.empty() || conn_->Broken()) {
      session_.clear();
      return;
    }
    auto [msg, err] = conn_->NewCall({kPortalName, session_, "org.freedesktop.portal.Session", "Close"});
    session_.clear();
    if (!err) base::Spawn(closeCall(conn_, std::move(msg)));
  }

  // Static and with its own share of conn, so it needs nothing from the object. It ends by closing
  // the bus, so closeSession suits only a caller that is giving up the connection too.
  static asio::awaitable<void> closeCall(std::shared_ptr<dbus::Bus> conn, dbus::Message msg) {
    co_await conn->Call(base::Context::Background(), std::move(msg), kKeyToolRunLimit);
    conn->Close();
  }

  state state_ = state::idle;
  // Bounds the portal calls and the wait for the user; once it is done, open ends in off.
  base::Context life_ = base::Context::Background();
  std::shared_ptr<base::Event> opened_;
  // Raised by Start and by Reset; an attempt is current only while its own number equals this.
  std::uint64_t generation_ = 0;
  // Not set back by Reset, so request paths are not reused within the process.
  std::uint64_t tokenCounter_ = 0;
  std::uint32_t version_ = 0;
  std::shared_ptr<dbus::Bus> conn_;
  // Object path of the session; empty means there is none.
  std::string session_;
  // Pending requests by object path; request adds its entry and removes it on every way out.
  std::map<std::string, std::shared_ptr<responseWaiter>> waiters_;
};

}  // namespace

void startPortalKeys(base::Context life) { portalKeys::Get().Start(std::move(life)); }

asio::awaitable<bool> tryPortalPaste(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return portalKeys::Get().Press(std::move(ctx), deliveryID, true, runLimit);
}

asio::awaitable<bool> tryPortalEnter(base::Context ctx, std::int64_t deliveryID, base::Duration runLimit) {
  return portalKeys::Get().Press(std::move(ctx), deliveryID, false, runLimit);
}

void resetPortalKeysForTesting() { portalKeys::Get().Reset(); }

// A relative XDG_STATE_HOME is ignored in favour of HOME: with HOME=/home/u the file lies under
// /home/u/.local/state. Without either, the result is empty, which turns off both reading and
// saving the token.
std::string portalTokenPath() {
  std::string state = base::Setting("XDG_STATE_HOME");
  if (state.empty() || state[0] != '/') {
    const std::string home = base::Setting("HOME");
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + "/ferrypad/portal-restore-token";
}

// Only reads properties, so the user is not asked for consent and the shared session is untouched.
// Either err is set or found is true; version and keyboard are filled in only in the latter case.
portalProbe probeRemoteDesktopPortal(int timeoutMs) {
  portalProbe probe;
  dbus::Reply reply = dbus::CallBlocking(
      dbus::BusKind::session, {kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll"},
      [](dbus::Message& m) { return m.Append("GetAll", "s", kRemoteDesktop); }, std::chrono::milliseconds(timeoutMs));
  portalResults info;
  if (reply.err) {
    probe.err = reply.err.Text();
  } else if (!readResults(reply.msg, info) || info.version == 0) {
    probe.err = std::string("no ") + kRemoteDesktop + " interface";
  } else {
    probe.found = true;
    probe.version = info.version;
    probe.keyboard = (info.availableDevices & kKeyboard) != 0;
  }
  return probe;
}

}  // namespace agent
