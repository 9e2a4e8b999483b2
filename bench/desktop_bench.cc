// Deliveries in a row into a real focused window of a headless desktop: how many texts land
// intact, and what the agent's wait between the paste chord and Enter costs. Prints figures;
// never fails on time.
//
// Usage: desktop_bench RECEIVER MODE [COUNT, default 200] [BUSY LOOPS, default 0] [AGENT] [BYTES]
//   RECEIVER  foot | sway-vte | sway-gtk-textview | sway-qt (sway) | tk | xterm | vte | gtk-textview | qt (Xvfb)
//   MODE      none   the agent's tool runs, driven from here, Enter right after the chord
//             fixed  the same with a fixed 100 ms pause between chord and Enter
//             observed[:GRACE_MS[:BOUND_MS]]  the clipboard library writes (wl-copy on sway,
//                    xsel on Xvfb), Enter follows the observed fetch (at most BOUND_MS after the
//                    chord, default the agent's bound), plus GRACE_MS for every started 64 KiB
//                    of a text above a pipe's size (default the library's own grace)
//             agent  the agent binary (AGENT, default the one built beside this program)
//                    against the substitute paste server: paste frame sent -> ack received,
//                    median and p99, and what its "taken" lines said (its whole log goes
//                    to desktop_bench-agent.log in the current directory)
// Both direct modes wait 120 ms between the clipboard write and the chord, as the agent does.
// BUSY LOOPS shell loops run meanwhile (testsupport::BusyLoops). BYTES: every text one line of
// that many bytes instead of short texts of four kinds. DESKTOP_BENCH_CHORD=shift+Insert or
// ctrl+v presses that chord instead of Ctrl+Shift+V in the modes none, fixed and observed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clients/receiver-cli/timings.h"
#include "shared/base/format.h"
#include "shared/base/task.h"
#include "shared/clipboard/clipboard.h"
#include "shared/testsupport/child_process.h"
#include "shared/testsupport/desktop.h"
#include "shared/testsupport/fake_paste_server.h"
#include "shared/testsupport/receivers.h"
#include "shared/testsupport/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testsupport::RunCapture;
using agent::kFetchBound;
using agent::kPasteSettlePause;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// When set, every text has this many bytes (one long line).
std::size_t largeTextBytes = 0;

// Text i: a few kinds the receivers must keep byte for byte, each unique.
std::string textFor(int i) {
  if (largeTextBytes > 0) {
    std::string s = std::to_string(i) + " ";
    while (s.size() < largeTextBytes) s.push_back(static_cast<char>('a' + s.size() % 26));
    return s;
  }
  switch (i % 4) {
    case 0: return "hé llo " + std::to_string(i);
    case 1: return "你好 🎉 " + std::to_string(i);
    case 2: return "line one\nline two " + std::to_string(i);
    default: return "tab\there " + std::to_string(i);
  }
}

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct desktopUnderTest {
  std::unique_ptr<testsupport::X11Desktop> x11;
  std::unique_ptr<testsupport::WaylandDesktop> sway;
  std::string outDir;
  testsupport::TempDir x11Out;

  std::vector<std::string> Env() const { return sway ? sway->Env() : x11->Env(); }
};

// Every submission so far, counted against the texts sent.
int intactCount(const std::string& dir, int sent) {
  std::multiset<std::string> got;
  for (int n = 1; std::filesystem::exists(testsupport::SubmissionPath(dir, n)); ++n) {
    got.insert(testsupport::ReadFile(testsupport::SubmissionPath(dir, n)));
  }
  int intact = 0;
  for (int i = 0; i < sent; ++i) {
    if (got.count(textFor(i)) > 0) {
      ++intact;
    } else {
      std::printf("not intact: text %d %s\n", i, base::Quote(textFor(i)).c_str());
    }
  }
  return intact;
}

int submissions(const std::string& dir) {
  int n = 0;
  while (std::filesystem::exists(testsupport::SubmissionPath(dir, n + 1))) ++n;
  return n;
}

// The paste chord's key-tool command on this desktop.
std::vector<std::string> chordCommand(const desktopUnderTest& d) {
  const char* set = std::getenv("DESKTOP_BENCH_CHORD");
  const std::string chord = set != nullptr && *set != '\0' ? set : "ctrl+shift+v";
  if (!d.sway) return {"xdotool", "key", "--clearmodifiers", chord};
  if (chord == "shift+Insert") return {"wtype", "-M", "shift", "-k", "Insert"};
  if (chord == "ctrl+v") return {"wtype", "-M", "ctrl", "-k", "v", "-p", "VoidSymbol"};
  if (chord == "ctrl+shift+v") return {"wtype", "-M", "shift", "-M", "ctrl", "-k", "v", "-p", "VoidSymbol"};
  throw std::runtime_error("unknown chord " + chord);
}

