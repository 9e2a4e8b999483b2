#include "clients/receiver-cli/portal_keys.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/base/task.h"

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
const std::vector<keyEvent> kPasteKeys = {{42, 1}, {29, 1}, {47, 1}, {47, 0}, {29, 0}, {42, 0}};
const std::vector<keyEvent> kEnterKeys = {{28, 1}, {28, 0}};
// Sent once on every new session: headless mutter drops a new session's first key.
const std::vector<keyEvent> kWakeKeys = {{42, 1}, {42, 0}};

// The sd-bus calls we use, looked up in libsystemd at the first use of the portal, so that an
// agent that never uses it does not load the library.
struct sdbusApi {
  decltype(&sd_bus_open_user) open_user;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_is_ready) is_ready;
  decltype(&sd_bus_get_unique_name) get_unique_name;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_call) call;
  decltype(&sd_bus_call_async) call_async;
  decltype(&sd_bus_add_match_async) add_match_async;
  decltype(&sd_bus_slot_unref) slot_unref;
  decltype(&sd_bus_message_new_method_call) new_method_call;
  decltype(&sd_bus_message_append) append;
  decltype(&sd_bus_message_ref) message_ref;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_message_get_error) get_error;
  decltype(&sd_bus_message_read_basic) read_basic;
  decltype(&sd_bus_message_enter_container) enter_container;
  decltype(&sd_bus_message_exit_container) exit_container;
  decltype(&sd_bus_message_skip) skip;
  decltype(&sd_bus_message_peek_type) peek_type;
  decltype(&sd_bus_message_get_path) get_path;
  decltype(&sd_bus_error_free) error_free;
};

// The library, or the reason it could not be loaded. Loaded once; never unloaded.
const sdbusApi* loadSdbus(std::string& why) {
  static sdbusApi api;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      failure = std::string("cannot load libsystemd.so.0: ") + dlerror();
    } else {
      bool ok = true;
      auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (fn == nullptr && ok) {
          ok = false;
          failure = std::string("libsystemd.so.0 lacks ") + name;
        }
      };
      bind(api.open_user, "sd_bus_open_user");
      bind(api.get_fd, "sd_bus_get_fd");
      bind(api.get_events, "sd_bus_get_events");
      bind(api.process, "sd_bus_process");
      bind(api.is_ready, "sd_bus_is_ready");
      bind(api.get_unique_name, "sd_bus_get_unique_name");
      bind(api.flush_close_unref, "sd_bus_flush_close_unref");
      bind(api.call, "sd_bus_call");
      bind(api.call_async, "sd_bus_call_async");
      bind(api.add_match_async, "sd_bus_add_match_async");
      bind(api.slot_unref, "sd_bus_slot_unref");
      bind(api.new_method_call, "sd_bus_message_new_method_call");
      bind(api.append, "sd_bus_message_append");
      bind(api.message_ref, "sd_bus_message_ref");
      bind(api.message_unref, "sd_bus_message_unref");
      bind(api.get_error, "sd_bus_message_get_error");
      bind(api.read_basic, "sd_bus_message_read_basic");
      bind(api.enter_container, "sd_bus_message_enter_container");
      bind(api.exit_container, "sd_bus_message_exit_container");
      bind(api.skip, "sd_bus_message_skip");
      bind(api.peek_type, "sd_bus_message_peek_type");
      bind(api.get_path, "sd_bus_message_get_path");
      bind(api.error_free, "sd_bus_error_free");
      if (!ok) {
        dlclose(lib);
      }
    }
  }
  if (!failure.empty()) {
    why = failure;
    return nullptr;
  }
  return &api;
}

std::string errnoText(int negErrno) { return base::ToLower(std::strerror(-negErrno)); }

// One reference to a message, released at the end of the scope.
class messageRef {
 public:
  messageRef() = default;
  messageRef(const sdbusApi* api, sd_bus_message* m) : api_(api), m_(m) {}  // takes the reference
  messageRef(messageRef&& o) noexcept : api_(o.api_), m_(std::exchange(o.m_, nullptr)) {}
  messageRef& operator=(messageRef&& o) noexcept {
    std::swap(api_, o.api_);
    std::swap(m_, o.m_);
    return *this;
  }
  ~messageRef() {
    if (m_ != nullptr) api_->message_unref(m_);
  }
  sd_bus_message* get() const { return m_; }

 private:
  const sdbusApi* api_ = nullptr;
  sd_bus_message* m_ = nullptr;
};

