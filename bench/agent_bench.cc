// The agent binary end to end against the substitute paste server on loopback, with desktop
// tools that exit at once and no pause before the keys. Prints figures; never fails on time.
//
//  - paste frame sent -> ack received, one delivery at a time: median and p99, and the ratio
//    to the same tool runs spawned back to back by a bare posix_spawn loop (one round after
//    each delivery), after taking the fixed pause between the paste chord and Enter off the
//    agent's time; where one delivery's time goes, stage by stage on the agent's log clock;
//    the agent's time on a CPU per delivery;
//  - start -> "connected", by the agent's own stamp on that line;
//  - memory while connected and idle, over ws and over wss with the system CA store:
//    resident (RSS), proportional share (PSS) and private, and what each mapped file costs;
//  - the peak resident memory (VmHWM) around one large paste;
//  - enrolment's own time (between the log lines around it, by the agent's own clock);
//  - CPU time and wake-ups (context switches of all threads) while idle;
//  - open descriptors and child processes before and after 1 000 deliveries.
//
// Usage: agent_bench [deliveries, default 10000] [idle seconds, default 30] [large paste MB, default 50]
// FERRYPAD_BENCH_AGENT names another agent binary to measure (for before/after figures).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clients/receiver-cli/timings.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/raw_http_server.h"
#include "shared/testsupport/testsupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The agent as a child process; its standard error is drained by a thread.
class agentProcess {
 public:
  // args: the whole command line when the agent is started through another program.
  agentProcess(const std::string& binary, std::vector<std::string> env, std::vector<std::string> args = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (args.empty()) args = {binary};
    std::vector<char*> argv = cStrings(args);
    std::vector<char*> envp = cStrings(env);
    startedWall_ = std::chrono::system_clock::now();
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      std::string tail;
      std::string line;  // the start of the current line (long lines are cut)
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (!connected_) {
          tail.append(buf, static_cast<std::size_t>(n));
          if (tail.find(" connected\n") != std::string::npos) {
            connected_ = true;
          }
          if (tail.size() > 1 << 20) tail.erase(0, tail.size() - 4096);
        }
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n') {
            std::lock_guard<std::mutex> lock(linesMu_);
            if (lines_.size() < kMaxLines) lines_.push_back(line);
            line.clear();
          } else if (line.size() < 512) {
            line.push_back(buf[i]);
          }
        }
        // Once connected, the log is taken in batches, as a busy log reader would: the
        // agent's writes then go into the pipe without waking this thread for every line,
        // which on two cores would compete with the agent and its tools. The pipe holds far
        // more than the lines of one pause; a full read goes on at once.
        if (connected_ && static_cast<std::size_t>(n) < sizeof buf) std::this_thread::sleep_for(2ms);
      }
      ::close(fd);
    });
  }
  ~agentProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
  }
  pid_t Pid() const { return pid_; }
  bool WaitConnected(Clock::duration timeout) {
    const auto until = Clock::now() + timeout;
    while (!connected_) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }
  std::chrono::system_clock::time_point StartedWall() const { return startedWall_; }
  // The first lines logged (each cut at 512 bytes): enough for the stages of 10 000
  // deliveries (12 lines each).
  static constexpr std::size_t kMaxLines = 200000;
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(linesMu_);
    return lines_;
  }

 private:
  std::mutex linesMu_;
  std::vector<std::string> lines_;
  pid_t pid_ = 0;
  std::chrono::system_clock::time_point startedWall_;
  std::atomic<bool> connected_{false};
  std::thread reader_;
};

std::string statusField(const std::string& path, const std::string& field) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return {};
}

long rssKiB(pid_t pid) { return std::atol(statusField("/proc/" + std::to_string(pid) + "/status", "VmRSS").c_str()); }
long peakRssKiB(pid_t pid) {
  return std::atol(statusField("/proc/" + std::to_string(pid) + "/status", "VmHWM").c_str());
}

