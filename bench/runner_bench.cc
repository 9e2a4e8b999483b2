// What the process runner costs over a bare posix_spawn + waitpid of the same trivial
// program, measured in one process run with the two kinds of runs interleaved in rounds so
// that machine noise hits both alike. Prints figures; never fails on time.
//
// Usage: runner_bench [runs per round, default 200] [rounds, default 5]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/base/process.h"
#include "shared/base/task.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double microsPerRun(Clock::duration d, int runs) {
  return std::chrono::duration<double, std::micro>(d).count() / runs;
}

Clock::duration bareRuns(const std::string& path, int runs) {
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    waitpid(pid, &status, 0);
  }
  return Clock::now() - start;
}

asio::awaitable<Clock::duration> runnerRuns(std::string program, int runs) {
  const base::Context ctx = base::Context::Background();
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    base::Command cmd{program, {}, {}, {}};
    base::RunResult r = co_await base::Run(ctx, std::move(cmd));
    if (r.err) {
      std::fprintf(stderr, "run failed: %s\n", r.err.Text().c_str());
      std::abort();
    }
  }
  co_return Clock::now() - start;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string path = base::LookPath("true");
  if (path.empty()) {
    std::fprintf(stderr, "no true on PATH\n");
    return 1;
  }
  base::RunSync(runnerRuns(path, 20));  // warm up: first-use setup, page cache
  bareRuns(path, 20);

  std::vector<double> bare, byPath, byName;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(microsPerRun(bareRuns(path, runs), runs));
    byPath.push_back(microsPerRun(base::RunSync(runnerRuns(path, runs)), runs));
    byName.push_back(microsPerRun(base::RunSync(runnerRuns("true", runs)), runs));
  }
  const double b = median(bare), p = median(byPath), n = median(byName);
  std::printf("program: %s, %d rounds of %d runs each (medians of the rounds)\n", path.c_str(), rounds, runs);
  std::printf("bare posix_spawn + waitpid:      %8.1f us/run\n", b);
  std::printf("base::Run by path:               %8.1f us/run  ratio %.3f\n", p, p / b);
  std::printf("base::Run by name (PATH lookup): %8.1f us/run  ratio %.3f\n", n, n / b);
  std::printf("aim: ratio <= 1.05\n");
  return 0;
}
