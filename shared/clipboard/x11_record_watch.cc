// The X11 watcher. With the RECORD extension the server shows every client's selection
// traffic for CLIPBOARD, and each recorded piece names the client it came from (its resource
// id base). Recorded, for all clients: the requests ConvertSelection (a read begins),
// GetProperty and DeleteProperty (the requestor takes the answer off its window), and the
// delivered event SelectionNotify (the owner answered). Never ChangeProperty or any reply
// (they carry the text), never key events.
//
// Also recorded: the delivered event PropertyNotify (a property was written or deleted: no
// data), which shows the chunks of a transfer in parts.
//
// Only the client holding the input focus counts, or a process it started (a window may read
// the clipboard through a helper such as xclip): a clipboard manager or any program polling
// the clipboard beside it does not. The fetch has ended when that client, after the answer
// for CLIPBOARD in a text format, has taken the answer's property off its window, and for a
// transfer in parts its last chunk (x11FetchSteps); should an answer or chunk not be taken
// within kX11PropertyReadBound, it counts alone, and the line says so.
//
// Recording costs the agent something for every client that connects to the X server (its
// process is asked for at once, see handleReplies): the context lives from the clipboard write
// to a short tail after Enter (Disarm, kX11RecordTail), and both connections close with it.
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "shared/base/task.h"
#include "shared/clipboard/fetch_watch.h"
#include "shared/clipboard/fetch_watcher.h"
#include "shared/clipboard/x11_conn.h"

