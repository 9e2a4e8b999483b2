// Watching the focused window fetch the clipboard, against a fake wl-copy that serves like
// the real one: a fresh buffer directory per write holding the text in one file. The test
// itself plays the window (and the clipboard manager) by reading that file.
#include "shared/clipboard/fetch_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/fd.h"
#include "shared/base/process.h"
#include "shared/base/task.h"
#include "shared/clipboard/clipboard.h"
#include "shared/clipboard/fetch_watcher.h"
#include "shared/clipboard/internal.h"
#include "shared/testsupport/testsupport.h"

namespace clipboard {
namespace {

using namespace std::chrono_literals;
using Outcome = FetchWatch::Outcome;
using testsupport::ScopedEnv;

// The regular write of the fake wl-copy: a buffer directory under $FAKE_BUFFERS holding the
// text as "stdin", like wl-copy 2.1.0. The primary write (-p) gets a directory of its own.
// extra runs afterwards with $d set to the directory.
std::string servingWlCopy(std::string_view extra = "") {
  return "case \"$*\" in *--clear*) exit 0;; esac\n"
         "d=$(/bin/mktemp -d \"$FAKE_BUFFERS/wl-copy-buffer-XXXXXX\") || exit 1\n"
         "/bin/cp \"$FAKE_OUT/wl-copy.stdin\" \"$d/stdin\"\n"
         "echo \"$d\" >>\"$FAKE_OUT/dirs\"\n" +
         std::string(extra);
}

class FetchWatchTest : public ::testing::Test {
 protected:
  // Writes text through SetContext; the watch tells where it is served from.
  FetchWatch write(const std::string& text) {
    FetchWatch watch;
    base::Error err = base::RunSync(SetContext(base::Context::Background(), text, watch, options_));
    EXPECT_FALSE(err) << err.Text();
    return watch;
  }

  // The directory of the regular write (the first one the fake made).
  std::string servedDir() const {
    const std::string dirs = tools_.Read("dirs");
    return dirs.substr(0, dirs.find('\n'));
  }

  // One complete read of the served file, as a paste request makes it.
  void fetch() const { (void)testsupport::ReadFile(servedDir() + "/stdin"); }

  static Outcome wait(FetchWatch& watch, base::Duration limit, base::Context ctx = base::Context::Background()) {
    return base::RunSync(watch.WaitFetched(ctx, base::Clock::now() + limit));
  }