std::vector<std::string> enterCommand(const desktopUnderTest& d) {
  if (d.sway) return {"wtype", "-k", "Return", "-p", "VoidSymbol"};
  return {"xdotool", "key", "--clearmodifiers", "Return"};
}

void runDirect(const desktopUnderTest& d, bool pause, int count) {
  const std::vector<std::string> env = d.Env();
  std::vector<double> chordToEnter;
  for (int i = 0; i < count; ++i) {
    const std::string text = textFor(i);
    if (d.sway) {
      RunCapture({"wl-copy", "--clear"}, env);
      RunCapture({"wl-copy", "--clear", "-p"}, env);
      testsupport::WriteFile(d.outDir + "/../in.txt", text);
      RunCapture({"sh", "-c", "wl-copy --type text/plain <\"$1\"; wl-copy --type text/plain -p <\"$1\"", "sh",
                  d.outDir + "/../in.txt"},
                 env);
    } else {
      testsupport::WriteFile(d.x11Out.Join("in.txt"), text);
      RunCapture({"sh", "-c", "xsel --clipboard --input <\"$1\"", "sh", d.x11Out.Join("in.txt")}, env);
    }
    std::this_thread::sleep_for(120ms);
    RunCapture(chordCommand(d), env);
    if (pause) std::this_thread::sleep_for(kPasteSettlePause);
    RunCapture(enterCommand(d), env);
  }
}

// Enter at the observed fetch, with the library's writer and watch; the keys as the agent's.
void runObserved(const desktopUnderTest& d, int count, base::Duration grace, base::Duration bound) {
  const std::vector<std::string> env = d.Env();
  if (d.sway) {
    for (const std::string& e : d.sway->WaylandEnv()) {
      const std::size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    ::setenv("FERRYPAD_CLIPBOARD_BACKEND", "wl-copy", 1);
  } else {
    ::setenv("DISPLAY", d.x11->Display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("FERRYPAD_CLIPBOARD_BACKEND", "x11", 1);
  }
  std::vector<double> waits;
  int notTaken = 0, unobserved = 0;
  for (int i = 0; i < count; ++i) {
    clipboard::FetchWatch watch;
    base::Error err = base::RunSync(clipboard::SetContext(base::Context::Background(), textFor(i), watch));
    if (err) std::fprintf(stderr, "clipboard: %s\n", err.Text().c_str());
    std::this_thread::sleep_for(120ms);
    watch.Arm();
    RunCapture(chordCommand(d), env);
    const auto chordEnd = Clock::now();
    const auto outcome =
        base::RunSync(watch.WaitFetched(base::Context::Background(), chordEnd + bound, grace));
    if (outcome == clipboard::FetchWatch::Outcome::fetched) waits.push_back(ms(Clock::now() - chordEnd));
    if (outcome == clipboard::FetchWatch::Outcome::notFetched) ++notTaken;
    if (outcome == clipboard::FetchWatch::Outcome::unobservable) {
      ++unobserved;
      std::this_thread::sleep_for(kPasteSettlePause + clipboard::LargeTextGrace(textFor(i).size(), grace));
    }
    RunCapture(enterCommand(d), env);
  }
  std::printf("taken %zu (chord exit -> Enter: median %.1f ms, p90 %.1f ms, max %.1f ms), nothing took it %d, "
              "not observed %d\n",
              waits.size(), percentile(waits, 0.5), percentile(waits, 0.9), percentile(waits, 1.0), notTaken,
              unobserved);
}

void runAgent(const desktopUnderTest& d, const std::string& agentPath, int count) {
  testsupport::TempDir home;
  std::filesystem::create_directories(home.Join(".config/ferrypad"));
  testsupport::WriteFile(home.Join(".config/ferrypad/agent.json"),
                         "{\"server_url\": \"SERVER\", \"terminal_id\": \"0b6f2c1e-8a1d-4f3e-9c2b-7d5e4a3b2c1d\", "
                         "\"secret\": \"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\", "
                         "\"registered\": true}",
                         0600);
  testsupport::FakePasteServer server;
  std::string identity = testsupport::ReadFile(home.Join(".config/ferrypad/agent.json"));
  identity.replace(identity.find("SERVER"), 6, server.BaseURL());
  testsupport::WriteFile(home.Join(".config/ferrypad/agent.json"), identity, 0600);

  std::map<std::string, std::string> env = testsupport::AgentEnv(d.Env(), home.path());
  testsupport::ChildProcess agent(agentPath, env);
  if (!server.WaitForConnections(1, 30s) || !agent.WaitFor("websocket ready", 30s)) {
    throw std::runtime_error("the agent did not connect:\n" + agent.Output());
  }
  std::vector<double> frameToAck;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    server.SendText(R"({"type":"paste","delivery_id":)" + std::to_string(i + 1) + R"(,"body":)" +
                    jsonQuote(textFor(i)) + "}");
    if (!server.WaitForReceived(static_cast<std::size_t>(i) + 1, 30s)) {
      throw std::runtime_error("no ack for delivery " + std::to_string(i + 1));
    }
    frameToAck.push_back(ms(Clock::now() - start));
  }
  // The log lines reach us through a pipe read by a thread, which lags on a loaded machine.
  agent.WaitFor("delivery_id=" + std::to_string(count) + " status=done", 60s);
  testsupport::WriteFile("desktop_bench-agent.log", agent.Output());
  int taken = 0, notTaken = 0, unobserved = 0;
  std::vector<double> takenMs;
  for (const std::string& line : agent.Messages()) {
    if (line.find("[agent] paste: taken by the focused window") == 0) {
      ++taken;
      takenMs.push_back(std::atof(line.substr(line.rfind("ms=") + 3).c_str()));
    }
    if (line.find("[agent] paste: nothing took the paste") == 0) ++notTaken;
    if (line.find("[agent] paste: take not observed") == 0) ++unobserved;
  }
  std::printf("frame sent -> ack received: median %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(frameToAck, 0.5),
              percentile(frameToAck, 0.99), percentile(frameToAck, 1.0));
  std::printf("lines: taken %d (chord start -> taken: median %.0f ms, p99 %.0f ms), nothing took it %d, "
              "not observed %d\n",
              taken, percentile(takenMs, 0.5), percentile(takenMs, 0.99), notTaken, unobserved);
}

}  // namespace