namespace clipboard {

focusMatch x11FocusClient(std::uint32_t requestorBase, std::uint32_t focus, std::uint32_t idMask) {
  if (focus <= 1 || idMask == 0) return focusMatch::unknown;
  return (focus & ~idMask) == (requestorBase & ~idMask) ? focusMatch::same : focusMatch::other;
}

x11FetchSteps::x11FetchSteps(timings t) : t_(t) {}

void x11FetchSteps::Arm(time now, std::size_t textSize) {
  armed_ = true;
  textSize_ = textSize;
  asking_ = 0;
  asked_ = false;
  lastActivity_ = now;
  answers_.clear();
}

void x11FetchSteps::Asked(std::uint32_t client, std::uint32_t window, std::uint32_t property, time now) {
  if (!armed_) return;
  for (answer& a : answers_) {
    if (a.client == client && a.window == window && a.property == property) a.at = step::over;
  }
  ++asking_;
  asked_ = true;
  lastActivity_ = now;
}

void x11FetchSteps::Answered(std::uint32_t client, std::uint32_t window, std::uint32_t property, bool text,
                             time now) {
  if (!armed_) return;
  if (asking_ > 0) --asking_;
  lastActivity_ = now;
  if (!text) return;
  for (const answer& a : answers_) {
    // xsel answers once more when it has written the last chunk: not a new fetch (that asks
    // first, which ends what came before into this property).
    if (a.client == client && a.window == window && a.property == property && a.at != step::over) return;
  }
  answers_.push_back({client, window, property, step::answered, now});
}

void x11FetchSteps::Read(std::uint32_t client, std::uint32_t window, std::uint32_t property,
                         std::uint32_t longLength, bool del, time now) {
  for (answer& a : answers_) {
    if (a.client == client && a.window == window && a.property == property && longLength > 0) a.read = true;
  }
  if (del) take(client, window, property, now);
}

void x11FetchSteps::Deleted(std::uint32_t client, std::uint32_t window, std::uint32_t property, time now) {
  take(client, window, property, now);
}

void x11FetchSteps::take(std::uint32_t client, std::uint32_t window, std::uint32_t property, time now) {
  for (answer& a : answers_) {
    if (a.client != client || a.window != window || a.property != property) continue;
    if (a.at == step::answered) {
      // The first answer of a transfer in parts only announces it: a requestor that asks for
      // the size first deletes it unread; one that reads it shows nothing, so a large text
      // waits for a first chunk.
      a.at = !a.read || textSize_ > t_.smallestPartedText ? step::takenMaybeMore : step::taken;
    } else if (a.at == step::chunk) {
      // An empty chunk is deleted unread, and ends the transfer.
      a.at = a.read ? step::takenMaybeMore : step::taken;
    } else {
      continue;
    }
    a.since = now;
    lastActivity_ = now;
  }
}

void x11FetchSteps::NewValue(std::uint32_t client, std::uint32_t window, std::uint32_t property, time now) {
  for (answer& a : answers_) {
    if (a.client != client || a.window != window || a.property != property) continue;
    if (a.at != step::takenMaybeMore && a.at != step::taken) continue;
    a.at = step::chunk;
    a.read = false;
    a.since = now;
    lastActivity_ = now;
  }
}

fetchProgress x11FetchSteps::Progress(time now) const {
  fetchProgress p;
  if (!armed_ || (!asked_ && answers_.empty())) return p;
  bool underWay = asking_ > 0, ended = false;
  for (const answer& a : answers_) {
    switch (a.at) {
      case step::answered:
      case step::chunk:
        if (now < a.since + t_.propertyReadBound) {
          underWay = true;
        } else {
          ended = true;
          if (p.note.empty()) {
            p.note = a.at == step::answered ? "the answer was not seen taken off the requestor's window"
                                            : "a chunk of a transfer in parts was not seen taken off the requestor's window";
          }
        }
        break;
      case step::takenMaybeMore:
        if (now < a.since + t_.partsQuiet) {
          underWay = true;
        } else {
          ended = true;
        }
        break;
      case step::taken:
      case step::over:
        ended = true;
        break;
    }
  }
  p.at = underWay || !ended ? fetchProgress::stage::reading : fetchProgress::stage::fetched;
  if (p.at != fetchProgress::stage::fetched) p.note.clear();
  return p;
}

x11FetchSteps::time x11FetchSteps::NextChange(time now) const {
  time next = time::max();
  for (const answer& a : answers_) {
    time at = time::max();
    if (a.at == step::answered || a.at == step::chunk) at = a.since + t_.propertyReadBound;
    if (a.at == step::takenMaybeMore) at = a.since + t_.partsQuiet;
    if (at > now && at < next) next = at;
  }
  return next;
}

std::optional<x11FetchSteps::time> x11FetchSteps::QuietAt(time now, base::Duration quiet) const {
  if (!armed_) return now;
  if (Progress(now).at == fetchProgress::stage::reading) return std::nullopt;
  return lastActivity_ + quiet;
}

namespace {

constexpr std::uint8_t kDeleteProperty = 19, kGetProperty = 20, kConvertSelection = 24;
constexpr std::uint8_t kPropertyNotify = 28, kSelectionNotify = 31;

// /proc/PID/stat, empty when it cannot be read. The process may end between the open and
// the read, which then fails with ESRCH: a stream would throw there, so plain reads.
std::string procStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) out.clear();
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The parent process id of pid from /proc, and its state letter; 0 when unknown.
pid_t parentOf(pid_t pid, char* stateOut = nullptr) {
  const std::string stat = procStat(pid);
  const std::size_t close = stat.rfind(')');  // the name may hold anything
  if (close == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  if (stateOut != nullptr) *stateOut = state;
  return ppid;
}

// Minor faults of pid's children that it has waited for (they grow when it reaps one); -1
// when unknown.
long reapedChildFaults(pid_t pid) {
  const std::string stat = procStat(pid);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  unsigned flags = 0;
  unsigned long minflt = 0, cminflt = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d %d %d %u %lu %lu", &state, &ppid, &pgrp, &session, &tty,
                  &tpgid, &flags, &minflt, &cminflt) != 9) {
    return -1;
  }
  return static_cast<long>(cminflt);
}

// The state letter and start time (clock ticks since boot) of pid; false when unknown.
bool stateAndStart(pid_t pid, pid_t* ppid, char* state, unsigned long long* start) {
  const std::string stat = procStat(pid);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  int parent = 0;
  if (std::sscanf(stat.c_str() + close + 1,
                  " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", state, &parent,
                  start) != 3) {
    return false;
  }
  *ppid = parent;
  return true;
}

// Clock ticks since boot now, in the unit of a process's start time.
unsigned long long ticksNow() {
  timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<unsigned long long>(ts.tv_sec) * static_cast<unsigned long long>(hz) +
         static_cast<unsigned long long>(ts.tv_nsec) / (1000000000ULL / static_cast<unsigned long long>(hz));
}

// A child of pid that started at or after the tick since, or has exited and is not reaped.
bool hasNewChild(pid_t pid, unsigned long long since) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long p = std::strtol(e->d_name, &end, 10);
    if (p <= 0 || *end != '\0') continue;
    pid_t ppid = 0;
    char state = 0;
    unsigned long long start = 0;
    if (stateAndStart(static_cast<pid_t>(p), &ppid, &state, &start) && ppid == pid &&
        (state == 'Z' || start + 1 >= since)) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// pid and its ancestors up to init, read from /proc now; empty when pid has gone.