  testsupport::TempDir buffers_;
  // wl-copy's buffer directories are looked for here, not among everybody's in /tmp.
  WriteOptions options_{.primary = false, .wlCopyBufferParent = buffers_.path()};
  ScopedEnv backend_{"FERRYPAD_CLIPBOARD_BACKEND", "wl-copy"};
  ScopedEnv fakeBuffers_{"FAKE_BUFFERS", buffers_.path()};
  testsupport::FakeTools tools_;
};

TEST_F(FetchWatchTest, AFetchAfterArmingIsSeenAndOnlyThen) {
  tools_.Add("wl-copy", servingWlCopy());
  FetchWatch watch = write("héllo 你好");
  ASSERT_TRUE(watch.Observable()) << watch.Reason();
  EXPECT_EQ(watch.Reason(), "");

  fetch();  // a clipboard manager reads every new selection at once
  watch.Arm();
  EXPECT_EQ(wait(watch, 0ms), Outcome::notFetched) << "a read before the chord must not count";

  fetch();
  EXPECT_EQ(wait(watch, 30s), Outcome::fetched);
}

TEST_F(FetchWatchTest, AReadUnderWayAtTheChordMustEndToo) {
  tools_.Add("wl-copy", servingWlCopy());
  FetchWatch watch = write("text");
  ASSERT_TRUE(watch.Observable()) << watch.Reason();

  const int slowReader = ::open((servedDir() + "/stdin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(slowReader, 0);
  watch.Arm();
  fetch();
  EXPECT_EQ(wait(watch, 0ms), Outcome::stillReading) << "a read still under way may be the window's";
  ::close(slowReader);
  EXPECT_EQ(wait(watch, 30s), Outcome::fetched);
}

TEST_F(FetchWatchTest, AReadBegunAfterArmingAndNotEndedIsToldApartFromNone) {
  tools_.Add("wl-copy", servingWlCopy());
  FetchWatch watch = write("text");
  ASSERT_TRUE(watch.Observable()) << watch.Reason();
  watch.Arm();
  EXPECT_EQ(wait(watch, 0ms), Outcome::notFetched) << "no read began";
  const int reader = ::open((servedDir() + "/stdin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(wait(watch, 0ms), Outcome::stillReading);
  ::close(reader);
  EXPECT_EQ(wait(watch, 30s), Outcome::fetched);
}

TEST_F(FetchWatchTest, TheWaitEndsWhenItsContextEnds) {
  tools_.Add("wl-copy", servingWlCopy());
  FetchWatch watch = write("text");
  ASSERT_TRUE(watch.Observable()) << watch.Reason();
  watch.Arm();
  base::Context shutdown = base::Context::Background().WithCancel();
  base::Task stopper = base::Spawn([](base::Context c) -> asio::awaitable<void> {
    c.Cancel();
    co_return;
  }(shutdown));
  EXPECT_EQ(wait(watch, 60s, shutdown), Outcome::canceled);
}

TEST_F(FetchWatchTest, ALargeTextGetsItsGraceAfterTheFetch) {
  tools_.Add("wl-copy", servingWlCopy());
  const std::string large(100 * 1024, 'x');
  FetchWatch watch = write(large);
  ASSERT_TRUE(watch.Observable()) << watch.Reason();
  watch.Arm();
  fetch();
  const auto start = base::Clock::now();
  EXPECT_EQ(wait(watch, 30s), Outcome::fetched);
  EXPECT_GE(base::Clock::now() - start, LargeTextGrace(large.size()));
}

TEST(LargeTextGraceTest, GrowsWithEveryStartedPipeful) {
  using std::chrono::milliseconds;
  EXPECT_EQ(LargeTextGrace(0), base::Duration::zero());
  EXPECT_EQ(LargeTextGrace(kPipeCapacity), base::Duration::zero());
  EXPECT_EQ(LargeTextGrace(kPipeCapacity + 1), 2 * kLargeTextGrace);
  EXPECT_EQ(LargeTextGrace(100 * 1024), 2 * kLargeTextGrace);
  EXPECT_EQ(LargeTextGrace(1000 * 1000), 16 * kLargeTextGrace);
  EXPECT_EQ(LargeTextGrace(1 << 20, milliseconds(10)), milliseconds(160));
  EXPECT_EQ(LargeTextGrace(1 << 20, base::Duration::zero()), base::Duration::zero());
  EXPECT_EQ(LargeTextGrace(50 * 1000 * 1000), kLongestLargeTextGrace);
  EXPECT_EQ(LargeTextGrace(SIZE_MAX), kLongestLargeTextGrace);
}

// Directories that must not be taken for ours: the wait then has nothing to watch, and the
// worker falls back to the fixed pause.
TEST_F(FetchWatchTest, OnlyADirectoryOfOursHoldingExactlyTheTextIsWatched) {
  struct Case {
    const char* name;
    std::string wlCopyBody;
    std::string wantReason;
    bool needsRoot = false;
  };
  const std::string notOurs = "no wl-copy buffer directory of ours holds the text";
  const std::vector<Case> cases = {
      {"no directory at all", "case \"$*\" in *--clear*) exit 0;; esac\n", "no wl-copy buffer directory seen"},
      {"another name", "/bin/mkdir -p \"$FAKE_BUFFERS/other-XXX\"; /bin/cp \"$FAKE_OUT/wl-copy.stdin\" "
                       "\"$FAKE_BUFFERS/other-XXX/stdin\"\n",
       "no wl-copy buffer directory seen"},
      {"other content", servingWlCopy("echo other >\"$d/stdin\"\n"), notOurs},
      {"a second file", servingWlCopy(": >\"$d/more\"\n"), notOurs},
      {"writable by others", servingWlCopy("/bin/chmod 0777 \"$d\"\n"), notOurs},
      {"a symlink to the file", servingWlCopy("/bin/mv \"$d/stdin\" \"$d.txt\"; /bin/ln -s \"$d.txt\" \"$d/stdin\"\n"),
       notOurs},
      {"another user's", servingWlCopy("/bin/chown -R 65534 \"$d\"\n"), notOurs, true},
      {"two of ours with the text", servingWlCopy("e=$(/bin/mktemp -d \"$FAKE_BUFFERS/wl-copy-buffer-XXXXXX\"); "
                                                  "/bin/cp \"$d/stdin\" \"$e/stdin\"\n"),
       "more than one wl-copy buffer directory holds the text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    tools_.Add("wl-copy", c.wlCopyBody);
    FetchWatch watch = write("the text");
    EXPECT_FALSE(watch.Observable());
    EXPECT_EQ(watch.Reason(), c.wantReason);
    watch.Arm();
    EXPECT_EQ(wait(watch, 30s), Outcome::unobservable);
  }
}

// On GNOME mutter cancels a selection set while another window takes the keyboard focus, and
// wl-copy's server ends at once (removing its directory) after wl-copy said success. The
// write is made again, at most three times in all; the fake's first `refused` regular writes
// end at once.
TEST_F(FetchWatchTest, AWriteWhoseServerEndedAtOnceIsMadeAgain) {
  struct Case {
    int refused;
    int wantRegularRuns;
    bool wantObservable;
    std::vector<std::string> wantLines;
  };
  const std::string again = "[clipboard] wl-copy: its server ended at once (the selection refused or taken over); "
                            "writing again";
  const std::vector<Case> cases = {
      {0, 1, true, {}},
      {1, 2, true, {again}},
      {3, 3, false,
       {again, again,
        "[clipboard] wl-copy: its server ended at once 3 times (the selection refused or taken over); the text may "
        "not be on the clipboard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    const std::string runs = tools_.OutDir() + "/regular-runs";
    std::filesystem::remove(runs);
    tools_.Add("wl-copy",
               servingWlCopy("case \"$*\" in *-p*) exit 0;; esac\n"
                             "n=$(($(/bin/cat \"$FAKE_OUT/regular-runs\" 2>/dev/null || echo 0) + 1))\n"
                             "echo $n >\"$FAKE_OUT/regular-runs\"\n"
                             "if [ $n -le " +
                             std::to_string(c.refused) + " ]; then /bin/rm -r \"$d\"; fi\n"));
    testsupport::LogCapture log;
    FetchWatch watch = write("the text");
    EXPECT_EQ(testsupport::ReadFile(runs), std::to_string(c.wantRegularRuns) + "\n");
    EXPECT_EQ(watch.Observable(), c.wantObservable) << watch.Reason();
    if (!c.wantObservable) {
      EXPECT_EQ(watch.Reason(), "the wl-copy server had already ended");
    }
    EXPECT_EQ(log.Matching("wl-copy: its server"), c.wantLines);
  }
}

TEST_F(FetchWatchTest, AForeignDirectoryBesideOursIsIgnored) {
  tools_.Add("wl-copy", servingWlCopy("f=$(/bin/mktemp -d \"$FAKE_BUFFERS/wl-copy-buffer-XXXXXX\"); "
                                      "/bin/cp \"$d/stdin\" \"$f/stdin\"; /bin/chmod 0777 \"$f\"\n"));
  FetchWatch watch = write("the text");
  ASSERT_TRUE(watch.Observable()) << watch.Reason();
  watch.Arm();
  fetch();
  EXPECT_EQ(wait(watch, 30s), Outcome::fetched);
}

TEST_F(FetchWatchTest, TheOtherBackendsSayWhyNothingIsObserved) {
  struct Case {
    const char* backend;
    const char* tool;
    const char* wantReason;
  };
  for (const Case& c : {Case{"klipper", "qdbus", "klipper serves the clipboard"},
                        Case{"x11", "xsel", "no X server connection for RECORD"}}) {
    SCOPED_TRACE(c.backend);
    ScopedEnv backend("FERRYPAD_CLIPBOARD_BACKEND", c.backend);
    tools_.Add(c.tool, "exit 0");
    FetchWatch watch = write("text");
    EXPECT_FALSE(watch.Observable());
    EXPECT_EQ(watch.Reason(), c.wantReason);
  }
  // A failed write leaves nothing to watch either.
  tools_.Add("wl-copy", "exit 3");
  FetchWatch watch;
  EXPECT_TRUE(base::RunSync(SetContext(base::Context::Background(), "text", watch, options_)));
  EXPECT_FALSE(watch.Observable());
}

// What wl-copy 2.1's server does for one paste request: a real `cat FILE` (the one on PATH)
// with stdout = the transfer pipe. The test holds the read end and plays the window.
class catTransfer {
 public:
  explicit catTransfer(const std::string& file) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const std::string cat = base::LookPath("cat");
    char* const argv[] = {const_cast<char*>("cat"), const_cast<char*>(file.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, cat.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~catTransfer() {
    CloseReader();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reads what is in the pipe now; true at end of file.
  bool ReadSome() {
    char buf[65536];
    ::fcntl(readEnd_, F_SETFL, O_NONBLOCK);
    for (;;) {
      const ssize_t n = ::read(readEnd_, buf, sizeof buf);
      if (n == 0) return true;
      if (n < 0) return false;
      got_ += static_cast<std::size_t>(n);
    }
  }
  void CloseReader() {
    if (readEnd_ >= 0) ::close(readEnd_);
    readEnd_ = -1;
  }
  // True once cat has exited (reaped).
  bool Exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  std::size_t Got() const { return got_; }
  // The pipe as /proc/self/fd links name it.
  std::string PipeName() const {
    struct stat st {};
    ::fstat(readEnd_, &st);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
  }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;
  std::size_t got_ = 0;
};

// Runs the event loop until check() holds, at most limit; whether it held.
bool pumpUntil(const std::function<bool()>& check, base::Duration limit = 30s) {
  return base::RunSync([](std::function<bool()> check, base::Duration limit) -> asio::awaitable<bool> {
    const auto until = base::Clock::now() + limit;
    while (!check()) {
      if (base::Clock::now() >= until) co_return false;
      (void)co_await base::SleepFor(base::Context::Background(), 2ms);
    }
    co_return true;
  }(check, limit));
}

// Runs the event loop for a while: enough for queued events to be handled.
void settle() { pumpUntil([] { return false; }, 100ms); }

// How many descriptors of this process are open on target (a "pipe:[INO]"): the test's own
// read end, plus one while the watch holds the pipe.
int openDescriptorsOn(const std::string& target) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == target) ++n;
  }
  return n;
}

class WlCopyWatcherTest : public ::testing::Test {
 protected:
  WlCopyWatcherTest() { testsupport::WriteFile(file_, std::string(200 * 1024, 'x'), 0600); }

  std::unique_ptr<fetchWatcher> watch(pid_t compositor = 0) {
    std::string reason;
    std::unique_ptr<fetchWatcher> w = watchWlCopy(dir_.path(), "stdin", &reason, compositor);
    EXPECT_NE(w, nullptr) << reason;
    return w;
  }
  static bool at(const fetchWatcher& w, fetchProgress::stage s) { return w.Progress().at == s; }

  testsupport::TempDir dir_;
  std::string file_ = dir_.Join("stdin");
};

TEST_F(WlCopyWatcherTest, TheReadersCloseOfThePipeEndsTheFetchNotCatsEnd) {
  std::unique_ptr<fetchWatcher> w = watch();
  w->Arm();
  catTransfer t(file_);  // 200 KiB: cat waits on the full pipe until the window reads
  const std::string pipe = t.PipeName();
  ASSERT_TRUE(pumpUntil([&] { return openDescriptorsOn(pipe) == 2; })) << "the pipe is not watched";
  EXPECT_EQ(w->Progress().at, fetchProgress::stage::reading);
  ASSERT_TRUE(pumpUntil([&] { return t.ReadSome() && t.Exited(); })) << "got " << t.Got();
  EXPECT_EQ(t.Got(), 200u * 1024);
  // cat has gone and every byte is read; the window has not closed the pipe yet.
  settle();
  EXPECT_EQ(w->Progress().at, fetchProgress::stage::reading);
  t.CloseReader();
  ASSERT_TRUE(pumpUntil([&] { return at(*w, fetchProgress::stage::fetched); }));
  EXPECT_EQ(w->Progress().note, "") << "the pipe was watched";
  EXPECT_EQ(w->Progress().settle, base::Duration::zero());
}

// mutter relays a paste: it reads the transfer pipe itself and writes the bytes into the pipe
// the window handed it. Its close of the transfer pipe says nothing of the window; the
// window's close of its own pipe ends the fetch. The test plays the compositor and the window.
TEST_F(WlCopyWatcherTest, ARelayingCompositorsCloseWaitsForTheWindowsOwnPipe) {
  std::unique_ptr<fetchWatcher> w = watch(::getpid());
  ASSERT_NE(w, nullptr);
  w->Arm();
  int window[2];  // the window's pipe; the compositor holds the write end
  ASSERT_EQ(::pipe2(window, O_CLOEXEC), 0);
  struct stat st {};
  ::fstat(window[0], &st);
  const std::string windowPipe = "pipe:[" + std::to_string(st.st_ino) + "]";
  catTransfer t(file_);
  ASSERT_TRUE(pumpUntil([&] { return openDescriptorsOn(t.PipeName()) == 2; })) << "the transfer pipe is not watched";
  ASSERT_TRUE(pumpUntil([&] { return openDescriptorsOn(windowPipe) == 3; })) << "the window's pipe is not watched";
  ASSERT_TRUE(pumpUntil([&] { return t.ReadSome() && t.Exited(); }));
  t.CloseReader();
  ::close(window[1]);
  // The compositor is done; the window has not read its pipe yet.
  settle();
  EXPECT_EQ(w->Progress().at, fetchProgress::stage::reading);
  ::close(window[0]);
  ASSERT_TRUE(pumpUntil([&] { return at(*w, fetchProgress::stage::fetched); }));
  EXPECT_EQ(w->Progress().note, "");
  EXPECT_EQ(w->Progress().settle, base::Duration::zero());
}

// A relay into no pipe that can be seen (an X11 window gets a property; a short text was
// copied before the look) keeps the fallback pause and says so.
TEST_F(WlCopyWatcherTest, ARelayWithoutAPipeOfTheWindowsFallsBackToAPause) {
  std::unique_ptr<fetchWatcher> w = watch(::getpid());
  ASSERT_NE(w, nullptr);
  w->Arm();
  catTransfer t(file_);
  ASSERT_TRUE(pumpUntil([&] { return openDescriptorsOn(t.PipeName()) == 2; })) << "the transfer pipe is not watched";
  ASSERT_TRUE(pumpUntil([&] { return t.ReadSome() && t.Exited(); }));
  t.CloseReader();
  ASSERT_TRUE(pumpUntil([&] { return at(*w, fetchProgress::stage::fetched); }));
  EXPECT_EQ(w->Progress().settle, kMissedPipeSettle);
  EXPECT_THAT(w->Progress().note, ::testing::HasSubstr("relayed"));
}

// The compositor is the process that accepts on the Wayland socket.
TEST(WaylandCompositorTest, IsThePeerOfTheSocket) {
  testsupport::TempDir dir;
  const base::Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir.Join("wayland-9");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(server.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server.Get(), 4), 0);
  EXPECT_EQ(waylandCompositor(dir.path(), "wayland-9"), ::getpid());
  EXPECT_EQ(waylandCompositor("", path), ::getpid());
  EXPECT_EQ(waylandCompositor(dir.path(), "wayland-missing"), 0);
  EXPECT_EQ(waylandCompositor(dir.path(), ""), 0);
}

TEST_F(WlCopyWatcherTest, AReaderThatAbortsGetsThePipeBackAtOnce) {
  std::unique_ptr<fetchWatcher> w = watch();
  w->Arm();
  catTransfer t(file_);
  // Once the watch holds the pipe, the window leaves without reading: cat, blocked on a full
  // pipe, must get its broken pipe now, not when our end is let go at some bound.
  const std::string pipe = t.PipeName();
  ASSERT_TRUE(pumpUntil([&] { return openDescriptorsOn(pipe) == 2; })) << "the pipe is not watched";
  t.CloseReader();
  const auto start = base::Clock::now();
  ASSERT_TRUE(pumpUntil([&] { return t.Exited(); }));
  EXPECT_LT(base::Clock::now() - start, kPipeStallBound) << "our read end kept cat waiting";
  ASSERT_TRUE(pumpUntil([&] { return at(*w, fetchProgress::stage::fetched); }));
}

TEST_F(WlCopyWatcherTest, AReaderThatNeverClosesIsGivenUpAfterItsBound) {
  std::unique_ptr<fetchWatcher> w = watch();
  w->Arm();
  catTransfer t(file_);
  const std::string pipe = t.PipeName();
  ASSERT_TRUE(pumpUntil([&] { return openDescriptorsOn(pipe) == 2; })) << "the pipe is not watched";
  ASSERT_TRUE(pumpUntil([&] { return t.ReadSome() && t.Exited(); }));
  ASSERT_TRUE(pumpUntil([&] { return at(*w, fetchProgress::stage::fetched); }, kReaderCloseBound + 30s));
  EXPECT_EQ(openDescriptorsOn(pipe), 1) << "our read end is let go";
  EXPECT_EQ(w->Progress().settle, kMissedPipeSettle);
  EXPECT_THAT(w->Progress().note, ::testing::HasSubstr("given up"));
}

TEST_F(WlCopyWatcherTest, AMissedPipeFallsBackToTheFileWithAPause) {
  std::unique_ptr<fetchWatcher> w = watch();
  w->Arm();
  {
    // cat runs and ends while the event loop is not running: nothing can find it.
    testsupport::WriteFile(file_, "short", 0600);
    catTransfer t(file_);
    while (!t.Exited()) ::usleep(1000);
    t.ReadSome();
  }
  ASSERT_TRUE(pumpUntil([&] { return at(*w, fetchProgress::stage::fetched); }));
  EXPECT_EQ(w->Progress().settle, kMissedPipeSettle);
  EXPECT_THAT(w->Progress().note, ::testing::HasSubstr("not seen"));
}

TEST_F(WlCopyWatcherTest, OnlyACatOfOursOnOurFileCounts) {
  std::unique_ptr<fetchWatcher> w = watch();
  w->Arm();
  testsupport::TempDir other;
  testsupport::WriteFile(other.Join("stdin"), std::string(200 * 1024, 'y'), 0600);
  catTransfer t(other.Join("stdin"));  // blocked on its full pipe: stays to be found
  settle();
  EXPECT_EQ(openDescriptorsOn(t.PipeName()), 1);
  EXPECT_EQ(w->Progress().at, fetchProgress::stage::none);
}

TEST_F(WlCopyWatcherTest, DestructionLetsGoOfThePipe) {
  std::unique_ptr<fetchWatcher> w = watch();
  w->Arm();
  auto t = std::make_unique<catTransfer>(file_);
  const std::string pipe = t->PipeName();
  ASSERT_TRUE(pumpUntil([&] { return openDescriptorsOn(pipe) == 2; })) << "the pipe is not watched";
  w.reset();
  EXPECT_EQ(openDescriptorsOn(pipe), 1);
  t->CloseReader();
  ASSERT_TRUE(pumpUntil([&] { return t->Exited(); })) << "cat still blocked by a read end of ours";
}

// The watch on the cat executable, which every cat started on the machine sets off, lives
// from Arm() to Disarm() only. A read under way at Disarm() keeps its pipe watched until its
// reader closes it; a read of our file begun later is seen by the file's directory alone (no
// search for its cat, no pipe taken). Either keeps the next write waiting while it goes on.
TEST_F(WlCopyWatcherTest, DisarmedTheWatchSeesOnlyReadsOfOurFile) {
  const std::string cat = std::filesystem::canonical(base::LookPath("cat"));
  const auto underWay = [](fetchWatcher& w) {
    w.Update();
    return !w.QuietAt(kX11RefetchQuiet).has_value();
  };
  std::unique_ptr<fetchWatcher> w = watch();
  EXPECT_EQ(testsupport::InotifyWatchesOn(cat), 0) << "before Arm()";
  w->Arm();
  EXPECT_EQ(testsupport::InotifyWatchesOn(cat), 1) << "from Arm()";

  catTransfer during(file_);  // 200 KiB: cat waits on the full pipe until the window reads
  ASSERT_TRUE(pumpUntil([&] { return openDescriptorsOn(during.PipeName()) == 2; })) << "the pipe is not watched";
  w->Disarm();
  EXPECT_EQ(testsupport::InotifyWatchesOn(cat), 0) << "after Disarm()";
  EXPECT_EQ(openDescriptorsOn(during.PipeName()), 2) << "the read under way is let go";
  EXPECT_TRUE(underWay(*w));
  ASSERT_TRUE(pumpUntil([&] { return during.ReadSome() && during.Exited(); }));
  during.CloseReader();
  ASSERT_TRUE(pumpUntil([&] { return !underWay(*w); })) << "the reader's close is not seen";

  catTransfer later(file_);
  ASSERT_TRUE(pumpUntil([&] { return underWay(*w); })) << "a later read of our file is not seen";
  EXPECT_EQ(openDescriptorsOn(later.PipeName()), 1) << "a disarmed watch went after the cat's pipe";
  ASSERT_TRUE(pumpUntil([&] { return later.ReadSome() && later.Exited(); }));
  later.CloseReader();
  ASSERT_TRUE(pumpUntil([&] { return !underWay(*w); }));
  EXPECT_EQ(testsupport::InotifyWatchesOn(cat), 0);
}

TEST(CmdlineNamesOnlyTest, OnlyOurFileAsTheOnlyArgument) {
  using namespace std::string_literals;
  const std::string f = "/tmp/wl-copy-buffer-abc/stdin";
  struct Case {
    std::string cmdline;
    bool want;
  };
  for (const Case& c : {Case{"cat\0"s + f + "\0"s, true}, Case{"cat\0"s + f + "x\0"s, false},
                        Case{"cat\0"s + f + "\0-n\0"s, false}, Case{"cat\0-\0"s + f + "\0"s, false},
                        Case{"cat\0"s, false}, Case{""s, false}, Case{"\0"s + f + "\0"s, false},
                        Case{"cat\0"s + f, false}}) {
    EXPECT_EQ(cmdlineNamesOnly(c.cmdline, f), c.want) << base::Quote(c.cmdline);
  }
}

TEST(X11FocusClientTest, ComparesTheClientBitsOfBothIds) {
  struct Case {
    std::uint32_t requestor, focus, mask;
    focusMatch want;
  };
  for (const Case& c : {Case{0x00400000, 0x0040000e, 0x001fffff, focusMatch::same},    // hidden window, same client
                        Case{0x00600000, 0x0040000e, 0x001fffff, focusMatch::other},   // a poller
                        Case{0x00400000, 0, 0x001fffff, focusMatch::unknown},          // None
                        Case{0x00400000, 1, 0x001fffff, focusMatch::unknown},          // PointerRoot
                        Case{0x00400000, 0x0040000e, 0, focusMatch::unknown}}) {
    EXPECT_EQ(x11FocusClient(c.requestor, c.focus, c.mask), c.want);
  }
}

// The X11 watch's reckoning, fed the sequences RECORD showed on Xvfb (requestor client 0x200000,
// its window 0x14, property 258): Qt 5 asks for TARGETS, then the text, and sizes each
// property before reading it; xclip (the Tk receiver's helper) likewise; a blind reader takes
// each property with one GetProperty with delete. xsel sent texts over 4000 bytes in chunks.
TEST(X11FetchStepsTest, TheFetchEndsWithTheWholeTransferOnly) {
  using namespace std::chrono_literals;
  constexpr std::uint32_t kClient = 0x200000, kWindow = 0x200014, kProperty = 258;
  const x11FetchSteps::timings t{500ms, 250ms, 1024};
  // One letter per recorded piece: a ask, T answer for TARGETS, A answer with the text,
  // s size query (GetProperty length 0), g read, G read with delete, d DeleteProperty,
  // n a chunk written (PropertyNotify NewValue), x xsel's second answer after the last chunk,
  // o another client's read and delete of the same property, . 1 ms passes, q the parts
  // quiet time passes, b the read bound passes.
  struct Case {
    const char* name;
    std::size_t textSize;
    std::string steps;
    fetchProgress::stage want;
    bool noted = false;
  };
  const auto reading = fetchProgress::stage::reading, fetched = fetchProgress::stage::fetched,
             none = fetchProgress::stage::none;
  const std::vector<Case> cases = {
      {"nothing asked", 20, "", none},
      {"Qt, short text", 20, "daTsgd daAsgd", fetched},
      {"Qt, TARGETS taken is not the text", 20, "daTsgd da", reading},
      {"Qt, TARGETS taken, text answered", 20, "daTsgd daA", reading},
      {"Qt fetches again", 20, "daTsgd daAsgd da", reading},
      {"Qt fetches again and takes it", 20, "daTsgd daAsgd daAsgd", fetched},
      {"a new value before the second answer is not a chunk", 20, "daAsgd dan Asgd", fetched},
      {"Qt, 100 KB in parts, announcement taken", 100000, "daTsgd daAsgd", reading},
      {"Qt, 100 KB in parts, chunks flowing", 100000, "daTsgd daAsgd nsgd nsgd", reading},
      {"Qt, 100 KB in parts, a chunk not read yet", 100000, "daTsgd daAsgd nsgd n", reading},
      {"Qt, 100 KB in parts, empty chunk taken", 100000, "daTsgd daAsgd nsgd nsgd nsd", fetched},
      {"xsel answers again at the end", 100000, "daAsgd nsgd nxsd", fetched},
      {"xclip, 100 KB: the announcement deleted unread", 100000, "aAsd", reading},
      {"xclip, 100 KB: last chunk empty", 100000, "aAsd nsgd nsgd nsd", fetched},
      {"xclip, short text", 16, "aAsgd", fetched},
      {"a blind reader of parts: over after the quiet time", 100000, "aAG nG nG q", fetched},
      {"a blind reader of parts: not before", 100000, "aAG nG nG", reading},
      {"a large text in one piece: over after the quiet time", 100000, "aAsgd q", fetched},
      {"another client's read does not end it", 20, "aA o", reading},
      {"an answer never taken counts at the bound", 20, "aA b", fetched, true},
      {"a chunk never taken counts at the bound", 100000, "aAsd n b", fetched, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    x11FetchSteps steps(t);
    base::Clock::time_point now = base::Clock::now();
    steps.Arm(now, c.textSize);
    for (const char step : c.steps) {
      switch (step) {
        case 'a': steps.Asked(kClient, kWindow, kProperty, now); break;
        case 'T': steps.Answered(kClient, kWindow, kProperty, false, now); break;
        case 'A':
        case 'x': steps.Answered(kClient, kWindow, kProperty, true, now); break;
        case 's': steps.Read(kClient, kWindow, kProperty, 0, false, now); break;
        case 'g': steps.Read(kClient, kWindow, kProperty, 4194296, false, now); break;
        case 'G': steps.Read(kClient, kWindow, kProperty, 4194296, true, now); break;
        case 'd': steps.Deleted(kClient, kWindow, kProperty, now); break;
        case 'n': steps.NewValue(kClient, kWindow, kProperty, now); break;
        case 'o': steps.Read(kClient + 0x200000, kWindow, kProperty, 100, true, now); break;
        case '.': now += 1ms; break;
        case 'q': now += t.partsQuiet; break;
        case 'b': now += t.propertyReadBound; break;
        default: now += 1ms; break;  // a space: 1 ms
      }
    }
    const fetchProgress p = steps.Progress(now);
    EXPECT_EQ(p.at, c.want);
    EXPECT_EQ(!p.note.empty(), c.noted) << p.note;
    if (p.at == reading) {
      EXPECT_EQ(steps.QuietAt(now, 150ms), std::nullopt) << "a fetch is under way";
    }
  }
}

TEST(X11FetchStepsTest, QuietComesAfterTheLastFetchAndTheBoundsWakeTheWaiter) {
  using namespace std::chrono_literals;
  x11FetchSteps steps({500ms, 250ms, 1024});
  const base::Clock::time_point t0 = base::Clock::now();
  steps.Arm(t0, 100000);
  steps.Asked(1, 2, 3, t0);
  steps.Answered(1, 2, 3, true, t0 + 1ms);
  EXPECT_EQ(steps.NextChange(t0 + 1ms), t0 + 501ms) << "the read bound";
  steps.Read(1, 2, 3, 10, false, t0 + 2ms);
  steps.Deleted(1, 2, 3, t0 + 2ms);
  EXPECT_EQ(steps.NextChange(t0 + 2ms), t0 + 252ms) << "the parts quiet time";
  EXPECT_EQ(steps.Progress(t0 + 251ms).at, fetchProgress::stage::reading);
  EXPECT_EQ(steps.Progress(t0 + 252ms).at, fetchProgress::stage::fetched);
  EXPECT_EQ(steps.QuietAt(t0 + 252ms, 150ms), t0 + 152ms);
  steps.Asked(1, 2, 3, t0 + 300ms);  // the window fetches again
  EXPECT_EQ(steps.QuietAt(t0 + 300ms, 150ms), std::nullopt);
  steps.Answered(1, 2, 3, true, t0 + 301ms);
  steps.Read(1, 2, 3, 0, true, t0 + 302ms);  // sized and deleted unread: an announcement
  steps.NewValue(1, 2, 3, t0 + 303ms);
  steps.Read(1, 2, 3, 0, false, t0 + 304ms);
  steps.Deleted(1, 2, 3, t0 + 304ms);  // the empty chunk
  EXPECT_EQ(steps.Progress(t0 + 304ms).at, fetchProgress::stage::fetched);
  EXPECT_EQ(steps.QuietAt(t0 + 304ms, 150ms), t0 + 454ms);
}

}  // namespace
}  // namespace clipboard