// The a{sv} entries the portal's answers carry that we read.
struct portalResults {
  std::string sessionHandle;
  std::string restoreToken;
  std::uint32_t devices = 0;
  std::uint32_t version = 0;
  std::uint32_t availableDevices = 0;
};

// Reads an a{sv} at the message's current position; false on a malformed message.
bool readResults(const sdbusApi& api, sd_bus_message* m, portalResults& out) {
  if (api.enter_container(m, 'a', "{sv}") <= 0) return false;
  for (;;) {
    int r = api.enter_container(m, 'e', "sv");
    if (r < 0) return false;
    if (r == 0) break;
    const char* key = nullptr;
    if (api.read_basic(m, 's', &key) <= 0) return false;
    char type = 0;
    const char* contents = nullptr;
    if (api.peek_type(m, &type, &contents) <= 0 || contents == nullptr) return false;
    const std::string_view name(key);
    const std::string_view sig(contents);
    std::string* text = nullptr;
    std::uint32_t* number = nullptr;
    if (name == "session_handle" && (sig == "s" || sig == "o")) text = &out.sessionHandle;
    if (name == "restore_token" && sig == "s") text = &out.restoreToken;
    if (name == "devices" && sig == "u") number = &out.devices;
    if (name == "version" && sig == "u") number = &out.version;
    if (name == "AvailableDeviceTypes" && sig == "u") number = &out.availableDevices;
    if (text != nullptr || number != nullptr) {
      if (api.enter_container(m, 'v', contents) <= 0) return false;
      if (text != nullptr) {
        const char* value = nullptr;
        if (api.read_basic(m, sig[0], &value) <= 0) return false;
        *text = value;
      } else if (api.read_basic(m, 'u', number) <= 0) {
        return false;
      }
      if (api.exit_container(m) < 0) return false;
    } else if (api.skip(m, "v") < 0) {
      return false;
    }
    if (api.exit_container(m) < 0) return false;
  }
  return api.exit_container(m) >= 0;
}

// The text of a method call's error reply, or "" when the reply is not an error.
std::string replyError(const sdbusApi& api, sd_bus_message* reply) {
  const sd_bus_error* e = api.get_error(reply);
  if (e == nullptr) return {};
  std::string text = e->name != nullptr ? e->name : "error";
  if (e->message != nullptr && *e->message != '\0') text += std::string(": ") + e->message;
  return text;
}

struct callOutcome {
  messageRef reply;  // set when a reply came and it is not an error
  std::string err;   // why there is none
};

// One D-Bus connection driven by the event loop: its descriptor is watched by pump(), which
// runs sd_bus_process until nothing is left to do.
class busConnection : public std::enable_shared_from_this<busConnection> {
 public:
  using signalHandler = std::function<void(const std::string& path, sd_bus_message*)>;

  static base::Result<std::shared_ptr<busConnection>> Open(const sdbusApi* api) {
    sd_bus* bus = nullptr;
    int r = api->open_user(&bus);
    if (r < 0) return {nullptr, base::Error::Make("cannot connect to the session bus: " + errnoText(r))};
    auto conn = std::shared_ptr<busConnection>(new busConnection(api, bus));
    int fd = api->get_fd(bus);
    if (fd < 0) {
      return {nullptr, base::Error::Make("cannot connect to the session bus: " + errnoText(fd))};
    }
    conn->fd_ = std::make_unique<asio::posix::stream_descriptor>(base::Io(), fd);
    base::Spawn(pump(conn));
    return {conn, {}};
  }

  ~busConnection() {
    if (fd_) fd_->release();  // sd-bus owns the descriptor
    api_->flush_close_unref(bus_);
  }

  const sdbusApi& api() const { return *api_; }
  sd_bus* bus() const { return bus_; }
  bool Broken() const { return !broken_.empty(); }
  // Ends when the connection breaks or is closed.
  const base::Context& Lost() const { return lost_.AsContext(); }
  const std::string& BrokenWhy() const { return broken_; }

  void Close() {
    closing_ = true;
    Kick();
  }

  // Waits until the bus has said hello (the unique name is known), within ctx.
  asio::awaitable<base::Error> WaitReady(base::Context ctx) {
    base::Context::Subscription sub = ctx.OnDone([this] { readyOrBroken_.Fire(); });
    co_await readyOrBroken_.Wait();
    if (Broken()) co_return base::Error::Make(broken_);
    if (!ready_) co_return ctx.Err();
    co_return base::Error();
  }