std::vector<pid_t> lineOf(pid_t pid) {
  std::vector<pid_t> line;
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    line.push_back(pid);
    pid = parentOf(pid);
    if (pid == 0 && depth == 0) line.clear();  // gone before its parent could be read
  }
  return line;
}

class x11State : public std::enable_shared_from_this<x11State> {
 public:
  std::unique_ptr<X11Conn> control, data;
  std::uint32_t clipboard = 0;
  std::uint32_t primary = 0;  // PRIMARY (1) when its fetches count too, else 0
  std::set<std::uint32_t> textTargets;
  std::uint8_t resMajor = 0;  // X-Resource, 0 when absent
  base::Context life = base::Context::Background().WithCancel();

  std::size_t textSize = 0;

  explicit x11State()
      : timer_(base::Io()), tailTimer_(base::Io()), steps_({kX11PropertyReadBound, kX11PartsQuiet, kX11SmallestPartedText}) {}

  void Arm() {
    ++armGen_;
    steps_.Arm(base::Clock::now(), textSize);
    focusKnown_ = false;
    // The baseline for a helper reaped before it could be asked about: taken now, for the
    // process that held the focus when the watch began.
    armTicks_ = ticksNow();
    faultsPid_ = focusPid_;
    focusFaults_ = focusPid_ > 0 ? reapedChildFaults(focusPid_) : -1;
  }

  // The focused window's process, before the chord (for Arm()'s baseline).
  asio::awaitable<void> LearnFocus() {
    focus_ = co_await focusedWindow();
    if (resMajor != 0 && focus_ > 1) focusPid_ = co_await pidOf(focus_ & ~control->IdMask());
  }

  fetchProgress Progress() const {
    if (broken_) {
      fetchProgress p;
      p.at = fetchProgress::stage::broken;
      return p;
    }
    return steps_.Progress(base::Clock::now());
  }

  // Once the recording has ended nothing more can be seen: quiet now.
  std::optional<base::Clock::time_point> QuietAt(base::Duration quiet) const {
    if (broken_ || life.IsDone()) return base::Clock::now();
    return steps_.QuietAt(base::Clock::now(), quiet);
  }

  void OnChange(std::function<void()> fn) { changed_ = std::move(fn); }

  // The recording goes on until the window has been quiet for kX11RefetchQuiet, at most
  // kX11RecordTail from now.
  void Disarm() {
    if (tailUntil_) return;
    tailUntil_ = base::Clock::now() + kX11RecordTail;
    checkTail();
  }

  void Stop() {
    life.Cancel();
    timer_.cancel();
    tailTimer_.cancel();
    changed_ = nullptr;
  }