// Resident, proportional and private memory of one mapping or of a whole process, in KiB.
struct memFigures {
  long rss = 0, pss = 0, priv = 0;
  void Add(const std::string& line) {
    auto value = [&](const char* field) { return std::atol(line.c_str() + std::strlen(field)); };
    if (line.rfind("Rss:", 0) == 0) rss += value("Rss:");
    if (line.rfind("Pss:", 0) == 0) pss += value("Pss:");
    if (line.rfind("Private_Clean:", 0) == 0) priv += value("Private_Clean:");
    if (line.rfind("Private_Dirty:", 0) == 0) priv += value("Private_Dirty:");
  }
};

memFigures processMemory(pid_t pid) {
  memFigures m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) m.Add(line);
  return m;
}

// The same per mapped file (the program, each shared library), plus "[heap]", "[stack]" and
// anonymous mappings together; largest resident first.
std::vector<std::pair<std::string, memFigures>> memoryByFile(pid_t pid) {
  std::map<std::string, memFigures> by;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string current = "[anonymous]";
  for (std::string line; std::getline(in, line);) {
    const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                        line.find('-') < line.find(' ');
    if (header) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      current = path.empty() ? "[anonymous]" : std::filesystem::path(path).filename().string();
      if (!path.empty() && path.front() == '[') current = path;
      continue;
    }
    by[current].Add(line);
  }
  std::vector<std::pair<std::string, memFigures>> out(by.begin(), by.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  return out;
}

void printMemory(const char* what, pid_t pid) {
  const memFigures m = processMemory(pid);
  // RssAnon: the part not backed by a file, which is what most process monitors call memory.
  const long anon = std::atol(statusField("/proc/" + std::to_string(pid) + "/status", "RssAnon").c_str());
  std::printf("idle %-28s RSS %6ld KiB   PSS %6ld KiB   private %6ld KiB   anonymous %6ld KiB\n", what, m.rss,
              m.pss, m.priv, anon);
  std::printf("  %-36s %8s %8s %8s\n", "by mapping", "RSS", "PSS", "private");
  for (const auto& [name, f] : memoryByFile(pid)) {
    if (f.rss == 0) continue;
    std::printf("  %-36s %8ld %8ld %8ld\n", name.c_str(), f.rss, f.pss, f.priv);
  }
}

// The agent's own clock for a log line ("YYYY/MM/DD HH:MM:SS.uuuuuu ..."), in microseconds
// since midnight; -1 when the line has no timestamp.
long long lineMicros(const std::string& line) {
  int h = 0, m = 0, sec = 0;
  long us = 0;
  if (line.size() < 26 || std::sscanf(line.c_str() + 11, "%d:%d:%d.%ld", &h, &m, &sec, &us) != 4) return -1;
  return ((h * 60LL + m) * 60 + sec) * 1000000 + us;
}

// From the start of the process to its "connected" line, by the line's own stamp (the agent
// runs with TZ=UTC), so that the time this side takes to read the line does not count.
double startToConnectedByStamp(agentProcess& agent) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<microseconds>(agent.StartedWall().time_since_epoch()).count();
  const long long started = sinceEpoch % (24LL * 3600 * 1000000);
  const auto until = Clock::now() + 5s;  // the reader may not have stored the line yet
  do {
    for (const std::string& line : agent.Lines()) {
      if (line.size() < 10 || line.compare(line.size() - 10, 10, " connected") != 0) continue;
      const long long at = lineMicros(line);
      return at >= started ? static_cast<double>(at - started) / 1000.0 : -1;
    }
    std::this_thread::sleep_for(1ms);
  } while (Clock::now() < until);
  return -1;
}

// Voluntary and involuntary context switches over all threads: each is a wake-up or a
// preemption.
long contextSwitches(pid_t pid) {
  long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string st = e.path().string() + "/status";
    total += std::atol(statusField(st, "voluntary_ctxt_switches").c_str());
    total += std::atol(statusField(st, "nonvoluntary_ctxt_switches").c_str());
  }
  return total;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> f;
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Time on a CPU in ns, from the scheduler's own account (/proc/.../schedstat): of all threads of
// pid, or of the calling thread alone.
long long onCPUNanos(pid_t pid) {
  long long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path().string() + "/schedstat");
    long long ns = 0;
    in >> ns;
    total += ns;
  }
  return total;
}
long long threadOnCPUNanos() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long ns = 0;
  in >> ns;
  return ns;
}

