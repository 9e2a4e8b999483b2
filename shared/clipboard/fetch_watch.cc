/*
 * Finds the directory from which the clipboard text is served, attaches a fetchWatcher to it (or
 * to the X11 recording), and turns that watcher's progress into answers a caller can await. For
 * wl-copy, BeginNotingCreations must run before the tool starts, because ChooseServedFile
 * afterwards drains the events the kernel queued meanwhile and tests each noted directory. Both
 * that path and RecordX11Answers leave either a watcher or a reason in Impl, which the other
 * methods consult. The two waits share one pattern: they sleep on a timer that the watcher or the
 * context cancels, then look at the state again.
 */
#include "shared/clipboard/fetch_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "shared/base/env.h"
#include "shared/base/fd.h"
#include "shared/base/log.h"
#include "shared/base/task.h"
#include "shared/clipboard/fetch_watcher.h"

namespace clipboard {

namespace {

// Every event queued on an inotify descriptor (non-blocking), in order.
struct inotifyEvent {
  std::uint32_t mask;
  std::string name;
};

// False when the queue could not be read (not when it is merely empty).
bool readEvents(int fd, std::vector<inotifyEvent>& out) {
  // The bytes are read in place as inotify_event records, so the buffer needs that type's
  // alignment.
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // The kernel pads names with NULs and counts the padding in len, so the string is built up
      // to the first NUL while the step to the next record uses the full len.
      out.push_back({ev->mask, ev->len > 0 ? std::string(ev->name) : std::string()});
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

// The name of the only entry of the directory dirPath when it is ours, writable by nobody
// else, and that entry is a regular file of ours holding exactly text; else nullopt.
std::optional<std::string> servedFileOf(const std::string& dirPath, std::string_view text) {
  // The later checks go through this descriptor, not the path, so replacing the directory midway
  // cannot mix the owner of one with the file of another.
  base::Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (dir.Get() < 0 || ::fstat(dir.Get(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;

  // closedir closes the descriptor it was given, and dir is still needed for openat below, so the
  // listing gets a duplicate.
  const int listFd = ::dup(dir.Get());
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

  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from hanging on a FIFO before the
  // S_ISREG check can reject it.
  base::Fd file(::openat(dir.Get(), names[0].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || static_cast<std::size_t>(st.st_size) != text.size()) {
    return std::nullopt;
  }
  std::string content;
  content.reserve(text.size());
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The size was compared before reading; this stops early if the file has grown since.
    if (content.size() > text.size()) return std::nullopt;
  }
  if (content != text) return std::nullopt;
  return names[0];
}

}  // namespace

// State behind one FetchWatch. A successful setup stores watcher and clears reason;
// SetUnobservable drops watcher and sets reason, so the two change together.
struct FetchWatch::Impl {
  std::string reason = "no clipboard write";
  std::string parent;
  int creations = -1;  // inotify on parent while the serving tool runs
  bool serverGone = false;
  std::unique_ptr<fetchWatcher> watcher;
  // Bytes of the watched text, from which WaitFetched computes the grace.
  std::size_t textSize = 0;

  ~Impl() {
    if (creations >= 0) ::close(creations);
  }
};

FetchWatch::FetchWatch() : impl_(std::make_unique<Impl>()) {}
FetchWatch::~FetchWatch() = default;
// A moved-from watch has no Impl, so it may only be destroyed or assigned to.
FetchWatch::FetchWatch(FetchWatch&&) noexcept = default;
FetchWatch& FetchWatch::operator=(FetchWatch&&) noexcept = default;

bool FetchWatch::Observable() const { return impl_->watcher != nullptr; }

const std::string& FetchWatch::Reason() const { return impl_->reason; }

void FetchWatch::SetUnobservable(std::string reason) {
  impl_->watcher.reset();
  impl_->reason = std::move(reason);
}

bool FetchWatch::BeginNotingCreations(const std::string& parent) {
  // This reason survives when ChooseServedFile finds no directory with the prefix.
  SetUnobservable("no wl-copy buffer directory seen");
  if (impl_->creations >= 0) ::close(impl_->creations);
  impl_->parent = parent;
  impl_->creations = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // If only adding the watch fails, the descriptor stays open but yields no events, so
  // ChooseServedFile returns early and the inotify reason stands.
  if (impl_->creations < 0 ||
      ::inotify_add_watch(impl_->creations, parent.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    SetUnobservable(std::string("inotify on ") + parent + ": " + base::OSErrorText(errno));
    return false;
  }
  return true;
}

bool FetchWatch::ServerGone() const { return impl_->serverGone; }

void FetchWatch::ChooseServedFile(std::string_view prefix, std::string_view text) {
  impl_->serverGone = false;
  if (impl_->creations < 0) return;
  // Taking the descriptor out of Impl closes it on every return path and makes a second call
  // return at the check above.
  base::Fd creations(std::exchange(impl_->creations, -1));
  std::vector<inotifyEvent> events;
  readEvents(creations.Get(), events);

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
    // candidates is not empty here, so none_of cannot hold vacuously. lstat makes a dangling
    // symlink under the name count as still present.
    impl_->serverGone = std::none_of(candidates.begin(), candidates.end(), [&](const std::string& name) {
      struct stat st {};
      return ::lstat((impl_->parent + "/" + name).c_str(), &st) == 0;
    });
    SetUnobservable(impl_->serverGone ? "the wl-copy server had already ended"
                                      : "no wl-copy buffer directory of ours holds the text");
    return;
  }

  // Watch first, then check again: nothing read in between goes unseen, and a directory
  // replaced after the first check is refused.
  const std::string dirPath = impl_->parent + "/" + chosen;
  std::string reason;
  const std::optional<std::string> named = servedFileOf(dirPath, text);
  const pid_t compositor = waylandCompositor(base::Getenv("XDG_RUNTIME_DIR"), base::Getenv("WAYLAND_DISPLAY"));
  std::unique_ptr<fetchWatcher> watcher = named ? watchWlCopy(dirPath, *named, &reason, compositor) : nullptr;
  if (!watcher) {
    SetUnobservable(named ? reason : "no wl-copy buffer directory of ours holds the text");
    return;
  }
  // named holds a value here, so both a failed check and a different file name refuse the
  // directory; the local watcher is then destroyed on return.
  if (servedFileOf(dirPath, text) != named) {
    SetUnobservable("no wl-copy buffer directory of ours holds the text");
    return;
  }
  impl_->watcher = std::move(watcher);
  impl_->textSize = text.size();
  impl_->reason.clear();
}

asio::awaitable<void> FetchWatch::RecordX11Answers(base::Context ctx, std::size_t textSize, bool countPrimary) {
  // Set before the first suspension, so the watch reads as unobservable while the recording is
  // being set up.
  SetUnobservable("no X server connection for RECORD");
  std::string reason;
  std::unique_ptr<fetchWatcher> watcher = co_await watchX11Record(ctx, countPrimary, textSize, &reason);
  if (!watcher) {
    SetUnobservable(std::move(reason));
    co_return;
  }
  impl_->watcher = std::move(watcher);
  impl_->textSize = textSize;
  impl_->reason.clear();
}

base::Duration LargeTextGrace(std::size_t size, base::Duration perPipe) {
  if (size <= kPipeCapacity) return base::Duration::zero();
  // Rounds up without adding to size, which could overflow near SIZE_MAX. 100 KiB is 102400 bytes:
  // one full pipe and a remainder give 2, so 80 ms at 40 ms each.
  const std::size_t pipes = size / kPipeCapacity + (size % kPipeCapacity != 0 ? 1 : 0);
  // Comparing before multiplying keeps a huge count from overflowing the duration, and the zero
  // test guards the division. At 40 ms the limit is 5 s / 40 ms = 125 pipes; 126 are capped.
  if (perPipe > base::Duration::zero() && pipes > static_cast<std::size_t>(kLongestLargeTextGrace / perPipe)) {
    return kLongestLargeTextGrace;
  }
  return perPipe * static_cast<std::int64_t>(pipes);
}

asio::awaitable<bool> FetchWatch::WaitQuiet(base::Context ctx, base::Duration quiet, base::Clock::time_point deadline) {
  // This plain pointer is used across suspensions, so the watcher must not be replaced or
  // destroyed while the wait runs.
  fetchWatcher* watcher = impl_->watcher.get();
  if (watcher == nullptr) co_return true;
  asio::steady_timer wake(base::Io());
  watcher->OnChange([&wake] { wake.cancel(); });
  // Declared after wake and so destroyed before it: the callback refers to the timer.
  base::Context::Subscription stop = ctx.OnDone([&wake] { wake.cancel(); });
  bool quietNow = false;
  for (;;) {
    watcher->Update();
    const std::optional<base::Clock::time_point> at = watcher->QuietAt(quiet);
    const base::Clock::time_point now = base::Clock::now();
    // Tested before the context and the deadline, so quiet already reached counts even with a
    // deadline that has passed.
    if (at && *at <= now) {
      quietNow = true;
      break;
    }
    if (ctx.IsDone() || now >= deadline) break;
    // Without a quiet time a read is under way, and only a change, the context or the deadline can
    // wake the loop. The wait's error is ignored because a cancel just means looking again.
    wake.expires_at(at ? std::min(*at, deadline) : deadline);
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The callback refers to the local timer, so it must be removed before the coroutine returns.
  watcher->OnChange(nullptr);
  co_return quietNow;
}

void FetchWatch::Arm() {
  if (impl_->watcher) impl_->watcher->Arm();
}

void FetchWatch::Disarm() {
  if (impl_->watcher) impl_->watcher->Disarm();
}

asio::awaitable<FetchWatch::Outcome> FetchWatch::WaitFetched(base::Context ctx, base::Clock::time_point deadline,
                                                             base::Duration largeTextGrace) {
  fetchWatcher* watcher = impl_->watcher.get();
  if (watcher == nullptr) co_return Outcome::unobservable;
  asio::steady_timer wake(base::Io());
  watcher->OnChange([&wake] { wake.cancel(); });
  base::Context::Subscription stop = ctx.OnDone([&wake] { wake.cancel(); });
  fetchProgress progress;
  Outcome outcome = Outcome::fetched;
  for (;;) {
    watcher->Update();
    progress = watcher->Progress();
    // Checked ahead of cancellation and deadline, so a fetch that has already ended is reported
    // even with a deadline of now.
    if (progress.at == fetchProgress::stage::fetched) break;
    if (progress.at == fetchProgress::stage::broken) {
      outcome = Outcome::notFetched;
      break;
    }
    if (ctx.IsDone()) {
      outcome = Outcome::canceled;
      break;
    }
    if (base::Clock::now() >= deadline) {
      // With no read begun the stage is neither reading nor fetched, which gives notFetched.
      outcome = progress.at == fetchProgress::stage::reading ? Outcome::stillReading : Outcome::notFetched;
      break;
    }
    wake.expires_at(deadline);
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  watcher->OnChange(nullptr);
  stop = base::Context::Subscription();
  // A read still under way keeps its pipe watched: the caller may wait for its end.
  if (outcome != Outcome::stillReading) watcher->Release();
  if (outcome != Outcome::fetched) co_return outcome;

  // progress is a copy, so settle outlives the Release above. For 100 KiB whose pipe was missed
  // this is 80 ms + 300 ms = 380 ms. The deadline does not shorten this wait; only ctx does.
  base::Duration wait = LargeTextGrace(impl_->textSize, largeTextGrace) + progress.settle;
  if (!progress.note.empty()) {
    base::Logf("[clipboard] fetch seen less exactly: %s; Enter waits %v more", progress.note,
               base::FormatDuration(progress.settle));
  }
  if (wait > base::Duration::zero()) {
    base::Error err = co_await base::SleepFor(ctx, wait);
    if (err) co_return Outcome::canceled;
  }
  co_return Outcome::fetched;
}

}  // namespace clipboard