  std::string UniqueName() const {
    const char* name = nullptr;
    if (api_->get_unique_name(bus_, &name) < 0 || name == nullptr) return {};
    return name;
  }

  // Calls every handler whose path matches a signal of this interface and member.
  base::Error Subscribe(const std::string& interface, const std::string& member, signalHandler handler) {
    auto sub = std::make_unique<subscription>();
    sub->owner = this;
    sub->handler = std::move(handler);
    const std::string match = "type='signal',interface='" + interface + "',member='" + member + "'";
    int r = api_->add_match_async(bus_, &sub->slot, match.c_str(), &busConnection::onSignal, nullptr, sub.get());
    if (r < 0) return base::Error::Make("cannot watch " + member + " signals: " + errnoText(r));
    subscriptions_.push_back(std::move(sub));
    Kick();
    return {};
  }

  // Sends a method call (takes the message) and waits for its reply within limit inside ctx.
  asio::awaitable<callOutcome> Call(base::Context ctx, messageRef msg, base::Duration limit) {
    callOutcome out;
    if (Broken()) {
      out.err = broken_;
      co_return out;
    }
    auto pending = std::make_shared<pendingCall>();
    pending->api = api_;
    int r = api_->call_async(bus_, &pending->slot, msg.get(), &busConnection::onReply, pending.get(), 0);
    if (r < 0) {
      out.err = "cannot send: " + errnoText(r);
      co_return out;
    }
    Kick();
    base::Context attempt = ctx.WithTimeout(limit);
    {
      base::Context::Subscription sub = attempt.OnDone([pending] { pending->done.Fire(); });
      base::Context::Subscription lost = lost_.AsContext().OnDone([pending] { pending->done.Fire(); });
      co_await pending->done.Wait();
    }
    attempt.Cancel();
    if (pending->reply.get() != nullptr) {
      std::string err = replyError(*api_, pending->reply.get());
      if (err.empty()) {
        out.reply = std::move(pending->reply);
      } else {
        out.err = std::move(err);
      }
    } else if (Broken()) {
      out.err = broken_;
    } else {
      out.err = attempt.Err().Text();
    }
    co_return out;
  }

  messageRef NewCall(const char* path, const char* interface, const char* member, base::Error& err) {
    sd_bus_message* m = nullptr;
    int r = api_->new_method_call(bus_, &m, kPortalName, path, interface, member);
    if (r < 0) err = base::Error::Make("cannot build " + std::string(member) + ": " + errnoText(r));
    return messageRef(api_, m);
  }

 private:
  struct pendingCall {
    const sdbusApi* api = nullptr;
    sd_bus_slot* slot = nullptr;
    messageRef reply;
    base::Event done;
    ~pendingCall() {
      if (slot != nullptr) api->slot_unref(slot);
    }
  };
  struct subscription {
    busConnection* owner = nullptr;
    sd_bus_slot* slot = nullptr;
    signalHandler handler;
  };

  busConnection(const sdbusApi* api, sd_bus* bus) : api_(api), bus_(bus) {}

  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<pendingCall*>(userdata);
    pending->reply = messageRef(pending->api, pending->api->message_ref(m));
    pending->api->slot_unref(pending->slot);  // one reply per call
    pending->slot = nullptr;
    pending->done.Fire();
    return 1;
  }

  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* sub = static_cast<subscription*>(userdata);
    const char* path = sub->owner->api_->get_path(m);
    sub->handler(path != nullptr ? path : "", m);
    return 0;
  }

  void Kick() {
    if (fd_) fd_->cancel();
  }

  void Break(std::string why) {
    if (Broken()) return;
    broken_ = std::move(why);
    readyOrBroken_.Fire();
    lost_.Fire();
  }

  static asio::awaitable<void> pump(std::shared_ptr<busConnection> self) {
    for (;;) {
      int r = 0;
      while ((r = self->api_->process(self->bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        self->Break("the session bus connection failed: " + errnoText(r));
        break;
      }
      if (self->closing_) break;
      if (!self->ready_ && self->api_->is_ready(self->bus_) > 0) {
        self->ready_ = true;
        self->readyOrBroken_.Fire();
      }
      const int events = self->api_->get_events(self->bus_);
      if (events < 0) {
        self->Break("the session bus connection failed: " + errnoText(events));
        break;
      }
      boost::system::error_code ec;
      co_await self->fd_->async_wait((events & POLLOUT) != 0 ? asio::posix::stream_descriptor::wait_write
                                                             : asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
      // A cancelled wait is a kick: something new was queued, or we are closing.
    }
    // Release the subscriptions now: their slots refer to this connection.
    for (auto& sub : self->subscriptions_) self->api_->slot_unref(sub->slot);
    self->subscriptions_.clear();
    self->Break("the session bus connection was closed");
  }

  const sdbusApi* api_;
  sd_bus* bus_;
  std::unique_ptr<asio::posix::stream_descriptor> fd_;
  std::vector<std::unique_ptr<subscription>> subscriptions_;
  base::Event lost_;  // fired when the connection breaks or is closed
  base::Event readyOrBroken_;
  bool ready_ = false;
  bool closing_ = false;
  std::string broken_;
};

// The restore token file: read, replaced atomically with mode 0600, removed.
std::string readToken(const std::string& path) {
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
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string partial = dir.substr(0, end);
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Error::Make("cannot create " + partial + ": " + errnoText(-errno));
    }
    if (end == std::string::npos) return {};
  }
}

