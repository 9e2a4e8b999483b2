/*
 * Drives sd-bus connections from the asio loop and turns their callbacks into awaitable results.
 * Open connects and spawns pump, which holds a reference to the Bus and alternates between sd-bus
 * processing and waiting on the descriptor. Processing runs the static callbacks, which find their
 * state through a raw userdata pointer and fire an event or call a handler. Call, Send, Subscribe
 * and Close use kick to end pump's wait, so that queued work moves on. Connections caches one Bus
 * per kind, while CallBlocking opens a connection of its own and needs no pump.
 */
#include "shared/dbus/bus.h"

#include <poll.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace dbus {

// State of one call in flight. sd-bus holds only a raw pointer to it, so the destructor drops a
// slot still set after a timeout; otherwise a late reply would reach freed memory.
struct Bus::pendingCall {
  const Api* api = nullptr;
  sd_bus_slot* slot = nullptr;
  Message reply;
  base::Event done;
  ~pendingCall() {
    if (slot != nullptr) api->slot_unref(slot);
  }
};

// sd-bus keeps this address as userdata, so each subscription has its own heap block and stays put
// when the vector grows.
struct Bus::subscription {
  Bus* owner = nullptr;
  sd_bus_slot* slot = nullptr;
  SignalHandler handler;
};

struct Bus::exported {
  Bus* owner = nullptr;
  sd_bus_slot* slot = nullptr;
  MethodHandler handler;
};

// Adds a clause for each non-empty field, in fixed order: sender "a.B" and member "Said" give
// type='signal',sender='a.B',member='Said'.
std::string SignalMatch::Rule() const {
  std::string rule = "type='signal'";
  const std::pair<const char*, const std::string*> fields[] = {
      {"sender", &sender}, {"interface", &interface}, {"member", &member}, {"path", &path}};
  for (const auto& [key, value] : fields) {
    if (!value->empty()) rule += std::string(",") + key + "='" + *value + "'";
  }
  return rule;
}

namespace {
const char* busName(BusKind kind) { return kind == BusKind::system ? "system bus" : "session bus"; }
}  // namespace

const char* Bus::name() const { return busName(kind_); }

base::Result<std::shared_ptr<Bus>> Bus::Open(BusKind kind) {
  auto [api, loadErr] = LoadApi();
  if (loadErr) return {nullptr, loadErr};
  sd_bus* raw = nullptr;
  const int r = kind == BusKind::system ? api->open_system(&raw) : api->open_user(&raw);
  if (r < 0) return {nullptr, base::Error::Make(std::string("cannot connect to the ") + busName(kind) + ": " + ErrnoText(r))};
  // The Bus takes over raw before the descriptor is checked, so the error return below closes the
  // connection through the destructor.
  auto bus = std::shared_ptr<Bus>(new Bus(kind, api, raw));
  const int fd = api->get_fd(raw);
  if (fd < 0) return {nullptr, base::Error::Make(std::string("cannot connect to the ") + busName(kind) + ": " + ErrnoText(fd))};
  bus->fd_ = std::make_unique<asio::posix::stream_descriptor>(base::Io(), fd);
  base::Spawn(pump(bus));
  return {bus, {}};
}

Bus::Bus(BusKind kind, const Api* api, sd_bus* bus) : kind_(kind), api_(api), bus_(bus) {}

Bus::~Bus() {
  if (fd_) fd_->release();  // sd-bus owns the descriptor
  api_->flush_close_unref(bus_);
}

void Bus::Close() {
  // Only marks the wish to close: on a live connection Broken() stays false until pump has seen
  // the flag and released the slots.
  closing_ = true;
  kick();
}

asio::awaitable<base::Error> Bus::WaitReady(base::Context ctx) {
  base::Context::Subscription sub = ctx.OnDone([this] { readyOrBroken_.Fire(); });
  co_await readyOrBroken_.Wait();
  if (Broken()) co_return base::Error::Make(broken_);
  if (!ready_) co_return ctx.Err();
  co_return base::Error();
}

std::string Bus::UniqueName() const {
  const char* unique = nullptr;
  if (api_->get_unique_name(bus_, &unique) < 0 || unique == nullptr) return {};
  return unique;
}

base::Error Bus::Subscribe(const SignalMatch& match, SignalHandler handler) {
  auto sub = std::make_unique<subscription>();
  sub->owner = this;
  sub->handler = std::move(handler);
  const std::string rule = match.Rule();
  const int r = api_->add_match_async(bus_, &sub->slot, rule.c_str(), &Bus::onSignal, nullptr, sub.get());
  if (r < 0) return base::Error::Make("cannot watch " + match.member + " signals: " + ErrnoText(r));
  subscriptions_.push_back(std::move(sub));
  // The match request is only queued so far; the kick gets pump to write it out.
  kick();
  return {};
}

