// The Wayland watcher. wl-copy 2.1's server forks a child for every paste request that makes
// the transfer pipe its stdout and execs `cat FILE`, so the write end lives only in that short
// `cat`. One inotify descriptor sees all of it, reading no data:
// - the buffer file: IN_OPEN when a cat starts reading it, IN_CLOSE when all of it is in the
//   pipe (which holds 64 KiB: for a short text before the window has read a byte);
// - the `cat` executable: IN_OPEN when it is exec'd, 3-8 ms before it opens the file, time to
//   find that process in /proc (ours, that executable, our file as its only argument) and
//   open its fd 1 read-only, non-blocking;
// - that pipe: IN_CLOSE_WRITE when cat has gone, IN_CLOSE_NOWRITE when the window closes its
//   read end. A toolkit closes it once it has read to the end, in the callback that queues
//   the insertion, so a key sent after that close queues behind the paste.
// Our read end is never read from. It adds a reader, so a cat writing into a full pipe whose
// real reader left unseen would wait for us: the pipe is given up after kPipeStallBound
// without a read or write, at once at the reader's close, kReaderCloseBound after cat's end,
// on any error, on Release() and on destruction.
//
// The watch on the cat executable sees every cat started on the machine, by anyone, and each
// one armed sends us searching /proc (30 searches of every process in its window): it lives
// from Arm() to Disarm() only, the time of one delivery's chord and Enter. Before and after,
// only the buffer file's directory is watched, which nothing but a read of our text sets off,
// and a read under way keeps the next write waiting (QuietAt).
//
// A compositor may relay the paste instead of handing the window's pipe to wl-copy: mutter
// reads the transfer pipe itself and copies the bytes into the pipe the window gave it. Then
// the close of the transfer pipe is mutter's, and the window may not have read a byte (a GTK
// text view on GNOME got Enter before its text 1 in 200 times). So when the compositor holds
// the read end of the transfer pipe, the pipes it writes into that are new since Arm() (the
// window asks after the chord) are watched too, from the compositor's /proc entry, the same
// way and with the same bounds: their readers' closes end the fetch.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/fd.h"
#include "shared/base/process.h"
#include "shared/clipboard/fetch_watch.h"
#include "shared/clipboard/fetch_watcher.h"

namespace clipboard {

bool cmdlineNamesOnly(std::string_view cmdline, std::string_view filePath) {
  // "prog\0FILE\0": exactly two arguments, the second our file.
  if (cmdline.empty() || cmdline.back() != '\0') return false;
  const std::size_t first = cmdline.find('\0');
  if (first == 0 || first == std::string_view::npos) return false;
  const std::string_view rest = cmdline.substr(first + 1);
  return rest.size() == filePath.size() + 1 && rest.substr(0, filePath.size()) == filePath;
}

namespace {

std::optional<std::string> readLinkAt(int dir, const char* name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> readSmallFileAt(int dir, const char* name, std::size_t limit) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One pipe descriptor of another process.
struct pipeEnd {
  ino_t ino = 0;
  int fd = -1;
  int accmode = 0;  // O_RDONLY or O_WRONLY
};

// The pipes process pid has open, from its /proc entry (links and flags, no data).
std::vector<pipeEnd> pipesOf(pid_t pid) {
  std::vector<pipeEnd> out;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  const std::string infoDir = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* fds = ::opendir(fdDir.c_str());
  if (fds == nullptr) return out;
  const int info = ::open(infoDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    const std::optional<std::string> link = readLinkAt(::dirfd(fds), e->d_name);
    if (!link || link->rfind("pipe:[", 0) != 0) continue;
    const std::optional<std::string> text = info < 0 ? std::nullopt : readSmallFileAt(info, e->d_name, 4096);
    const std::size_t at = text ? text->find("flags:") : std::string::npos;
    if (at == std::string::npos) continue;
    out.push_back({static_cast<ino_t>(std::strtoull(link->c_str() + 6, nullptr, 10)),
                   static_cast<int>(std::strtol(e->d_name, nullptr, 10)),
                   static_cast<int>(std::strtol(text->c_str() + at + 6, nullptr, 8) & O_ACCMODE)});
  }
  if (info >= 0) ::close(info);
  ::closedir(fds);
  return out;
}

// The real path of the `cat` that wl-copy's server will exec (it looks it up on our PATH).
std::string catExecutable() {
  const std::string found = base::LookPath("cat");
  if (found.empty()) return {};
  char real[PATH_MAX];
  if (::realpath(found.c_str(), real) == nullptr) return {};
  return real;
}

}  // namespace

bool isOurCat(int procDir, const std::string& catPath, const std::string& filePath) {
  struct stat st {};
  if (::fstat(procDir, &st) != 0 || st.st_uid != ::geteuid()) return false;
  const std::optional<std::string> exe = readLinkAt(procDir, "exe");
  if (!exe || *exe != catPath) return false;
  const std::optional<std::string> cmdline = readSmallFileAt(procDir, "cmdline", 2 * PATH_MAX);
  return cmdline && cmdlineNamesOnly(*cmdline, filePath);
}

namespace {

// One paste request's transfer pipe, from the time its cat was found.
struct transfer {
  pid_t pid = -1;
  bool relayed = false;  // a pipe the compositor writes into for the window, not a cat's
  ino_t ino = 0;
  int fd = -1;  // our read end; -1 once let go
  int wd = -1;  // the inotify watch on the pipe
  bool writerGone = false;
  bool readerClosed = false;
  bool givenUp = false;  // let go before the reader's close was seen
  base::Clock::time_point lastActivity{};
  base::Clock::time_point writerGoneAt{};
};

class wlCopyState : public std::enable_shared_from_this<wlCopyState> {
 public:
  wlCopyState(int inotifyFd, std::string dirPath, std::string fileName, pid_t compositor)
      : ino_(base::Io(), inotifyFd),
        timer_(base::Io()),
        dirPath_(std::move(dirPath)),
        fileName_(std::move(fileName)),
        filePath_(dirPath_ + "/" + fileName_),
        compositor_(compositor) {}