  // Reads the recorded stream until it ends or Stop().
  asio::awaitable<void> Run(std::shared_ptr<x11State> self) {
    base::Context::Subscription stop = life.OnDone([this] {
      boost::system::error_code ignored;
      data->Socket().cancel(ignored);
      control->Socket().cancel(ignored);
    });
    std::string pending;
    char buf[8192];
    while (!life.IsDone()) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await data->Socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (life.IsDone()) break;
      if (ec) {
        breakDown();
        break;
      }
      pending.append(buf, n);
      const bool more = co_await handleReplies(pending);
      if (!more) {
        breakDown();
        break;
      }
      armTimer();
      notify();
      checkTail();
    }
    // The X server ends the RECORD context with the connection that made it.
    data.reset();
    control.reset();
    (void)self;
  }

 private:
  // Every complete record reply in pending; false when the stream is over or broken.
  asio::awaitable<bool> handleReplies(std::string& pending) {
    while (pending.size() >= 32) {
      if (pending[0] == 0) co_return false;  // an error
      if (pending[0] != 1) {                 // an event every client gets (MappingNotify)
        pending.erase(0, 32);
        continue;
      }
      const std::size_t total = 32 + 4 * static_cast<std::size_t>(x11Get32(pending, 4));
      if (total > (1u << 20)) co_return false;
      if (pending.size() < total) break;
      const std::string reply = pending.substr(0, total);
      pending.erase(0, total);
      const auto category = static_cast<unsigned char>(reply[1]);
      if (category == 5) co_return false;  // end of data
      const bool swapped = reply[9] != 0;
      const std::uint32_t client = x11Get32(reply, 12);
      if (category == 2 && resMajor != 0) {
        // Asked at once, with its line of parents: a helper such as xclip lives for a few
        // milliseconds, and by the time its request is recorded it may have gone (and been
        // reaped, which leaves no trace of its parent).
        const pid_t pid = co_await pidOf(client);
        if (pid > 0) startedLines_[client] = lineOf(pid);
      }
      if (category == 3) {  // the client has gone, and its id base is free for the next
        helpers_.erase(client);
        startedLines_.erase(client);
      }
      const std::string_view body = std::string_view(reply).substr(32);
      if (category == 0) {
        for (std::size_t at = 0; at + 32 <= body.size(); at += 32) co_await onEvent(client, body.substr(at, 32), swapped);
      } else if (category == 1) {
        for (std::size_t at = 0; at + 4 <= body.size();) {
          std::size_t len = 4 * static_cast<std::size_t>(x11Get16(body, at + 2, swapped));
          if (len == 0 && at + 8 <= body.size()) len = 4 * static_cast<std::size_t>(x11Get32(body, at + 4, swapped));
          if (len < 4 || at + len > body.size()) break;
          co_await onRequest(client, body.substr(at, len), swapped);
          at += len;
        }
      }
    }
    co_return true;
  }

  bool watched(std::uint32_t selection) const {
    return selection == clipboard || (primary != 0 && selection == primary);
  }

  // SelectionNotify: time 4, requestor 8, selection 12, target 16, property 20 (None: refused).
  // PropertyNotify: window 4, atom 8, state 16 (0 NewValue).
  asio::awaitable<void> onEvent(std::uint32_t client, std::string_view event, bool swapped) {
    if (armGen_ == 0) co_return;
    const auto code = static_cast<unsigned char>(event[0]) & 0x7f;
    const base::Clock::time_point now = base::Clock::now();
    if (code == kPropertyNotify) {
      // Only chunks into the property of an answer counted before: nothing to ask.
      if (event[16] == 0) steps_.NewValue(client, x11Get32(event, 4, swapped), x11Get32(event, 8, swapped), now);
      co_return;
    }
    if (code != kSelectionNotify || !watched(x11Get32(event, 12, swapped))) co_return;
    const bool focused = co_await counts(client);
    if (!focused) co_return;
    const bool text = x11TextAnswer(event, swapped, x11Get32(event, 12, swapped), textTargets);
    steps_.Answered(client, x11Get32(event, 8, swapped), x11Get32(event, 20, swapped), text, now);
  }

  // ConvertSelection: requestor 4, selection 8, target 12, property 16. GetProperty: delete 1,
  // window 4, property 8, long-length 20. DeleteProperty: window 4, property 8.
  asio::awaitable<void> onRequest(std::uint32_t client, std::string_view req, bool swapped) {
    if (armGen_ == 0) co_return;
    const auto op = static_cast<unsigned char>(req[0]);
    const base::Clock::time_point now = base::Clock::now();
    if (op == kConvertSelection && req.size() >= 24) {
      if (!watched(x11Get32(req, 8, swapped))) co_return;
      const bool focused = co_await counts(client);
      if (focused) steps_.Asked(client, x11Get32(req, 4, swapped), x11Get32(req, 16, swapped), now);
      co_return;
    }
    if (op == kGetProperty && req.size() >= 24) {
      steps_.Read(client, x11Get32(req, 4, swapped), x11Get32(req, 8, swapped), x11Get32(req, 20, swapped),
                  req[1] != 0, now);
    } else if (op == kDeleteProperty && req.size() >= 12) {
      steps_.Deleted(client, x11Get32(req, 4, swapped), x11Get32(req, 8, swapped), now);
    }
  }

  // Whether the client with id base client is the focused window's, or one a process of
  // that window started.
  asio::awaitable<bool> counts(std::uint32_t client) {
    if (!focusKnown_) {
      focus_ = co_await focusedWindow();
      focusKnown_ = true;
    }
    switch (x11FocusClient(client, focus_, control->IdMask())) {
      case focusMatch::same: co_return true;
      case focusMatch::unknown: co_return false;
      case focusMatch::other: break;
    }
    if (resMajor == 0) co_return false;
    if (helpers_.count(client) != 0) co_return true;
    const std::uint32_t focusClient = focus_ & ~control->IdMask();
    std::vector<pid_t> requestorLine;
    if (const auto it = startedLines_.find(client); it != startedLines_.end()) {
      requestorLine = it->second;
    } else if (const pid_t pid = co_await pidOf(client); pid > 0) {
      requestorLine = lineOf(pid);
    }
    const pid_t focusPid = co_await pidOf(focusClient);
    if (focusPid <= 0) co_return false;
    if (faultsPid_ != focusPid) {
      faultsPid_ = focusPid;
      focusFaults_ = reapedChildFaults(focusPid);
    }
    bool helper = false;
    if (!requestorLine.empty()) {
      helper = std::find(requestorLine.begin(), requestorLine.end(), focusPid) != requestorLine.end();
    } else {
      // The requestor's process could not be learned, or had gone before its parent could be
      // read (a helper such as xclip lives for a few milliseconds). It was the focused window's when that process has a child started
      // since the chord or exited and not reaped yet, or has reaped one since the chord. (A
      // child from before proves nothing: a terminal always has one.)
      const long faults = reapedChildFaults(focusPid);
      helper = hasNewChild(focusPid, armTicks_) || (focusFaults_ >= 0 && faults > focusFaults_);
    }
    // A helper may have gone by the time its answer comes: remembered until it disconnects.
    if (helper) helpers_.insert(client);
    co_return helper;
  }

  // The window holding the input focus; under PointerRoot the top-level under the pointer.
  asio::awaitable<std::uint32_t> focusedWindow() {
    base::Context ask = life.WithTimeout(std::chrono::milliseconds(500));
    std::uint32_t focus = 0;
    const bool sent = co_await control->Send(ask, x11GetInputFocus());
    if (sent) {
      const std::optional<std::string> r = co_await control->Next(ask);
      if (r && (*r)[0] == 1) focus = x11Get32(*r, 8);
    }
    if (focus == 1 && control->Root() != 0) {
      const bool asked = co_await control->Send(ask, x11QueryPointer(control->Root()));
      std::optional<std::string> r;
      if (asked) r = co_await control->Next(ask);
      focus = r && (*r)[0] == 1 ? x11Get32(*r, 12) : 0;
    }
    ask.Cancel();
    co_return focus;
  }

  // Not kept beyond the client's life: its id base is reused by the next client.
  asio::awaitable<pid_t> pidOf(std::uint32_t client) {
    base::Context ask = life.WithTimeout(std::chrono::milliseconds(500));
    pid_t pid = 0;
    const bool sent = co_await control->Send(ask, x11ResClientPid(resMajor, client));
    if (sent) {
      const std::optional<std::string> r = co_await control->Next(ask);
      if (r) pid = static_cast<pid_t>(x11ResPidOf(*r));
    }
    ask.Cancel();
    co_return pid;
  }

  // Wakes the waiter when Progress changes with time alone (a bound or a quiet time passes).
  void armTimer() {
    const base::Clock::time_point at = steps_.NextChange(base::Clock::now());
    if (at == base::Clock::time_point::max() || at == timerAt_) return;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->life.IsDone()) return;
      self->timerAt_ = {};
      self->armTimer();
      self->notify();
    });
  }

  // After Disarm: ends the recording once the window is quiet or the tail is over, or sets
  // the tail's timer for the moment it may be.
  void checkTail() {
    if (!tailUntil_ || life.IsDone()) return;
    const base::Clock::time_point now = base::Clock::now();
    const std::optional<base::Clock::time_point> quietAt = steps_.QuietAt(now, kX11RefetchQuiet);
    if (broken_ || now >= *tailUntil_ || (quietAt && *quietAt <= now)) {
      life.Cancel();
      timer_.cancel();
      tailTimer_.cancel();
      notify();  // a WaitQuiet under way sees the quiet
      return;
    }
    tailTimer_.expires_at(quietAt ? std::min(*quietAt, *tailUntil_) : *tailUntil_);
    tailTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->checkTail();
    });
  }

  void breakDown() {
    broken_ = true;
    notify();
  }

  void notify() {
    if (changed_) changed_();
  }

  asio::steady_timer timer_;
  base::Clock::time_point timerAt_{};
  asio::steady_timer tailTimer_;
  std::optional<base::Clock::time_point> tailUntil_;  // set by Disarm()
  x11FetchSteps steps_;
  long armGen_ = 0;
  bool broken_ = false;
  bool focusKnown_ = false;
  std::uint32_t focus_ = 0;
  unsigned long long armTicks_ = 0;  // Arm() in clock ticks since boot
  pid_t focusPid_ = 0;     // the focused window's process when the watch began
  pid_t faultsPid_ = 0;    // the process focusFaults_ belongs to
  long focusFaults_ = -1;  // its reapedChildFaults at Arm()
  // The process and its parents of clients that connected while we record.
  std::map<std::uint32_t, std::vector<pid_t>> startedLines_;
  std::set<std::uint32_t> helpers_;  // clients started by the focused window's process
  std::function<void()> changed_;
};