base::Error Bus::Export(const std::string& path, MethodHandler handler) {
  auto object = std::make_unique<exported>();
  object->owner = this;
  object->handler = std::move(handler);
  const int r = api_->add_object(bus_, &object->slot, path.c_str(), &Bus::onMethod, object.get());
  if (r < 0) return base::Error::Make("cannot export " + path + ": " + ErrnoText(r));
  exported_.push_back(std::move(object));
  return {};
}

base::Result<Message> Bus::NewCall(const Method& method) {
  sd_bus_message* m = nullptr;
  const int r = api_->new_method_call(bus_, &m, method.destination.c_str(), method.path.c_str(),
                                      method.interface.c_str(), method.member.c_str());
  if (r < 0) return {Message(), base::Error::Make("cannot build " + method.member + ": " + ErrnoText(r))};
  return {Message(api_, m), {}};
}

asio::awaitable<Reply> Bus::Call(base::Context ctx, Message msg, base::Duration limit) {
  Reply out;
  if (Broken()) {
    out.err = base::Error::Make(broken_);
    co_return out;
  }
  auto pending = std::make_shared<pendingCall>();
  pending->api = api_;
  // The 0 leaves sd-bus on its default timeout; the caller's limit is enforced by attempt below.
  const int r = api_->call_async(bus_, &pending->slot, msg.get(), &Bus::onReply, pending.get(), 0);
  if (r < 0) {
    out.err = base::Error::Make("cannot send: " + ErrnoText(r));
    co_return out;
  }
  kick();
  base::Context attempt = ctx.WithTimeout(limit);
  {
    // The reply, the end of attempt and the loss of the connection all fire the same event, so the
    // cause is worked out after the wait.
    base::Context::Subscription sub = attempt.OnDone([pending] { pending->done.Fire(); });
    base::Context::Subscription lost = lost_.AsContext().OnDone([pending] { pending->done.Fire(); });
    co_await pending->done.Wait();
  }
  // The order decides the outcome: a reply that arrived counts even if the limit passed meanwhile,
  // and a broken connection is reported ahead of the context's error.
  if (pending->reply) {
    std::string errText = pending->reply.ErrorText();
    if (errText.empty()) {
      out.msg = std::move(pending->reply);
    } else {
      out.errorName = pending->reply.ErrorName();
      out.err = base::Error::Make(std::move(errText));
    }
  } else if (Broken()) {
    out.err = base::Error::Make(broken_);
  } else {
    out.err = attempt.Err();
  }
  attempt.Cancel();
  co_return out;
}

asio::awaitable<Reply> Bus::Call(base::Context ctx, Method method, Appender append, base::Duration limit) {
  auto [msg, err] = NewCall(method);
  if (!err && append) err = append(msg);
  if (err) co_return Reply{Message(), err, {}};
  co_return co_await Call(std::move(ctx), std::move(msg), limit);
}

base::Error Bus::Send(Message msg) {
  if (Broken()) return base::Error::Make(broken_);
  // Must come before send, which seals the message against changes.
  int r = api_->set_expect_reply(msg.get(), 0);
  if (r >= 0) r = api_->send(bus_, msg.get(), nullptr);
  if (r < 0) return base::Error::Make("cannot send: " + ErrnoText(r));
  kick();
  return {};
}

int Bus::onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<pendingCall*>(userdata);
  // sd-bus only lends m for the length of the callback, so the reply takes a reference of its own.
  // It is stored before done fires because the woken coroutine looks for it.
  pending->reply = Message(pending->api, pending->api->message_ref(m));
  pending->api->slot_unref(pending->slot);  // one reply per call
  pending->slot = nullptr;
  pending->done.Fire();
  return 1;
}

int Bus::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* sub = static_cast<subscription*>(userdata);
  Message signal(sub->owner->api_, sub->owner->api_->message_ref(m));
  sub->handler(signal);
  // 0 lets sd-bus offer the signal to other matching subscriptions too.
  return 0;
}

int Bus::onMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* object = static_cast<exported*>(userdata);
  const Api* api = object->owner->api_;
  Message call(api, api->message_ref(m));
  if (!object->handler(call)) return 0;
  // A caller that asked for no reply gets none: sd-bus leaves it out.
  const int r = api->reply_method_return(m, nullptr);
  return r < 0 ? r : 1;
}

// Wakes pump by cancelling its wait. During processing there is no wait to cancel and none is
// needed: pump keeps processing until nothing is left, then checks closing_.
void Bus::kick() {
  if (fd_) fd_->cancel();
}

