#include "shared/base/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "shared/base/task.h"
#include "shared/testsupport/testsupport.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator||;
using testing::HasSubstr;

base::RunResult run(base::Command cmd, base::Context ctx = base::Context::Background()) {
  return base::RunSync(base::Run(ctx, std::move(cmd)));
}

base::Command shell(std::string script, std::string input = {}) {
  return base::Command{"sh", {"-c", std::move(script)}, std::move(input), {}};
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t readPid(const std::string& path) {
  const std::string text = testsupport::ReadFile(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Kills a process this test started (by its PID) when the scope ends.
struct KillAtEnd {
  pid_t pid = -1;
  ~KillAtEnd() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// No child left: neither a running one nor a zombie.
bool noChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST(Run, PassesArgumentsWithoutAShell) {
  base::Command cmd{"printf", {"%s|", "a b", "$HOME", "*", "'q'", ""}, {}, {}};
  base::RunResult r = run(cmd);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "a b|$HOME|*|'q'||");
}

TEST(Run, FeedsInputAndCapturesBothStreamsInOrder) {
  base::RunResult r = run(shell("echo one; cat >&2; echo three", "two\n"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST(Run, LargeInputAndOutputDoNotDeadlock) {
  // Far beyond a pipe's 64 KiB in both directions at once.
  std::string input;
  for (int i = 0; input.size() < (4 << 20); ++i) input += "line " + std::to_string(i) + " héllo 你好\n";
  base::RunResult r = run(base::Command{"cat", {}, input, {}});
  ASSERT_FALSE(r.err) << r.err.Text();
  // Only the start and the end of the output are kept.
  EXPECT_TRUE(r.output.starts_with(input.substr(0, 32 << 10)));
  EXPECT_TRUE(r.output.ends_with(input.substr(input.size() - (32 << 10))));
  EXPECT_THAT(r.output, HasSubstr("[... " + std::to_string(input.size() - (64 << 10)) + " bytes of output left out"));
}

TEST(Run, KeepsOnlyTheStartAndTheEndOfALongOutput) {
  // 8 MiB of numbered lines, then a last word; only 64 KiB of it may stay in memory.
  base::RunResult r = run(shell("echo first; seq 1 1100000; echo last words >&2; exit 3"));
  ASSERT_TRUE(base::Is(r.err, base::Kind::exited)) << r.err.Text();
  EXPECT_THAT(r.output, testing::StartsWith("first\n1\n2\n3\n"));
  EXPECT_THAT(r.output, testing::EndsWith("1099999\n1100000\nlast words\n"));
  // "first\n" + seq's 7688896 bytes + "last words\n", less the 64 KiB kept.
  EXPECT_THAT(r.output, HasSubstr("\n[... 7623377 bytes of output left out ...]\n"));
}

TEST(Run, AToolThatIgnoresItsInputIsAnOrdinaryRun) {
  base::RunResult r = run(shell("echo ok", std::string(1 << 20, 'x')));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "ok\n");
}

TEST(Run, ChildGetsTheDefaultSigpipeAction) {
  // With SIGPIPE ignored, yes would complain about the closed pipe instead of dying quietly.
  base::RunResult r = run(shell("yes | head -n 1"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "y\n");
}

TEST(Run, EmptyInputIsClosedAtOnce) {
  base::RunResult r = run(base::Command{"cat", {}, {}, {}});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "");
}

TEST(Run, ExtraEnvironmentComesLastAndReplacesInherited) {
  testsupport::ScopedEnv inherited("FERRYPAD_RUN_TEST", "inherited");
  testsupport::ScopedEnv other("FERRYPAD_RUN_KEEP", "kept");
  base::Command cmd = shell(R"(echo "$FERRYPAD_RUN_TEST $FERRYPAD_RUN_KEEP $FERRYPAD_RUN_NEW"; env | grep -c '^FERRYPAD_RUN_TEST=')");
  cmd.extraEnv = {"FERRYPAD_RUN_TEST=extra", "FERRYPAD_RUN_NEW=new"};
  base::RunResult r = run(cmd);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "extra kept new\n1\n");
}

TEST(Run, FailuresCarryKindTextAndOutput) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Join("garbage"), "\x7f" "ELF not really", 0755);
  struct Case {
    base::Command cmd;
    base::Kind kind;
    std::string text;
    std::string output;
  };
  const Case cases[] = {
      {shell("echo oops; exit 3"), base::Kind::exited, "exit status 3", "oops\n"},
      {shell("exit 255"), base::Kind::exited, "exit status 255", ""},
      {shell("kill -TERM $$"), base::Kind::killed, "signal: terminated", ""},
      {base::Command{"no-such-tool-ferrypad", {}, {}, {}}, base::Kind::notFound,
       R"(exec: "no-such-tool-ferrypad": executable file not found in $PATH)", ""},
      {base::Command{"/nonexistent/tool", {}, {}, {}}, base::Kind::startFailed,
       "fork/exec /nonexistent/tool: no such file or directory", ""},
      {base::Command{dir.Join("garbage"), {}, {}, {}}, base::Kind::startFailed,
       "fork/exec " + dir.Join("garbage") + ": exec format error", ""},
  };
  for (const Case& c : cases) {
    base::RunResult r = run(c.cmd);
    EXPECT_TRUE(base::Is(r.err, c.kind)) << c.text << " got " << r.err.Text();
    EXPECT_EQ(r.err.Text(), c.text);
    EXPECT_EQ(r.output, c.output) << c.text;
  }
}

TEST(Run, NothingStartsWhenTheContextHasEnded) {
  testsupport::TempDir dir;
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  base::RunResult r = run(shell("touch " + dir.Join("started")), ctx);
  EXPECT_EQ(r.err, ctx.Err());
  EXPECT_EQ(r.err.Text(), "context canceled");
  EXPECT_EQ(testsupport::ReadFile(dir.Join("started")), "");
  EXPECT_FALSE(std::ifstream(dir.Join("started")).good());
}

TEST(Run, ContextEndKillsTheStartedProcessOnly) {
  testsupport::TempDir dir;
  KillAtEnd sibling;
  // The background sleep stands for a clipboard server left in our process group.
  base::Command cmd = shell("sleep 30 & echo $! >" + dir.Join("sibling") + "; echo started; exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  base::RunResult r = run(cmd, base::Context::Background().WithTimeout(300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  sibling.pid = readPid(dir.Join("sibling"));

  EXPECT_TRUE(base::Is(r.err, base::Kind::killed)) << r.err.Text();
  EXPECT_TRUE(base::Is(r.err, base::Kind::deadlineExceeded));
  EXPECT_EQ(r.err.Text(), "signal: killed");
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, 10s);
  ASSERT_GT(sibling.pid, 0);
  EXPECT_TRUE(processExists(sibling.pid)) << "the process group was signalled";
  EXPECT_TRUE(noChildren());
}

TEST(Run, EndsAtExitWhileABackgroundProcessHoldsTheOutput) {
  testsupport::TempDir dir;
  KillAtEnd holder;
  // Like xclip: the started process exits, its forked server keeps stdout and stderr open.
  base::Command cmd = shell("echo before; sleep 30 & echo $! >" + dir.Join("holder") + "; echo after", "text");
  const auto start = std::chrono::steady_clock::now();
  base::RunResult r = run(cmd, base::Context::Background().WithTimeout(20s));
  const auto took = std::chrono::steady_clock::now() - start;
  holder.pid = readPid(dir.Join("holder"));

  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "before\nafter\n");
  EXPECT_LT(took, 10s);
  std::printf("run with a background holder took %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  ASSERT_GT(holder.pid, 0);
  EXPECT_TRUE(processExists(holder.pid));
}

TEST(Run, ChildrenInheritOnlyStandardDescriptors) {
  // A listening socket without close-on-exec, as a careless library might leave one.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  testsupport::TempDir dir;
  KillAtEnd holder;
  base::Command cmd = shell("ls /proc/$$/fd; sleep 30 & echo $! >" + dir.Join("holder"));
  base::RunResult r = run(cmd);
  holder.pid = readPid(dir.Join("holder"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.output, "0\n1\n2\n");

  // The background process must not keep the port bound.
  ::close(listener);
  const int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(again);
}

TEST(Run, AbandonedRunIsKilledAndReaped) {
  testsupport::TempDir dir;
  base::Command cmd = shell("echo $$ >" + dir.Join("pid") + "; exec sleep 30");
  auto race = [](base::Command c) -> asio::awaitable<void> {
    co_await (base::Run(base::Context::Background(), std::move(c)) || base::Sleep(300ms));
  };
  base::RunSync(race(cmd));
  const pid_t pid = readPid(dir.Join("pid"));
  ASSERT_GT(pid, 0);
  // The reaper works on the loop; give it a bounded chance.
  for (int i = 0; i < 200 && !noChildren(); ++i) base::RunSync(base::Sleep(10ms));
  EXPECT_TRUE(noChildren());
  EXPECT_FALSE(processExists(pid));
}

TEST(Run, LeavesNoZombies) {
  for (const base::Command& cmd : {shell("true"), shell("exit 1"), shell("echo x >&2; kill -KILL $$")}) {
    base::RunResult r = run(cmd);
    (void)r;
  }
  base::RunResult killed = run(shell("exec sleep 30"), base::Context::Background().WithTimeout(50ms));
  EXPECT_TRUE(base::Is(killed.err, base::Kind::killed));
  EXPECT_TRUE(noChildren());
}

TEST(LookPath, SkipsRelativeEntriesDirectoriesAndNonExecutables) {
  testsupport::TempDir dir;
  const std::string a = dir.Join("a"), b = dir.Join("b"), c = dir.Join("c");
  for (const std::string& d : {a, b, c}) std::filesystem::create_directories(d);
  std::filesystem::create_directories(a + "/tool");            // a directory
  testsupport::WriteFile(b + "/tool", "#!/bin/sh\n", 0644);     // not executable
  testsupport::WriteFile(c + "/tool", "#!/bin/sh\n", 0755);
  testsupport::WriteFile(dir.Join("tool"), "#!/bin/sh\n", 0755);  // only reachable relatively
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {".:" + a + ":" + b + ":" + c, c + "/tool"},
      {":" + a, ""},
      {"", ""},
      {b + "::" + c + ":", c + "/tool"},
  };
  for (const Case& k : cases) {
    testsupport::ScopedEnv path("PATH", k.path);
    EXPECT_EQ(base::LookPath("tool"), k.want) << k.path;
  }
  EXPECT_EQ(base::LookPath(c + "/tool"), c + "/tool");
  EXPECT_EQ(base::LookPath(b + "/tool"), "");
  std::filesystem::current_path(cwd);
}

TEST(Run, LooksTheNameUpWhenTheRunStarts) {
  testsupport::FakeTools tools;
  tools.Add("fake-tool", "echo first");
  EXPECT_EQ(run(base::Command{"fake-tool", {}, {}, {}}).output, "first\n");
  tools.Add("fake-tool", "echo second");
  EXPECT_EQ(run(base::Command{"fake-tool", {}, {}, {}}).output, "second\n");
  tools.Remove("fake-tool");
  EXPECT_TRUE(base::Is(run(base::Command{"fake-tool", {}, {}, {}}).err, base::Kind::notFound));
}

}  // namespace