  // False with *reason set when the directory cannot be watched.
  bool Start(std::string* reason) {
    wdDir_ = ::inotify_add_watch(ino_.native_handle(), dirPath_.c_str(),
                                 IN_OPEN | IN_CLOSE | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wdDir_ < 0) {
      *reason = "inotify on " + dirPath_ + ": " + base::OSErrorText(errno);
      return false;
    }
    catPath_ = catExecutable();
    if (catPath_.empty()) miss_ = "no cat on PATH to watch";
    waitForEvents();
    return true;
  }

  void Stop() {
    stopped_ = true;
    releaseAll();
    boost::system::error_code ignored;
    timer_.cancel();
    ino_.close(ignored);
    changed_ = nullptr;
  }

  // A missing cat watch is only noted: reads of the file are still seen, less exactly.
  void Arm() {
    drain();
    if (!catPath_.empty() && wdCat_ < 0 && !stopped_ && !broken_) {
      wdCat_ = ::inotify_add_watch(ino_.native_handle(), catPath_.c_str(), IN_OPEN);
      if (wdCat_ < 0) miss_ = "inotify on " + catPath_ + ": " + base::OSErrorText(errno);
    }
    armed_ = true;
    opensSinceArm_ = 0;
    relayUnseen_ = false;
    compositorPipesAtArm_.clear();
    if (compositor_ > 0) {
      for (const pipeEnd& p : pipesOf(compositor_)) {
        if (p.accmode == O_WRONLY) compositorPipesAtArm_.push_back(p.ino);
      }
    }
  }

  // What came while armed is handled first; the pipes of reads under way stay watched until
  // their readers close them or their bounds pass.
  void Disarm() {
    drain();
    armed_ = false;
    searchUntil_.reset();
    compositorPipesAtArm_.clear();
    if (wdCat_ >= 0 && ino_.is_open()) ::inotify_rm_watch(ino_.native_handle(), wdCat_);
    wdCat_ = -1;
  }

  void OnChange(std::function<void()> fn) { changed_ = std::move(fn); }

  void Update() { drain(); }

  // A read of our file under way: a cat has it open, or a pipe we watch has not been closed
  // by its reader. Whoever reads (the window, a clipboard manager): the next write waits.
  bool ReadUnderWay() const {
    if (broken_ || stopped_) return false;
    if (opens_ > closes_) return true;
    return std::any_of(transfers_.begin(), transfers_.end(), [](const transfer& t) { return t.fd >= 0; });
  }

