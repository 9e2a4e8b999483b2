#include "shared/clipboard/fetch_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "shared/base/task.h"
#include "shared/clipboard/x11_conn.h"

namespace clipboard {

namespace {

// Every event queued on an inotify descriptor (non-blocking), in order.
struct inotifyEvent {
  std::uint32_t mask;
  std::string name;
};

// False when the queue could not be read (not when it is merely empty).
bool readEvents(int fd, std::vector<inotifyEvent>& out) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      out.push_back({ev->mask, ev->len > 0 ? std::string(ev->name) : std::string()});
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The name of the only entry of the directory dirPath when it is ours, writable by nobody
// else, and that entry is a regular file of ours holding exactly text; else nullopt.
std::optional<std::string> servedFileOf(const std::string& dirPath, std::string_view text) {
  fdCloser dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;

  const int listFd = ::dup(dir.get());
  if (listFd < 0) return std::nullopt;
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    ::close(listFd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(list)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(list);
  if (names.size() != 1) return std::nullopt;

  fdCloser file(::openat(dir.get(), names[0].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || static_cast<std::size_t>(st.st_size) != text.size()) {
    return std::nullopt;
  }
  std::string content;
  content.reserve(text.size());
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > text.size()) return std::nullopt;
  }
  if (content != text) return std::nullopt;
  return names[0];
}

}  // namespace

// The X RECORD side: a control connection that owns the record context, and the connection
// on which the server streams what it records.
struct x11Answers {
  std::unique_ptr<X11Conn> control, data;
  std::uint32_t clipboard = 0;
  std::uint32_t primary = 0;  // PRIMARY (1) when its answers count too, else 0
  std::set<std::uint32_t> textTargets;
  std::string pending;  // bytes of a record reply not complete yet
  long sinceArm = 0;

  // Reads what has arrived; false when the stream ended or broke.
  bool drain() {
    char buf[8192];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = data->Socket().read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) return false;
      pending.append(buf, n);
    }
    while (pending.size() >= 32) {
      if (pending[0] == 0) return false;  // an error
      if (pending[0] != 1) {              // an event every client gets (MappingNotify)
        pending.erase(0, 32);
        continue;
      }
      const std::size_t total = 32 + 4 * static_cast<std::size_t>(x11Get32(pending, 4));
      if (total > (1u << 20)) return false;
      if (pending.size() < total) break;
      if (pending[1] == 5) return false;  // end of data
      if (pending[1] == 0) count(std::string_view(pending).substr(32, total - 32), pending[9] != 0);
      pending.erase(0, total);
    }
    return true;
  }

  // Events delivered by the server, 32 bytes each.
  void count(std::string_view events, bool swapped) {
    for (std::size_t at = 0; at + 32 <= events.size(); at += 32) {
      const std::string_view event = events.substr(at, 32);
      if (x11TextAnswer(event, swapped, clipboard, textTargets) ||
          (primary != 0 && x11TextAnswer(event, swapped, primary, textTargets))) {
        ++sinceArm;
      }
    }
  }
};

struct FetchWatch::Impl {
  std::string reason = "no clipboard write";
  std::string parent;
  int creations = -1;  // inotify on parent while the serving tool runs

  std::unique_ptr<x11Answers> x11;  // set while X11 answers are recorded
  std::unique_ptr<asio::posix::stream_descriptor> served;  // inotify on the served directory
  std::string fileName;
  std::size_t textSize = 0;
  long opens = 0;  // reads of the file begun, since the watch started
  long closes = 0;
  long opensSinceArm = 0;
  bool broken = false;

  ~Impl() {
    if (creations >= 0) ::close(creations);
  }

  void drain() {
    if (x11 && !broken && !x11->drain()) broken = true;
    if (!served || broken) return;
    std::vector<inotifyEvent> events;
    if (!readEvents(served->native_handle(), events)) broken = true;
    for (const inotifyEvent& ev : events) {
      if ((ev.mask & IN_Q_OVERFLOW) != 0) broken = true;
      if ((ev.mask & IN_ISDIR) != 0 || ev.name != fileName) continue;
      if ((ev.mask & IN_OPEN) != 0) {
        ++opens;
        ++opensSinceArm;
      }
      if ((ev.mask & IN_CLOSE) != 0) ++closes;
    }
  }

  // A read begun after Arm() is over, and so is every read that was under way.
  bool fetched() const { return x11 ? x11->sinceArm > 0 : opensSinceArm > 0 && closes >= opens; }
  // A read begun after Arm() has not ended yet.
  bool reading() const { return !x11 && opensSinceArm > 0; }
};