base::Error writeToken(const std::string& path, const std::string& token) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (base::Error err = makeDirs(dir)) return err;
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::Make("cannot write " + tmp + ": " + errnoText(-errno));
  const std::string text = token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Error::Make("cannot write " + path + ": " + errnoText(-e));
  }
  return {};
}

// How an attempt to open a session ended.
enum class openEnd { granted, refused, unavailable };

// The process's portal session and the path's state.
class portalKeys {
 public:
  enum class state { idle, opening, ready, off };

  static portalKeys& Get() {
    static portalKeys* keys = new portalKeys();  // lives as long as the process
    return *keys;
  }

  void Start(base::Context life) {
    if (state_ != state::idle) return;
    life_ = life;
    state_ = state::opening;
    opened_ = std::make_shared<base::Event>();
    base::Spawn(open(opened_, ++generation_));
  }

  asio::awaitable<bool> Press(base::Context ctx, std::int64_t deliveryID, bool paste, base::Duration runLimit) {
    const char* what = paste ? "ctrl+shift+v" : "enter";
    if (state_ == state::idle) Start(base::Context::Background());
    if (state_ == state::opening) {
      std::shared_ptr<base::Event> opened = opened_;
      base::Context wait = ctx.WithTimeout(runLimit);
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
    base::Error err = co_await sendKeys(ctx, paste ? kPasteKeys : kEnterKeys, runLimit);
    if (err) {
      base::Logf("[agent] paste: portal %s failed delivery_id=%d err=%v", what, deliveryID, err);
      co_return false;
    }
    base::Logf("[agent] paste: portal %s ok delivery_id=%d", what, deliveryID);
    co_return true;
  }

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
    if (state_ == state::off) {
      if (conn_) conn_->Close();
      conn_.reset();
    }
    opened->Fire();
  }