  void ReleaseAll() { releaseAll(); }

  fetchProgress Progress() const {
    fetchProgress p;
    if (broken_) {
      p.at = fetchProgress::stage::broken;
      return p;
    }
    if (!armed_ || (opensSinceArm_ == 0 && transfers_.empty())) return p;
    bool underWay = opens_ > closes_;
    long lost = 0, cats = 0;
    for (const transfer& t : transfers_) {
      if (!t.relayed) ++cats;
      if (t.readerClosed) continue;
      if (t.givenUp) {
        ++lost;
      } else {
        underWay = true;
      }
    }
    if (underWay) {
      p.at = fetchProgress::stage::reading;
      return p;
    }
    p.at = fetchProgress::stage::fetched;
    const long unwatched = std::max(0L, opensSinceArm_ - cats);
    if (lost > 0 || unwatched > 0 || relayUnseen_) {
      p.settle = kMissedPipeSettle;
      p.note = lost > 0        ? "the transfer pipe was given up before its reader closed it"
               : unwatched > 0 ? "the transfer pipe was not seen (" + (miss_.empty() ? "cat not found" : miss_) + ")"
                               : "the compositor relayed the paste and its pipe to the window was not seen";
    }
    return p;
  }

 private:
  void waitForEvents() {
    if (stopped_) return;
    ino_.async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) {
                      if (self->stopped_ || ec == asio::error::operation_aborted) return;
                      if (ec) {
                        self->breakDown();
                        return;
                      }
                      self->drain();
                      self->waitForEvents();
                    });
  }

  void breakDown() {
    broken_ = true;
    releaseAll();
    notify();
  }

  // Handles every queued event, then the timed checks.
  void drain() {
    if (stopped_ || broken_) return;
    alignas(inotify_event) char buf[16384];
    bool any = false;
    for (;;) {
      const ssize_t n = ::read(ino_.native_handle(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        breakDown();
        return;
      }
      any = true;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        handle(ev->wd, ev->mask, ev->len > 0 ? std::string_view(ev->name) : std::string_view());
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (broken_) return;
      }
    }
    if (any) {
      check();
      notify();
    }
  }