FetchWatch::FetchWatch() : impl_(std::make_unique<Impl>()) {}
FetchWatch::~FetchWatch() = default;
FetchWatch::FetchWatch(FetchWatch&&) noexcept = default;
FetchWatch& FetchWatch::operator=(FetchWatch&&) noexcept = default;

bool FetchWatch::Observable() const { return impl_->served != nullptr || impl_->x11 != nullptr; }

const std::string& FetchWatch::Reason() const { return impl_->reason; }

void FetchWatch::SetUnobservable(std::string reason) {
  impl_->served.reset();
  impl_->x11.reset();
  impl_->reason = std::move(reason);
}

bool FetchWatch::BeginNotingCreations(const std::string& parent) {
  SetUnobservable("no wl-copy buffer directory seen");
  if (impl_->creations >= 0) ::close(impl_->creations);
  impl_->parent = parent;
  impl_->creations = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->creations < 0 ||
      ::inotify_add_watch(impl_->creations, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    SetUnobservable(std::string("inotify on ") + parent + ": " + base::OSErrorText(errno));
    return false;
  }
  return true;
}

void FetchWatch::ChooseServedFile(std::string_view prefix, std::string_view text) {
  if (impl_->creations < 0) return;
  fdCloser creations(std::exchange(impl_->creations, -1));
  std::vector<inotifyEvent> events;
  readEvents(creations.get(), events);

  std::vector<std::string> candidates;
  for (const inotifyEvent& ev : events) {
    if ((ev.mask & IN_ISDIR) != 0 && ev.name.starts_with(prefix)) candidates.push_back(ev.name);
  }
  if (candidates.empty()) return;  // reason stays "no ... seen"

  std::string chosen;
  for (const std::string& name : candidates) {
    if (!servedFileOf(impl_->parent + "/" + name, text)) continue;
    if (!chosen.empty()) {
      SetUnobservable("more than one wl-copy buffer directory holds the text");
      return;
    }
    chosen = name;
  }
  if (chosen.empty()) {
    SetUnobservable("no wl-copy buffer directory of ours holds the text");
    return;
  }

  // Watch first, then check again: nothing read in between goes unseen, and a directory
  // replaced after the first check is refused.
  const std::string dirPath = impl_->parent + "/" + chosen;
  fdCloser fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd.get() < 0 ||
      ::inotify_add_watch(fd.get(), dirPath.c_str(), IN_OPEN | IN_CLOSE | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    SetUnobservable(std::string("inotify on ") + dirPath + ": " + base::OSErrorText(errno));
    return;
  }
  const std::optional<std::string> file = servedFileOf(dirPath, text);
  if (!file) {
    SetUnobservable("no wl-copy buffer directory of ours holds the text");
    return;
  }
  impl_->served = std::make_unique<asio::posix::stream_descriptor>(base::Io(), fd.release());
  impl_->fileName = *file;
  impl_->textSize = text.size();
  impl_->reason.clear();
}