int openFds(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

int children(pid_t pid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path().string() + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    n += ppid == pid;
  }
  return n;
}

// Sends one paste and waits for the next ack; pings in between are skipped.
bool deliver(testsupport::FakePasteServer& server, std::size_t& seen, long id) {
  server.SendText("{\"type\":\"paste\",\"delivery_id\":" + std::to_string(id) + ",\"body\":\"bench " +
                  std::to_string(id) + "\"}");
  for (;;) {
    if (!server.WaitForReceived(seen + 1, 10000ms)) return false;
    const std::string m = server.ReceivedMessage(seen++);
    if (m.find("\"type\":\"ack\"") != std::string::npos) return true;
  }
}

Clock::duration bareSpawns(const std::vector<std::string>& tools, std::vector<std::string>& env) {
  std::vector<char*> envp = cStrings(env);
  const auto start = Clock::now();
  for (const std::string& path : tools) {
    std::string p = path;
    char* argv[] = {p.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, envp.data()) != 0) std::abort();
    int status;
    ::waitpid(pid, &status, 0);
  }
  return Clock::now() - start;
}

// The bare loop runs in a process of its own with one thread, like the agent: spawning from
// this multi-threaded process would cost more (the spawn's stack unmapping flushes the TLB
// of every CPU that runs one of its threads). "agent_bench --bare-loop TOOL..." reads one
// byte per round from stdin, spawns the tools back to back, and writes the round's time
// and its own on-CPU time (two int64 ns) to stdout.
int bareLoopMain(int argc, char** argv) {
  std::vector<std::string> tools(argv + 2, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  char go = 0;
  while (::read(0, &go, 1) == 1) {
    const long long cpu0 = threadOnCPUNanos();
    const long long round[2] = {std::chrono::duration_cast<std::chrono::nanoseconds>(bareSpawns(tools, env)).count(),
                                threadOnCPUNanos() - cpu0};
    if (::write(1, round, sizeof round) != static_cast<ssize_t>(sizeof round)) return 1;
  }
  return 0;
}

class bareLoop {
 public:
  bareLoop(const std::vector<std::string>& tools, std::vector<std::string> env) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> args = {"/proc/self/exe", "--bare-loop"};
    args.insert(args.end(), tools.begin(), tools.end());
    std::vector<char*> argv = cStrings(args);
    std::vector<char*> envp = cStrings(env);
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
  }
  ~bareLoop() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  // One round: its time in ms and the loop's own on-CPU time in ns.
  std::pair<double, long long> Round() {
    long long round[2] = {0, 0};
    if (::write(to_, "r", 1) != 1 || ::read(from_, round, sizeof round) != static_cast<ssize_t>(sizeof round)) {
      std::abort();
    }
    return {static_cast<double>(round[0]) / 1e6, round[1]};
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
};

// Where the time of one delivery goes, by the agent's own log clock: the median of each stage
// over the deliveries found in lines, in ms. Each stage ends at a line of the delivery; the
// key tool's lines are matched by their common " ok delivery_id=" so that any tool counts.
struct stageFigures {
  std::vector<std::pair<std::string, double>> medians;
  double wholeMedian = 0;  // frame line -> "ack sent" line
  std::size_t deliveries = 0;
};

stageFigures deliveryStages(const std::vector<std::string>& lines) {
  static const std::vector<std::pair<std::string, std::string>> kMarks = {
      {"frame line", "readLoop: frame type=paste"},
      {"read loop -> worker (paste: start)", "paste: start "},
      {"clipboard tool run (clipboard ok)", "paste: clipboard ok "},
      {"paste chord tool run", " ok delivery_id="},
      {"pause before Enter (auto-enter)", "paste: auto-enter "},
      {"Enter tool run", " ok delivery_id="},
      {"ack written (ack sent)", "paste: ack sent "},
  };
  std::vector<std::vector<double>> spans(kMarks.size());
  std::vector<double> whole;
  std::vector<long long> at(kMarks.size(), -1);
  std::size_t next = 0;
  stageFigures out;
  for (const std::string& line : lines) {
    if (line.find(kMarks[0].second) != std::string::npos) {
      at[0] = lineMicros(line);
      next = 1;
      continue;
    }
    if (next == 0 || line.find(kMarks[next].second) == std::string::npos) continue;
    at[next] = lineMicros(line);
    if (++next < kMarks.size()) continue;
    for (std::size_t i = 1; i < kMarks.size(); ++i) spans[i].push_back(static_cast<double>(at[i] - at[i - 1]) / 1000.0);
    whole.push_back(static_cast<double>(at.back() - at.front()) / 1000.0);
    ++out.deliveries;
    next = 0;
  }
  for (std::size_t i = 1; i < kMarks.size(); ++i) out.medians.emplace_back(kMarks[i].first, percentile(spans[i], 0.5));
  out.wholeMedian = percentile(whole, 0.5);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare-loop") == 0) return bareLoopMain(argc, argv);
  const long deliveries = argc > 1 ? std::atol(argv[1]) : 10000;
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const long largeMB = argc > 3 ? std::atol(argv[3]) : 50;
  // Another build of the agent (an older one, for before/after figures).
  const char* override = std::getenv("FERRYPAD_BENCH_AGENT");
  const std::string agentBinary = override != nullptr && *override != '\0' ? override : FERRYPAD_AGENT_BINARY;
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  testsupport::TempDir dir;
  const std::string bin = dir.Join("bin");
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(dir.Join("home"));
  for (const char* tool : {"xsel", "xclip", "xdotool", "wl-copy", "wtype", "ydotool", "qdbus"}) {
    std::filesystem::create_symlink(FERRYPAD_FAKE_TOOL, bin + "/" + tool);
  }
  const std::string toolLog = dir.Join("tools.log");
  // The X11 path, but no X server: the agent would talk to one on its display (the X11
  // writer's atom check, the fetch watch), and the test desktops of a shared machine take the
  // low display numbers. Without a server Enter follows the fixed pause, as it always did here.
  auto agentEnv = [&](const std::string& serverURL, const std::string& extra) {
    std::vector<std::string> env = {"HOME=" + dir.Join("home"),
                                    "PATH=" + bin,
                                    "DISPLAY=:999",
                                    "FERRYPAD_SERVER=" + serverURL,
                                    "FERRYPAD_AGENT_ADDR=-",
                                    "FERRYPAD_SYNTHETIC_DELAY_MS=0",
                                    "FAKE_TOOL_LOG=" + toolLog,
                                    "TZ=UTC"};
    if (!extra.empty()) env.push_back(extra);
    return env;
  };

  // ---- plain ws ----
  testsupport::FakePasteServer server;
  double startToConnected = 0;
  long rssWs = 0;
  double idleCPU = 0;
  long idleSwitches = 0;
  std::vector<double> latencies;
  std::vector<double> bare;
  double agentCPUPerDelivery = 0, bareCPUPerRound = 0;
  stageFigures stages;
  std::vector<std::string> perDelivery;
  int fdsBefore = 0, fdsAfter = 0, childrenBefore = 0, childrenAfter = 0;
  long measuredAt = 0;
  {
    agentProcess agent(agentBinary, agentEnv(server.BaseURL(), ""));
    if (!agent.WaitConnected(30s)) {
      std::fprintf(stderr, "the agent did not connect\n");
      return 1;
    }
    startToConnected = startToConnectedByStamp(agent);
    std::this_thread::sleep_for(2s);
    rssWs = rssKiB(agent.Pid());
    printMemory("connected, ws:", agent.Pid());
    const double cpu0 = cpuSeconds(agent.Pid());
    const long sw0 = contextSwitches(agent.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    idleCPU = cpuSeconds(agent.Pid()) - cpu0;
    idleSwitches = contextSwitches(agent.Pid()) - sw0;

    // Which tools one delivery runs.
    std::size_t seen = server.ReceivedCount();
    testsupport::WriteFile(toolLog, "");
    for (long id = 1; id <= 3; ++id) {
      if (!deliver(server, seen, id)) return 1;
    }
    std::istringstream calls(testsupport::ReadFile(toolLog));
    std::vector<std::string> all;
    for (std::string l; std::getline(calls, l);) all.push_back(l);
    std::filesystem::remove(toolLog);
    for (std::size_t i = 0; i < all.size() / 3; ++i) perDelivery.push_back(all[i]);

    // The same tool runs, spawned back to back by a bare loop, one round after each delivery:
    // both see the same load, even when it changes during the run.
    std::vector<std::string> toolPaths;
    for (const std::string& t : perDelivery) toolPaths.push_back(bin + "/" + t);
    bareLoop bareRounds(toolPaths, {"PATH=" + bin, "FAKE_TOOL_LOG=" + toolLog});

    fdsBefore = openFds(agent.Pid());
    childrenBefore = children(agent.Pid());
    const long long agentCPU0 = onCPUNanos(agent.Pid());
    long long bareCPU = 0;
    for (long id = 1; id <= deliveries; ++id) {
      const auto t0 = Clock::now();
      if (!deliver(server, seen, 100 + id)) {
        std::fprintf(stderr, "delivery %ld got no ack\n", id);
        return 1;
      }
      latencies.push_back(ms(Clock::now() - t0));
      const auto [roundMs, roundCPU] = bareRounds.Round();
      bare.push_back(roundMs);
      bareCPU += roundCPU;
      if (id == std::min<long>(1000, deliveries)) {
        measuredAt = id;
        std::this_thread::sleep_for(200ms);
        fdsAfter = openFds(agent.Pid());
        childrenAfter = children(agent.Pid());
      }
    }
    // The round of bare spawns after each delivery runs while the agent waits idle.
    agentCPUPerDelivery = static_cast<double>(onCPUNanos(agent.Pid()) - agentCPU0) / 1e6 / static_cast<double>(deliveries);
    bareCPUPerRound = static_cast<double>(bareCPU) / 1e6 / static_cast<double>(deliveries);
    stages = deliveryStages(agent.Lines());
  }

  // Ordinary starts: the identity exists (the first start above created it).
  std::vector<double> starts;
  for (int i = 0; i < 7; ++i) {
    agentProcess agent(agentBinary, agentEnv(server.BaseURL(), ""));
    if (agent.WaitConnected(30s)) starts.push_back(startToConnectedByStamp(agent));
  }

  // ---- wss ----
  long rssWss = 0;
  {
    testsupport::TestCA ca = testsupport::MakeTestCA(dir.path());
    testsupport::FakePasteServer tlsServer(testsupport::FakePasteServer::Options{&ca});
    agentProcess agent(agentBinary, agentEnv(tlsServer.BaseURL("localhost"), "SSL_CERT_FILE=" + ca.caFile));
    if (agent.WaitConnected(30s)) {
      std::this_thread::sleep_for(2s);
      rssWss = rssKiB(agent.Pid());
    }
  }
  // The system store as the agent reads it by default: the hashed directory, looked up on
  // demand. The test CA is added to a copy of the directory, which a private mount
  // namespace puts in place of /etc/ssl/certs for the agent alone (needs root).
  long rssWssStore = 0;
  if (::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0) {
    testsupport::TestCA ca = testsupport::MakeTestCA(dir.path());
    testsupport::FakePasteServer tlsServer(testsupport::FakePasteServer::Options{&ca});
    const std::string certs = dir.Join("certs");
    std::filesystem::create_directories(certs);
    for (const auto& e : std::filesystem::directory_iterator("/etc/ssl/certs")) {
      const auto target = e.is_symlink() ? std::filesystem::read_symlink(e.path()) : e.path();
      std::filesystem::create_symlink(target.is_absolute() ? target : "/etc/ssl/certs" / target,
                                      certs + "/" + e.path().filename().string());
    }
    std::string hash;
    if (FILE* f = ::popen(("/usr/bin/openssl x509 -hash -noout -in " + ca.caFile).c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f) != nullptr) hash = std::string(buf, std::strcspn(buf, "\n"));
      ::pclose(f);
    }
    for (int i = 0; !hash.empty() && i < 10; ++i) {
      const std::string link = certs + "/" + hash + "." + std::to_string(i);
      if (std::filesystem::exists(std::filesystem::symlink_status(link))) continue;
      std::filesystem::create_symlink(ca.caFile, link);
      break;
    }
    agentProcess agent(agentBinary, agentEnv(tlsServer.BaseURL("localhost"), ""),
                       {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        "/usr/bin/mount --bind \"$0\" /etc/ssl/certs && exec \"$1\"", certs, agentBinary});
    if (agent.WaitConnected(30s)) {
      std::this_thread::sleep_for(2s);
      rssWssStore = rssKiB(agent.Pid());
      printMemory("connected, wss, system store:", agent.Pid());
    }
  }
  // The whole system bundle as one file (SSL_CERT_FILE), parsed at the first dial.
  long rssWssSystem = 0;
  {
    testsupport::TestCA ca = testsupport::MakeTestCA(dir.path());
    testsupport::FakePasteServer tlsServer(testsupport::FakePasteServer::Options{&ca});
    std::string bundle = testsupport::ReadFile("/etc/ssl/certs/ca-certificates.crt") + testsupport::ReadFile(ca.caFile);
    testsupport::WriteFile(dir.Join("bundle.pem"), bundle);
    agentProcess agent(agentBinary,
                       agentEnv(tlsServer.BaseURL("localhost"), "SSL_CERT_FILE=" + dir.Join("bundle.pem")));
    if (agent.WaitConnected(30s)) {
      std::this_thread::sleep_for(2s);
      rssWssSystem = rssKiB(agent.Pid());
      printMemory("connected, wss, bundle file:", agent.Pid());
    }
  }

  // One large paste: the peak resident memory against the idle figure and the body.
  long largeIdle = 0, largePeak = 0;
  bool largeAcked = false;
  double largeMs = 0;
  if (largeMB > 0) {
    testsupport::FakePasteServer largeServer;
    agentProcess agent(agentBinary, agentEnv(largeServer.BaseURL(), ""));
    if (agent.WaitConnected(30s)) {
      std::this_thread::sleep_for(1s);
      largeIdle = peakRssKiB(agent.Pid());
      std::string frame = "{\"type\":\"paste\",\"delivery_id\":1,\"body\":\"";
      frame.append(static_cast<std::size_t>(largeMB) * 1000 * 1000, 'x');
      frame += "\"}";
      const std::size_t seen = largeServer.ReceivedCount();
      const auto t0 = Clock::now();
      largeServer.SendText(std::move(frame));
      // Pings may arrive first; the ack is the first message that says so.
      for (std::size_t next = seen; !largeAcked && largeServer.WaitForReceived(next + 1, 300000ms); ++next) {
        largeAcked = largeServer.ReceivedMessage(next).find("\"type\":\"ack\"") != std::string::npos;
      }
      largeMs = ms(Clock::now() - t0);
      largePeak = peakRssKiB(agent.Pid());
    }
  }

  // Enrolment: a loopback server answers 201; the agent's own timestamps around the request.
  double enrolMs = -1;
  {
    testsupport::RawHTTPServer enrolServer(
        std::vector<std::string>{"HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"});
    std::filesystem::remove_all(dir.Join("home/.config"));
    agentProcess agent(agentBinary, agentEnv(enrolServer.URL(), "FERRYPAD_ENROLL=bench-code"));
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until && enrolMs < 0) {
      const std::vector<std::string> lines = agent.Lines();
      for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].find("registered terminal") == std::string::npos) continue;
        const long long before = lineMicros(lines[i - 1]), after = lineMicros(lines[i]);
        if (before >= 0 && after >= before) enrolMs = static_cast<double>(after - before) / 1000.0;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  const double settle = std::chrono::duration<double, std::milli>(agent::kPasteSettlePause).count();
  const double med = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
  const double bareMed = percentile(bare, 0.5), bareP99 = percentile(bare, 0.99);
  std::string tools;
  for (const std::string& t : perDelivery) tools += (tools.empty() ? "" : " ") + t;
  std::printf("deliveries: %ld, tool runs per delivery: %zu (%s)\n", deliveries, perDelivery.size(), tools.c_str());
  std::printf("paste -> ack:           median %8.3f ms   p99 %8.3f ms\n", med, p99);
  std::printf("  without the %.0f ms settle pause: median %8.3f ms   p99 %8.3f ms\n", settle, med - settle,
              p99 - settle);
  std::printf("bare spawn loop:         median %8.3f ms   p99 %8.3f ms\n", bareMed, bareP99);
  std::printf("ratio to the bare loop (pause taken off): median %.3f (aim <= 1.05), p99 %.3f\n",
              (med - settle) / bareMed, (p99 - settle) / bareP99);
  std::printf("p99 / median (pause taken off): agent %.3f (aim <= 1.4), bare loop %.3f\n",
              (p99 - settle) / (med - settle), bareP99 / bareMed);
  std::printf("where one delivery's time goes (agent's log clock, median of %zu deliveries):\n", stages.deliveries);
  for (const auto& [stage, median] : stages.medians) std::printf("  %-40s %8.3f ms\n", stage.c_str(), median);
  std::printf("  frame line -> ack sent, pause taken off  %8.3f ms\n", stages.wholeMedian - settle);
  std::printf("  outside the agent's log (server, socket) %8.3f ms   (paste -> ack minus the above, medians)\n",
              med - stages.wholeMedian);
  std::printf("  bare loop, per tool run                  %8.3f ms\n",
              perDelivery.empty() ? 0.0 : bareMed / static_cast<double>(perDelivery.size()));
  std::printf("on-CPU time per delivery: agent %.3f ms; the bare loop per round %.3f ms\n",
              agentCPUPerDelivery, bareCPUPerRound);
  std::printf("start -> connected (agent's stamp): %.3f ms median of %zu ordinary starts   aim <= 5"
              "   (first start, which creates the identity: %.3f ms)\n",
              percentile(starts, 0.5), starts.size(), startToConnected);
  std::printf("idle RSS ws:             %8ld KiB   aim <= 4096\n", rssWs);
  std::printf("idle RSS wss (test CA):  %8ld KiB\n", rssWss);
  std::printf("idle RSS wss (system store, hashed directory): %ld KiB   aim <= 9216\n", rssWssStore);
  std::printf("idle RSS wss (SSL_CERT_FILE = system bundle + test CA): %ld KiB\n", rssWssSystem);
  if (largeMB > 0) {
    std::printf("%ld MB paste: %s in %.0f ms; peak RSS (VmHWM) %ld KiB, idle %ld KiB: %.2f x the body above idle"
                "   aim < 2\n",
                largeMB, largeAcked ? "acked" : "NOT acked", largeMs, largePeak, largeIdle,
                static_cast<double>(largePeak - largeIdle) * 1024.0 / (static_cast<double>(largeMB) * 1e6));
  }
  std::printf("enrolment (request to \"registered terminal\", agent's clock): %.3f ms\n", enrolMs);
  std::printf("idle %d s: CPU %.3f s, context switches %ld (%.2f/s)\n", idleSeconds, idleCPU, idleSwitches,
              static_cast<double>(idleSwitches) / idleSeconds);
  std::printf("after %ld deliveries: open fds %d -> %d, children %d -> %d\n", measuredAt, fdsBefore, fdsAfter,
              childrenBefore, childrenAfter);
  return 0;
}