// The first reason stays. It is stored before the events fire, so that resumed waiters find
// Broken() true.
void Bus::breakWith(std::string why) {
  if (Broken()) return;
  broken_ = std::move(why);
  readyOrBroken_.Fire();
  lost_.Fire();
}

asio::awaitable<void> Bus::pump(std::shared_ptr<Bus> self) {
  const std::string failed = std::string("the ") + self->name() + " connection failed: ";
  for (;;) {
    int r = 0;
    // Drains everything before waiting: sd-bus may already have read messages into memory, and the
    // descriptor would not signal those again.
    while ((r = self->api_->process(self->bus_, nullptr)) > 0) {
    }
    if (r < 0) {
      self->breakWith(failed + ErrnoText(r));
      break;
    }
    if (self->closing_) break;
    if (!self->ready_ && self->api_->is_ready(self->bus_) > 0) {
      self->ready_ = true;
      self->readyOrBroken_.Fire();
    }
    const int events = self->api_->get_events(self->bus_);
    if (events < 0) {
      self->breakWith(failed + ErrnoText(events));
      break;
    }
    boost::system::error_code ec;
    // Waits for writability while sd-bus has output to flush. redirect_error puts a cancellation
    // into ec, where it would otherwise throw and end the pump.
    co_await self->fd_->async_wait((events & POLLOUT) != 0 ? asio::posix::stream_descriptor::wait_write
                                                           : asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait is a kick: something new was queued, or we are closing.
  }
  // Release the subscriptions and objects now: their slots refer to this connection.
  for (auto& sub : self->subscriptions_) self->api_->slot_unref(sub->slot);
  // Destroying the handlers also frees what they captured, so one that holds a Bus pointer cannot
  // keep this Bus alive.
  self->subscriptions_.clear();
  for (auto& object : self->exported_) self->api_->slot_unref(object->slot);
  self->exported_.clear();
  // Takes effect only after a Close; after a failure the earlier reason is kept.
  self->breakWith(std::string("the ") + self->name() + " connection was closed");
}

Connections::~Connections() { Close(); }

base::Result<std::shared_ptr<Bus>> Connections::Get(BusKind kind) {
  // A reference to the cached pointer, so a new connection replaces the broken one in place. If
  // opening fails the old entry stays and the next Get tries again.
  std::shared_ptr<Bus>& bus = kind == BusKind::system ? system_ : session_;
  if (!bus || bus->Broken()) {
    auto [opened, err] = Bus::Open(kind);
    if (err) return {nullptr, err};
    bus = std::move(opened);
  }
  return {bus, {}};
}

void Connections::Close() {
  for (std::shared_ptr<Bus>* bus : {&session_, &system_}) {
    if (*bus) (*bus)->Close();
    // Does not cut the closing short: pump holds its own reference until it has finished.
    bus->reset();
  }
}

Reply CallBlocking(BusKind kind, const Method& method, const Bus::Appender& append, base::Duration limit) {
  Reply out;
  auto [api, loadErr] = LoadApi();
  if (loadErr) {
    out.err = loadErr;
    return out;
  }
  sd_bus* bus = nullptr;
  int r = kind == BusKind::system ? api->open_system(&bus) : api->open_user(&bus);
  if (r < 0) {
    out.err = base::Error::Make(std::string("cannot connect to the ") + busName(kind) + ": " + ErrnoText(r));
    return out;
  }
  sd_bus_message* raw = nullptr;
  r = api->new_method_call(bus, &raw, method.destination.c_str(), method.path.c_str(), method.interface.c_str(),
                           method.member.c_str());
  if (r < 0) {
    api->flush_close_unref(bus);
    out.err = base::Error::Make("cannot build " + method.member + ": " + ErrnoText(r));
    return out;
  }
  Message call(api, raw);
  if (append) out.err = append(call);
  if (!out.err) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
    // sd-bus takes 0 as its default timeout, so a limit that rounds down to nothing becomes 1: 500
    // ns casts to 0 µs and is passed as 1.
    r = api->call(bus, call.get(), usec > 0 ? static_cast<std::uint64_t>(usec) : 1, &error, &reply);
    if (r < 0) {
      if (error.name != nullptr) {
        out.errorName = error.name;
        out.err = base::Error::Make(std::string(error.name) +
                                    (error.message != nullptr && *error.message != '\0' ? std::string(": ") + error.message
                                                                                         : std::string()));
      } else {
        out.err = base::Error::Make(ErrnoText(r));
      }
    } else {
      out.msg = Message(api, reply);
    }
    // Frees the name and message, so it runs after both were copied into out.
    api->error_free(&error);
  }
  // Releases the request now, before the connection goes.
  call = Message();
  // The reply does not need the connection: sd-bus keeps its own reference to the bus.
  api->flush_close_unref(bus);
  return out;
}

}  // namespace dbus