  void handle(int wd, std::uint32_t mask, std::string_view name) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
      breakDown();
      return;
    }
    if (wd == wdDir_) {
      if ((mask & IN_ISDIR) != 0 || name != fileName_) return;
      if ((mask & IN_OPEN) != 0) {
        ++opens_;
        if (armed_) {
          ++opensSinceArm_;
          findCats();  // cat has exec'd by now
        }
      }
      if ((mask & IN_CLOSE) != 0) ++closes_;
      return;
    }
    if (wd == wdCat_) {
      if ((mask & IN_OPEN) != 0 && armed_) {
        searchUntil_ = base::Clock::now() + kCatSearchWindow;
        findCats();
      }
      return;
    }
    for (transfer& t : transfers_) {
      if (t.wd != wd || t.fd < 0) continue;
      t.lastActivity = base::Clock::now();
      if ((mask & IN_CLOSE_WRITE) != 0 && !t.writerGone) {
        t.writerGone = true;
        t.writerGoneAt = t.lastActivity;
      }
      if ((mask & IN_CLOSE_NOWRITE) != 0) {
        t.readerClosed = true;
        release(t);
      }
    }
  }

  // Looks for cats of ours reading our file that are not watched yet.
  void findCats() {
    if (catPath_.empty() || stopped_) return;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
      miss_ = "/proc: " + base::OSErrorText(errno);
      return;
    }
    const uid_t me = ::geteuid();
    while (const dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      if (std::any_of(transfers_.begin(), transfers_.end(),
                      [&](const transfer& t) { return !t.relayed && t.pid == pid; })) {
        continue;
      }
      struct stat st {};
      if (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0 || st.st_uid != me) continue;
      const int dir = ::openat(::dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) continue;
      if (isOurCat(dir, catPath_, filePath_)) watchPipeOf(static_cast<pid_t>(pid), dir);
      ::close(dir);
    }
    ::closedir(proc);
  }

  // Opens the pipe that is fd 1 of the cat at procDir and watches it.
  void watchPipeOf(pid_t pid, int procDir) {
    struct stat before {}, after {};
    if (::fstatat(procDir, "fd/1", &before, 0) != 0) {
      miss_ = "fd 1 of cat: " + base::OSErrorText(errno);
      return;
    }
    if (!S_ISFIFO(before.st_mode)) {
      miss_ = "fd 1 of cat is not a pipe";
      return;
    }
    const int fd = ::openat(procDir, "fd/1", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      miss_ = "fd 1 of cat: " + base::OSErrorText(errno);
      return;
    }
    if (::fstat(fd, &after) != 0 || !S_ISFIFO(after.st_mode) || after.st_ino != before.st_ino ||
        after.st_dev != before.st_dev) {
      ::close(fd);
      miss_ = "fd 1 of cat changed";
      return;
    }
    transfer* t = watchReadEnd(fd, pid, after.st_ino, false);
    if (t == nullptr) {
      miss_ = "inotify on the transfer pipe: " + base::OSErrorText(errno);
      return;
    }
    // The watch came after the writer was found alive; if cat has gone in between, its close
    // was before the watch and comes as no event: then the reader's close is still to come
    // only when cat still holds the pipe now.
    struct stat still {};
    if (::fstatat(procDir, "fd/1", &still, 0) != 0 || still.st_ino != after.st_ino) {
      t->writerGone = true;
      t->writerGoneAt = t->lastActivity;
    }
    if (compositor_ > 0) watchRelayOf(after.st_ino);
  }

  // Watches the pipe behind fd, a read end of ours (closed on failure, errno kept), as a
  // transfer written by pid.
  transfer* watchReadEnd(int fd, pid_t pid, ino_t ino, bool relayed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(ino_.native_handle(), self.c_str(),
                                       IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ACCESS | IN_MODIFY);
    if (wd < 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return nullptr;
    }
    transfer t;
    t.pid = pid;
    t.relayed = relayed;
    t.fd = fd;
    t.wd = wd;
    t.ino = ino;
    t.lastActivity = base::Clock::now();
    return &transfers_.emplace_back(t);
  }

  // When the compositor itself reads the transfer pipe, watches the pipes it writes into that
  // are new since Arm(): the window's. None found (the compositor was done with it before we
  // looked, or relays to an X11 window through a property) leaves the fallback pause.
  void watchRelayOf(ino_t transferPipe) {
    const std::vector<pipeEnd> pipes = pipesOf(compositor_);
    if (std::none_of(pipes.begin(), pipes.end(),
                     [&](const pipeEnd& p) { return p.accmode == O_RDONLY && p.ino == transferPipe; })) {
      return;
    }
    bool watched = false;
    for (const pipeEnd& p : pipes) {
      if (p.accmode != O_WRONLY ||
          std::find(compositorPipesAtArm_.begin(), compositorPipesAtArm_.end(), p.ino) != compositorPipesAtArm_.end()) {
        continue;
      }
      if (std::any_of(transfers_.begin(), transfers_.end(), [&](const transfer& t) { return t.ino == p.ino; })) {
        watched = true;
        continue;
      }
      watched = watchRelayedPipe(p.ino, p.fd) || watched;
    }
    if (!watched) relayUnseen_ = true;
  }

  // Opens the compositor's descriptor fd (a pipe it writes into, inode ino) read-only and
  // watches it like a cat's.
  bool watchRelayedPipe(ino_t ino, int fd) {
    const std::string path = "/proc/" + std::to_string(compositor_) + "/fd/" + std::to_string(fd);
    const int ours = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (ours < 0) return false;
    struct stat st {};
    if (::fstat(ours, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_ino != ino) {
      ::close(ours);
      return false;
    }
    transfer* t = watchReadEnd(ours, compositor_, ino, true);
    if (t == nullptr) return false;
    // As for cat: a write end closed before the watch gives no event.
    const std::optional<std::string> still = readLinkAt(AT_FDCWD, path.c_str());
    if (!still || *still != "pipe:[" + std::to_string(ino) + "]") {
      t->writerGone = true;
      t->writerGoneAt = t->lastActivity;
    }
    return true;
  }

  // The inotify watch first: otherwise our own close is seen as the reader's.
  void release(transfer& t) {
    if (t.fd < 0) return;
    if (t.wd >= 0 && ino_.is_open()) ::inotify_rm_watch(ino_.native_handle(), t.wd);
    ::close(t.fd);
    t.fd = -1;
    if (!t.readerClosed) t.givenUp = true;
  }

  void releaseAll() {
    for (transfer& t : transfers_) release(t);
  }

  // The bounds on the pipes we hold, and the search for a cat; arms the timer for the next.
  void check() {
    if (stopped_ || broken_) return;
    const base::Clock::time_point now = base::Clock::now();
    bool changed = false;
    std::optional<base::Clock::time_point> next;
    const auto soonest = [&next](base::Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    for (transfer& t : transfers_) {
      if (t.fd < 0) continue;
      const base::Clock::time_point until =
          t.writerGone ? t.writerGoneAt + kReaderCloseBound : t.lastActivity + kPipeStallBound;
      if (now >= until) {
        release(t);
        changed = true;
      } else {
        soonest(until);
      }
    }
    if (searchUntil_ && now < *searchUntil_) {
      soonest(std::min(*searchUntil_, now + kCatSearchEvery));
    } else {
      searchUntil_.reset();
    }
    if (changed) notify();
    if (!next) return;
    timer_.expires_at(*next);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped_) return;
      if (self->searchUntil_) {
        const std::size_t before = self->transfers_.size();
        self->findCats();
        if (self->transfers_.size() != before) self->searchUntil_.reset();
      }
      self->drain();
      self->check();
      self->notify();
    });
  }

  void notify() {
    if (changed_) changed_();
  }

  asio::posix::stream_descriptor ino_;
  asio::steady_timer timer_;
  std::string dirPath_, fileName_, filePath_, catPath_;
  int wdDir_ = -1, wdCat_ = -1;
  bool armed_ = false, broken_ = false, stopped_ = false;
  long opens_ = 0, closes_ = 0, opensSinceArm_ = 0;
  std::vector<transfer> transfers_;  // found since Arm()
  std::optional<base::Clock::time_point> searchUntil_;
  std::string miss_;  // why the last pipe was not watched
  // The Wayland compositor (0: unknown), the pipes it wrote into at Arm(), and whether it
  // relayed a transfer without a pipe of the window's to be seen.
  pid_t compositor_ = 0;
  std::vector<ino_t> compositorPipesAtArm_;
  bool relayUnseen_ = false;
  std::function<void()> changed_;
};