  asio::awaitable<openEnd> openSession(std::uint64_t gen, std::string& why) {
    const base::Duration callLimit = kKeyToolRunLimit;
    const sdbusApi* api = loadSdbus(why);
    if (api == nullptr) co_return openEnd::unavailable;
    if (!conn_ || conn_->Broken()) {
      auto [opened, err] = busConnection::Open(api);
      if (err) {
        why = err.Text();
        co_return openEnd::unavailable;
      }
      conn_ = opened;
      base::Error subErr = opened->Subscribe("org.freedesktop.portal.Request", "Response",
                                            [this](const std::string& path, sd_bus_message* m) {
                                              onResponse(path, m);
                                            });
      if (!subErr) {
        subErr = opened->Subscribe("org.freedesktop.portal.Session", "Closed",
                                  [this](const std::string& path, sd_bus_message*) { onClosed(path); });
      }
      if (subErr) {
        why = subErr.Text();
        co_return openEnd::unavailable;
      }
      if (base::Error readyErr = co_await opened->WaitReady(life_.WithTimeout(callLimit))) {
        why = "the session bus did not answer: " + readyErr.Text();
        co_return openEnd::unavailable;
      }
      if (gen != generation_) co_return openEnd::unavailable;
    }
    std::shared_ptr<busConnection> conn = conn_;
    const sdbusApi& dbus = conn->api();

    // The portal's version and devices.
    base::Error err;
    messageRef getAll = conn->NewCall(kPortalPath, "org.freedesktop.DBus.Properties", "GetAll", err);
    if (!err && dbus.append(getAll.get(), "s", kRemoteDesktop) < 0) err = base::Error::Make("cannot build GetAll");
    if (err) {
      why = err.Text();
      co_return openEnd::unavailable;
    }
    callOutcome props = co_await conn->Call(life_, std::move(getAll), callLimit);
    if (gen != generation_) co_return openEnd::unavailable;
    portalResults info;
    if (!props.err.empty() || !readResults(dbus, props.reply.get(), info) || info.version == 0) {
      why = "会话总线上没有 " + std::string(kRemoteDesktop) +
            (props.err.empty() ? std::string() : ": " + props.err);
      co_return openEnd::unavailable;
    }
    if ((info.availableDevices & kKeyboard) == 0) {
      why = "门户不提供键盘";
      co_return openEnd::unavailable;
    }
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
    if (started.devices != 0 && (started.devices & kKeyboard) == 0) {
      why = "门户不提供键盘";
      co_return openEnd::unavailable;
    }
    if (version_ >= 2 && !tokenPath.empty()) {
      base::Error saveErr;
      if (!started.restoreToken.empty()) {
        saveErr = writeToken(tokenPath, started.restoreToken);
      } else if (!token.empty()) {
        ::unlink(tokenPath.c_str());  // spent: a token serves once
      }
      if (saveErr) base::Logf("[agent] portal: 无法保存授权令牌: %v", saveErr);
    }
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
  asio::awaitable<openEnd> request(std::shared_ptr<busConnection> conn, std::uint64_t gen, const char* method,
                                   const std::string& token, portalResults& results, std::string& why) {
    const sdbusApi& dbus = conn->api();
    const std::string handleToken = "ferrypad" + std::to_string(++tokenCounter_);
    std::string sender = conn->UniqueName();
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + handleToken;
    auto waiter = std::make_shared<responseWaiter>();
    waiters_[path] = waiter;

    base::Error err;
    messageRef msg = conn->NewCall(kPortalPath, kRemoteDesktop, method, err);
    int r = 0;
    const std::string_view name(method);
    if (!err) {
      if (name == "CreateSession") {
        r = dbus.append(msg.get(), "a{sv}", 2, "handle_token", "s", handleToken.c_str(), "session_handle_token", "s",
                        handleToken.c_str());
      } else if (name == "SelectDevices" && version_ >= 2 && !token.empty()) {
        r = dbus.append(msg.get(), "oa{sv}", session_.c_str(), 4, "handle_token", "s", handleToken.c_str(), "types",
                        "u", kKeyboard, "persist_mode", "u", kPersistUntilRevoked, "restore_token", "s",
                        token.c_str());
      } else if (name == "SelectDevices" && version_ >= 2) {
        r = dbus.append(msg.get(), "oa{sv}", session_.c_str(), 3, "handle_token", "s", handleToken.c_str(), "types",
                        "u", kKeyboard, "persist_mode", "u", kPersistUntilRevoked);
      } else if (name == "SelectDevices") {
        r = dbus.append(msg.get(), "oa{sv}", session_.c_str(), 2, "handle_token", "s", handleToken.c_str(), "types",
                        "u", kKeyboard);
      } else {
        r = dbus.append(msg.get(), "osa{sv}", session_.c_str(), "", 1, "handle_token", "s", handleToken.c_str());
      }
      if (r < 0) err = base::Error::Make(std::string("cannot build ") + method + ": " + errnoText(r));
    }
    if (err) {
      waiters_.erase(path);
      why = err.Text();
      co_return openEnd::unavailable;
    }
    callOutcome reply = co_await conn->Call(life_, std::move(msg), kKeyToolRunLimit);
    if (!reply.err.empty()) {
      waiters_.erase(path);
      why = std::string(method) + ": " + reply.err;
      co_return openEnd::unavailable;
    }
    // An older portal may put the request elsewhere than asked: follow its word.
    const char* returned = nullptr;
    if (dbus.read_basic(reply.reply.get(), 'o', &returned) > 0 && returned != nullptr && path != returned) {
      waiters_.erase(path);
      waiters_[returned] = waiter;
    }
    // The answer may take as long as the user does; the agent's end or a lost bus ends the wait.
    {
      base::Context::Subscription sub = life_.OnDone([waiter] { waiter->done.Fire(); });
      base::Context::Subscription lost = conn->Lost().OnDone([waiter] { waiter->done.Fire(); });
      co_await waiter->done.Wait();
    }
    std::erase_if(waiters_, [&](const auto& entry) { return entry.second == waiter; });
    if (gen != generation_) co_return openEnd::unavailable;
    if (!waiter->answered) {
      why = std::string(method) + ": " + (conn->Broken() ? conn->BrokenWhy() : std::string("no answer"));
      co_return openEnd::unavailable;
    }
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
    std::shared_ptr<busConnection> conn = conn_;
    if (!conn || session_.empty()) co_return base::Error::Make("no portal session");
    for (const keyEvent& key : keys) {
      base::Error err;
      messageRef msg = conn->NewCall(kPortalPath, kRemoteDesktop, "NotifyKeyboardKeycode", err);
      if (!err && conn->api().append(msg.get(), "oa{sv}iu", session_.c_str(), 0, key.code, key.state) < 0) {
        err = base::Error::Make("cannot build NotifyKeyboardKeycode");
      }
      if (err) co_return err;
      callOutcome reply = co_await conn->Call(ctx, std::move(msg), limit);
      if (!reply.err.empty()) co_return base::Error::Make("NotifyKeyboardKeycode: " + reply.err);
    }
    co_return base::Error();
  }

  struct responseWaiter {
    base::Event done;
    bool answered = false;
    std::uint32_t code = 2;
    portalResults results;
  };

  void onResponse(const std::string& path, sd_bus_message* m) {
    auto it = waiters_.find(path);
    std::string ignored;
    const sdbusApi* api = loadSdbus(ignored);
    if (it == waiters_.end() || api == nullptr) return;
    std::shared_ptr<responseWaiter> waiter = it->second;
    const sdbusApi& dbus = *api;
    std::uint32_t code = 2;
    if (dbus.read_basic(m, 'u', &code) > 0) {
      waiter->code = code;
      readResults(dbus, m, waiter->results);
    }
    waiter->answered = true;
    waiter->done.Fire();
  }

  void onClosed(const std::string& path) {
    if (path != session_ || state_ != state::ready) return;
    base::Logf("[agent] portal: 桌面关闭了 RemoteDesktop 会话，重新打开");
    session_.clear();
    state_ = state::idle;
    base::Context life = life_;
    Start(life);
  }

  void closeSession() {
    if (!conn_ || session_.empty() || conn_->Broken()) {
      session_.clear();
      return;
    }
    base::Error err;
    messageRef msg = conn_->NewCall(session_.c_str(), "org.freedesktop.portal.Session", "Close", err);
    session_.clear();
    if (!err) base::Spawn(closeCall(conn_, std::move(msg)));
  }

  static asio::awaitable<void> closeCall(std::shared_ptr<busConnection> conn, messageRef msg) {
    co_await conn->Call(base::Context::Background(), std::move(msg), kKeyToolRunLimit);
    conn->Close();
  }

  state state_ = state::idle;
  base::Context life_ = base::Context::Background();
  std::shared_ptr<base::Event> opened_;
  std::uint64_t generation_ = 0;
  std::uint64_t tokenCounter_ = 0;
  std::uint32_t version_ = 0;
  std::shared_ptr<busConnection> conn_;
  std::string session_;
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

std::string portalTokenPath() {
  std::string state = base::Setting("XDG_STATE_HOME");
  if (state.empty() || state[0] != '/') {
    const std::string home = base::Setting("HOME");
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + "/ferrypad/portal-restore-token";
}

portalProbe probeRemoteDesktopPortal(int timeoutMs) {
  portalProbe probe;
  std::string why;
  const sdbusApi* api = loadSdbus(why);
  if (api == nullptr) {
    probe.err = why;
    return probe;
  }
  sd_bus* bus = nullptr;
  int r = api->open_user(&bus);
  if (r < 0) {
    probe.err = "cannot connect to the session bus: " + errnoText(r);
    return probe;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = api->new_method_call(bus, &call, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll");
  if (r >= 0) r = api->append(call, "s", kRemoteDesktop);
  if (r >= 0) r = api->call(bus, call, static_cast<std::uint64_t>(timeoutMs) * 1000, &error, &reply);
  portalResults info;
  if (r < 0) {
    probe.err = error.name != nullptr ? std::string(error.name) + (error.message ? std::string(": ") + error.message : "")
                                      : errnoText(r);
  } else if (!readResults(*api, reply, info) || info.version == 0) {
    probe.err = std::string("no ") + kRemoteDesktop + " interface";
  } else {
    probe.found = true;
    probe.version = info.version;
    probe.keyboard = (info.availableDevices & kKeyboard) != 0;
  }
  api->error_free(&error);
  if (reply != nullptr) api->message_unref(reply);
  if (call != nullptr) api->message_unref(call);
  api->flush_close_unref(bus);
  return probe;
}

}  // namespace agent