// Everything started here (desktop, receiver, agent, busy loops) is stopped by destructors, so a
// failure ends in an exception that main catches, never in exit() or terminate().
int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RECEIVER none|fixed|agent [COUNT] [BUSY LOOPS] [AGENT] [BYTES]\n", argv[0]);
    return 2;
  }
  const std::string receiver = argv[1];
  const std::string mode = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 200;
  const int busy = argc > 4 ? std::atoi(argv[4]) : 0;
  const std::string agentPath = argc > 5 && argv[5][0] != '\0' ? argv[5] : FERRYPAD_AGENT_BINARY;
  if (argc > 6) largeTextBytes = static_cast<std::size_t>(std::atol(argv[6]));

  desktopUnderTest d;
  if (receiver == "foot") {
    d.sway = std::make_unique<testsupport::WaylandDesktop>();
    d.outDir = testsupport::StartFootReceiver(*d.sway);
  } else if (receiver.rfind("sway-", 0) == 0) {
    // The GTK and Qt receivers as Wayland clients of sway, run as the session's user.
    d.sway = std::make_unique<testsupport::WaylandDesktop>();
    for (testsupport::WaylandReceiver r : {testsupport::WaylandReceiver::vte, testsupport::WaylandReceiver::gtkTextView,
                                           testsupport::WaylandReceiver::qt}) {
      if (receiver == std::string("sway-") + testsupport::WaylandReceiverName(r)) {
        d.outDir = testsupport::StartWaylandReceiver(*d.sway, r);
      }
    }
    if (d.outDir.empty()) {
      std::fprintf(stderr, "unknown receiver %s\n", receiver.c_str());
      return 2;
    }
  } else {
    d.x11 = std::make_unique<testsupport::X11Desktop>();
    d.outDir = d.x11Out.path();
    bool known = false;
    for (testsupport::X11Receiver r : testsupport::kAllX11Receivers) {
      if (receiver != testsupport::X11ReceiverName(r)) continue;
      testsupport::StartX11Receiver(*d.x11, r, d.outDir);
      known = true;
    }
    if (!known) {
      std::fprintf(stderr, "unknown receiver %s\n", receiver.c_str());
      return 2;
    }
  }

  testsupport::BusyLoops loops(busy);

  std::printf("%s, %s, %d deliveries, %d busy loops\n", receiver.c_str(), mode.c_str(), count, busy);
  if (mode == "agent") {
    runAgent(d, agentPath, count);
  } else if (mode.rfind("observed", 0) == 0) {
    // observed[:GRACE_MS[:BOUND_MS]]
    base::Duration grace = clipboard::kLargeTextGrace;
    base::Duration bound = kFetchBound;
    if (mode.size() > 9) {
      grace = std::chrono::milliseconds(std::atoi(mode.c_str() + 9));
      const std::size_t colon = mode.find(':', 9);
      if (colon != std::string::npos) bound = std::chrono::milliseconds(std::atoi(mode.c_str() + colon + 1));
    }
    runObserved(d, count, grace, bound);
  } else {
    runDirect(d, mode == "fixed", count);
  }
  testsupport::WaitUntil([&] { return submissions(d.outDir) >= count; }, 60s);
  std::printf("intact %d/%d, submissions %d\n", intactCount(d.outDir, count), count, submissions(d.outDir));
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop_bench: %s\n", e.what());
    return 1;
  }
}