class wlCopyWatcher : public fetchWatcher {
 public:
  explicit wlCopyWatcher(std::shared_ptr<wlCopyState> s) : s_(std::move(s)) {}
  ~wlCopyWatcher() override { s_->Stop(); }
  void Arm() override { s_->Arm(); }
  void Update() override { s_->Update(); }
  fetchProgress Progress() const override { return s_->Progress(); }
  void OnChange(std::function<void()> fn) override { s_->OnChange(std::move(fn)); }
  void Release() override { s_->ReleaseAll(); }
  void Disarm() override { s_->Disarm(); }
  // A later fetch cannot be told from a clipboard manager's read: only one under way counts.
  std::optional<base::Clock::time_point> QuietAt(base::Duration) const override {
    if (s_->ReadUnderWay()) return std::nullopt;
    return base::Clock::now();
  }

 private:
  std::shared_ptr<wlCopyState> s_;
};

}  // namespace

pid_t waylandCompositor(const std::string& runtimeDir, const std::string& display) {
  if (display.empty() || (display.front() != '/' && runtimeDir.empty())) return 0;
  const std::string path = display.front() == '/' ? display : runtimeDir + "/" + display;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return 0;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const base::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.Get() < 0 || ::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 0;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

std::unique_ptr<fetchWatcher> watchWlCopy(const std::string& dirPath, const std::string& fileName,
                                          std::string* reason, pid_t compositor) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    *reason = std::string("inotify: ") + base::OSErrorText(errno);
    return nullptr;
  }
  auto state = std::make_shared<wlCopyState>(fd, dirPath, fileName, compositor);
  if (!state->Start(reason)) {
    state->Stop();
    return nullptr;
  }
  return std::make_unique<wlCopyWatcher>(std::move(state));
}

}  // namespace clipboard
