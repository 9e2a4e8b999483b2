// Watching the focused window fetch the clipboard, against a fake wl-copy that serves like
// the real one: a fresh buffer directory per write holding the text in one file. The test
// itself plays the window (and the clipboard manager) by reading that file.
#include "shared/clipboard/fetch_watch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/task.h"
#include "shared/clipboard/clipboard.h"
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
  FetchWatchTest() { wlCopyBufferParent() = buffers_.path(); }
  ~FetchWatchTest() override { wlCopyBufferParent() = "/tmp"; }

  // Writes text through SetContext; the watch tells where it is served from.
  FetchWatch write(const std::string& text) {
    FetchWatch watch;
    base::Error err = base::RunSync(SetContext(base::Context::Background(), text, watch));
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
  EXPECT_TRUE(base::RunSync(SetContext(base::Context::Background(), "text", watch)));
  EXPECT_FALSE(watch.Observable());
}

}  // namespace
}  // namespace clipboard
