// Whether an agent runs at all, asked through its local status endpoint (GET /), and
// whether it uses the identity this doctor looked at.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "shared/base/env.h"
#include "shared/base/json.h"
#include "shared/base/url.h"
#include "tools/doctor/doctor.h"

namespace doctor {
namespace {

constexpr const char* kDefaultAgentAddr = "127.0.0.1:8785";
// The endpoint's answer is two short JSON texts; anything longer is not the agent.
constexpr std::size_t kMaxAnswer = 64 << 10;

// status stays 0 and body stays empty until getRoot has read an answer that starts like HTTP.
struct httpAnswer {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 GET / to host:port (no keep-alive, so the answer ends at EOF).
asio::awaitable<base::Result<httpAnswer>> getRoot(std::string host, std::string port) {
  // With this token each operation hands back its error code next to its result, so a failure
  // becomes text in out.err and not an exception.
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::resolver resolver(base::Io());
  // One result, filled in where the exchange ends (g++ 12 took the temporary results of several
  // co_returns for ones read before they were set).
  base::Result<httpAnswer> out;
  auto [rec, results] = co_await resolver.async_resolve(host, port, tuple);
  if (rec) {
    out.err = base::Errorf("resolve %s: %s", host, base::LowerFirstLetter(rec.message()));
    co_return out;
  }
  asio::ip::tcp::socket socket(base::Io());
  // Tries the resolved addresses in turn; cec is set only when none of them accepts.
  auto [cec, ep] = co_await asio::async_connect(socket, results, tuple);
  if (cec) {
    out.err = base::Errorf("connect %s:%s: %s", host, port, base::LowerFirstLetter(cec.message()));
    co_return out;
  }
  // An IPv6 address goes in brackets: the endpoint answers only a Host that names this machine.
  const std::string hostField = host.find(':') == std::string::npos ? host : "[" + host + "]";
  // For host ::1 and port 8785 the header reads "Host: [::1]:8785".
  std::string request = "GET / HTTP/1.0\r\nHost: " + hostField + ":" + port + "\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), tuple);
  if (wec) {
    out.err = base::Errorf("write: %s", base::LowerFirstLetter(wec.message()));
    co_return out;
  }
  std::string raw;
  // The buffer stops growing at kMaxAnswer. The read then ends without an error, so a longer
  // answer is cut at that size.
  auto buf = asio::dynamic_buffer(raw, kMaxAnswer);
  auto [ec, n] = co_await asio::async_read(socket, buf, tuple);
  // End of file is the normal end here, since the other side closes the connection after an
  // HTTP/1.0 answer.
  if (ec && ec != asio::error::eof) {
    out.err = base::Errorf("read: %s", base::LowerFirstLetter(ec.message()));
    co_return out;
  }
  httpAnswer a;
  // Twelve characters are the least that hold a status: in "HTTP/1.1 200" the code sits at
  // positions 9 to 11, which is what substr(9, 3) takes below. Text without digits there gives 0,
  // which the caller refuses.
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) {
    out.err = base::Error::Make("not an HTTP answer");
    co_return out;
  }
  a.status = std::atoi(raw.substr(9, 3).c_str());
  std::size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  out.value = std::move(a);
  co_return out;
}

}  // namespace

// Each step that settles the question adds its finding and returns, so the later steps can rely on
// a usable address, then on an answer, then on the agent's own JSON.
asio::awaitable<section> checkRunningAgent(const probes& p, const identity& id) {
  using namespace asio::experimental::awaitable_operators;
  section s{"Running agent", {}};
  std::string addr = base::Setting("FERRYPAD_AGENT_ADDR");
  // This must be tested before the address is split, as "-" is a switch and not a host and port.
  if (addr == "-") {
    s.findings.push_back(info("FERRYPAD_AGENT_ADDR=- switches the status endpoint off: whether an agent runs cannot be seen here"));
    co_return s;
  }
  if (addr.empty()) addr = kDefaultAgentAddr;
  std::string host, port;
  if (base::Error err = base::SplitHostPort(addr, host, port)) {
    s.findings.push_back(warn("the agent cannot listen on FERRYPAD_AGENT_ADDR=" + addr + " (" + err.Text() +
                                  "): it runs without the status endpoint",
                              "set FERRYPAD_AGENT_ADDR=127.0.0.1:8785, or - to switch the endpoint off"));
    co_return s;
  }
  // A wildcard address is one to listen on, not to connect to, so the request goes to loopback:
  // ":8785" is asked at 127.0.0.1. The findings still show addr as the user wrote it.
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";

  // The request races the timer and the loser is cancelled; index 1 means that the timer won.
  // getRoot returns its failures as a value, so a refused connection ends the race at once and
  // does not wait for the limit.
  asio::steady_timer timer(base::Io(), p.toolLimit);
  auto outcome = co_await (getRoot(host, port) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    s.findings.push_back(warn("nothing answered on " + addr + " in time", "check what listens there (ss -ltnp)"));
    co_return s;
  }
  auto& [answer, err] = std::get<0>(outcome);
  if (err) {
    s.findings.push_back(warn("no agent answers on " + addr + " (" + err.Text() + ")",
                              "start it: systemctl --user start ferrypad-agent (journalctl --user -u ferrypad-agent "
                              "shows why it stopped), or ./run-agent.sh"));
    co_return s;
  }
  std::string service, terminalID, serverURL;
  base::Error derr = base::DecodeJSONRecord(answer.body, "status", {{"service", &service}, {"terminal_id", &terminalID},
                                                                    {"server_url", &serverURL}});
  // All three signs are needed, because any web server on this port could answer 200, and even
  // with JSON.
  if (answer.status != 200 || derr || service != "ferrypad-agent") {
    s.findings.push_back(warn("something else than ferrypad-agent answers on " + addr,
                              "the agent cannot serve its status endpoint there; set FERRYPAD_AGENT_ADDR to a free "
                              "loopback address, or - to switch it off"));
    co_return s;
  }
  s.findings.push_back(ok("an agent runs: terminal_id " + terminalID + ", server " + serverURL));
  // Compared only when checkIdentity has loaded the file, which is why that check has to run
  // first. Without a loaded identity there is no terminal_id to compare with.
  if (id.loaded && terminalID != id.cfg.TerminalID) {
    s.findings.push_back(warn("the running agent uses another identity than " + id.path + " (terminal_id " +
                                  id.cfg.TerminalID + ")",
                              "it runs with another HOME (a service or another user); check what you enrol and "
                              "which agent the server pushes to"));
  }
  co_return s;
}

}  // namespace doctor