class x11RecordWatcher : public fetchWatcher {
 public:
  explicit x11RecordWatcher(std::shared_ptr<x11State> s) : s_(std::move(s)) {
    base::Spawn(s_->Run(s_));
  }
  ~x11RecordWatcher() override { s_->Stop(); }
  void Arm() override { s_->Arm(); }
  void Update() override {}  // the recorded stream is read as it comes
  fetchProgress Progress() const override { return s_->Progress(); }
  void OnChange(std::function<void()> fn) override { s_->OnChange(std::move(fn)); }
  void Release() override {}
  void Disarm() override { s_->Disarm(); }
  std::optional<base::Clock::time_point> QuietAt(base::Duration quiet) const override { return s_->QuietAt(quiet); }

 private:
  std::shared_ptr<x11State> s_;
};

}  // namespace

asio::awaitable<std::unique_ptr<fetchWatcher>> watchX11Record(base::Context ctx, bool countPrimary,
                                                              std::size_t textSize, std::string* reason) {
  *reason = "no X server connection for RECORD";
  base::Context attempt = ctx.WithTimeout(std::chrono::seconds(1));
  auto s = std::make_shared<x11State>();
  s->control = co_await X11Conn::Open(attempt);
  X11Conn* control = s->control.get();
  if (control == nullptr) co_return nullptr;

  // What a requestor may ask for to get text; STRING is predefined.
  static const char* const kTextTargets[] = {"UTF8_STRING", "TEXT", "COMPOUND_TEXT", "text/plain;charset=utf-8",
                                             "text/plain"};
  std::string requests = x11QueryExtension("RECORD") + x11QueryExtension("X-Resource") + x11InternAtom("CLIPBOARD", true);
  for (const char* name : kTextTargets) requests += x11InternAtom(name, true);
  const std::size_t want = 3 + std::size(kTextTargets);
  std::vector<std::string> replies;
  const bool asked = co_await control->Send(attempt, std::move(requests));
  if (asked) {
    for (std::size_t i = 0; i < want; ++i) {
      std::optional<std::string> r = co_await control->Next(attempt);
      if (!r || (*r)[0] != 1) break;
      replies.push_back(std::move(*r));
    }
  }
  if (replies.size() != want) co_return nullptr;
  if (replies[0][8] == 0) {
    *reason = "the X server has no RECORD extension";
    co_return nullptr;
  }
  const auto major = static_cast<std::uint8_t>(replies[0][9]);
  if (replies[1][8] != 0) s->resMajor = static_cast<std::uint8_t>(replies[1][9]);
  s->clipboard = x11Get32(replies[2], 8);
  if (countPrimary) s->primary = 1;  // predefined
  s->textSize = textSize;
  s->textTargets.insert(31);  // STRING
  for (std::size_t i = 3; i < replies.size(); ++i) {
    if (const std::uint32_t atom = x11Get32(replies[i], 8); atom != 0) s->textTargets.insert(atom);
  }

  // Then a round trip (GetInputFocus) to learn whether the server accepted the context.
  const std::uint32_t context = control->IdBase() + 1;
  const std::vector<X11RecordRange> ranges = {
      {kDeleteProperty, kGetProperty, 0, 0},
      {kConvertSelection, kConvertSelection, 0, 0},
      {0, 0, kSelectionNotify, kSelectionNotify, true, true},
      {0, 0, kPropertyNotify, kPropertyNotify},
  };
  std::optional<std::string> sync;
  const bool created = co_await control->Send(attempt, x11RecordCreateContext(major, context, ranges) + x11GetInputFocus());
  if (created) sync = co_await control->Next(attempt);
  if (!sync) co_return nullptr;
  if ((*sync)[0] != 1) {
    *reason = "the X server refused to record";
    co_return nullptr;
  }

  s->data = co_await X11Conn::Open(attempt);
  if (!s->data) co_return nullptr;
  std::optional<std::string> start;
  const bool enabled = co_await s->data->Send(attempt, x11RecordEnableContext(major, context));
  if (enabled) start = co_await s->data->Next(attempt);
  if (!start || (*start)[0] != 1 || (*start)[1] != 4) {  // the start-of-data reply comes first
    *reason = "the X server refused to record";
    co_return nullptr;
  }
  co_await s->LearnFocus();
  attempt.Cancel();
  reason->clear();
  co_return std::make_unique<x11RecordWatcher>(std::move(s));
}

}  // namespace clipboard