asio::awaitable<void> FetchWatch::RecordX11Answers(base::Context ctx, std::size_t textSize, bool countPrimary) {
  SetUnobservable("no X server connection for RECORD");
  base::Context attempt = ctx.WithTimeout(std::chrono::seconds(1));
  auto answers = std::make_unique<x11Answers>();
  answers->control = co_await X11Conn::Open(attempt);
  X11Conn* control = answers->control.get();
  if (control == nullptr) co_return;

  // What a requestor may ask for to get text; STRING is predefined.
  static const char* const kTextTargets[] = {"UTF8_STRING", "TEXT", "COMPOUND_TEXT", "text/plain;charset=utf-8",
                                             "text/plain"};
  std::string requests = x11QueryExtension("RECORD") + x11InternAtom("CLIPBOARD", true);
  for (const char* name : kTextTargets) requests += x11InternAtom(name, true);
  std::vector<std::string> replies;
  if (co_await control->Send(attempt, std::move(requests))) {
    for (std::size_t i = 0; i < 2 + std::size(kTextTargets); ++i) {
      std::optional<std::string> r = co_await control->Next(attempt);
      if (!r || (*r)[0] != 1) break;
      replies.push_back(std::move(*r));
    }
  }
  if (replies.size() != 2 + std::size(kTextTargets)) co_return;
  if (replies[0][8] == 0) {
    SetUnobservable("the X server has no RECORD extension");
    co_return;
  }
  const auto major = static_cast<unsigned char>(replies[0][9]);
  answers->clipboard = x11Get32(replies[1], 8);
  if (countPrimary) answers->primary = 1;  // predefined
  answers->textTargets.insert(31);  // STRING
  for (std::size_t i = 2; i < replies.size(); ++i) {
    if (const std::uint32_t atom = x11Get32(replies[i], 8); atom != 0) answers->textTargets.insert(atom);
  }

  // CreateContext for all clients, one range: delivered SelectionNotify events only. Then a
  // round trip (GetInputFocus) to learn whether the server accepted it.
  const std::uint32_t context = control->IdBase() + 1;
  std::string create;
  create += static_cast<char>(major);
  create += static_cast<char>(1);
  x11Put16(create, 12);
  x11Put32(create, context);
  x11Put32(create, 0);  // no element headers
  x11Put32(create, 1);  // one client selector
  x11Put32(create, 1);  // one range
  x11Put32(create, 3);  // all clients
  std::string range(24, '\0');
  range[16] = range[17] = static_cast<char>(31);  // delivered events: SelectionNotify
  create += range;
  create += static_cast<char>(43);
  create += '\0';
  x11Put16(create, 1);
  std::optional<std::string> sync;
  if (co_await control->Send(attempt, std::move(create))) sync = co_await control->Next(attempt);
  if (!sync) co_return;
  if ((*sync)[0] != 1) {
    SetUnobservable("the X server refused to record");
    co_return;
  }

  answers->data = co_await X11Conn::Open(attempt);
  if (!answers->data) co_return;
  std::string enable;
  enable += static_cast<char>(major);
  enable += static_cast<char>(5);
  x11Put16(enable, 2);
  x11Put32(enable, context);
  std::optional<std::string> start;
  if (co_await answers->data->Send(attempt, std::move(enable))) start = co_await answers->data->Next(attempt);
  if (!start || (*start)[0] != 1 || (*start)[1] != 4) {  // the start-of-data reply comes first
    SetUnobservable("the X server refused to record");
    co_return;
  }
  attempt.Cancel();
  boost::system::error_code ec;
  answers->data->Socket().non_blocking(true, ec);
  if (ec) co_return;
  impl_->x11 = std::move(answers);
  impl_->textSize = textSize;
  impl_->broken = false;
  impl_->reason.clear();
}

base::Duration LargeTextGrace(std::size_t size, base::Duration perPipe) {
  if (size <= kPipeCapacity) return base::Duration::zero();
  const std::size_t pipes = size / kPipeCapacity + (size % kPipeCapacity != 0 ? 1 : 0);
  if (perPipe > base::Duration::zero() && pipes > static_cast<std::size_t>(kLongestLargeTextGrace / perPipe)) {
    return kLongestLargeTextGrace;
  }
  return perPipe * static_cast<std::int64_t>(pipes);
}

void FetchWatch::Arm() {
  impl_->drain();
  impl_->opensSinceArm = 0;
  if (impl_->x11) impl_->x11->sinceArm = 0;
}

asio::awaitable<FetchWatch::Outcome> FetchWatch::WaitFetched(base::Context ctx, base::Clock::time_point deadline,
                                                             base::Duration largeTextGrace) {
  if (!Observable()) co_return Outcome::unobservable;
  for (;;) {
    impl_->drain();
    if (impl_->fetched()) break;
    if (impl_->broken) co_return Outcome::notFetched;
    if (ctx.IsDone()) co_return Outcome::canceled;
    if (base::Clock::now() >= deadline) co_return impl_->reading() ? Outcome::stillReading : Outcome::notFetched;

    base::Context wait = ctx.WithDeadline(deadline);
    boost::system::error_code ec;
    if (impl_->x11) {
      auto& sock = impl_->x11->data->Socket();
      base::Context::Subscription stop = wait.OnDone([&sock] {
        boost::system::error_code ignored;
        sock.cancel(ignored);
      });
      if (wait.IsDone()) continue;
      co_await sock.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      asio::posix::stream_descriptor* served = impl_->served.get();
      base::Context::Subscription stop = wait.OnDone([served] {
        boost::system::error_code ignored;
        served->cancel(ignored);
      });
      if (wait.IsDone()) continue;
      co_await served->async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    }
    wait.Cancel();
  }
  if (const base::Duration grace = LargeTextGrace(impl_->textSize, largeTextGrace); grace > base::Duration::zero()) {
    base::Error err = co_await base::SleepFor(ctx, grace);
    if (err) co_return Outcome::canceled;
  }
  co_return Outcome::fetched;
}

}  // namespace clipboard
