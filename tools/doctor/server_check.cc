// The server check: the address the agent would use, how it would reach it (proxy, plain
// TCP), and what the server answers when the agent channel is opened with this terminal's
// credentials, through the agent's own dialer (same proxy choice, TLS settings and headers).
#include <algorithm>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "shared/base/env.h"
#include "shared/base/proxy.h"
#include "shared/base/strings.h"
#include "shared/base/url.h"
#include "shared/config/config.h"
#include "shared/defaults/defaults.h"
#include "shared/net/dialer.h"
#include "shared/net/tls_context.h"
#include "shared/net/ws_conn.h"
#include "shared/net/ws_url.h"
#include "tools/doctor/doctor.h"

namespace doctor {
namespace {

// Shared by the two findings that end in a new enrolment: FERRYPAD_SERVER naming another host than
// the identity file, and a 401 on the agent channel.
constexpr const char* kEnrolFix =
    "open the server's web page, generate an enrolment code, and start the agent once with "
    "FERRYPAD_ENROLL=<code> ./run-agent.sh";


std::string trimmedServer(std::string_view raw) {
  return std::string(base::TrimRightChar(base::TrimSpace(raw), '/'));
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// A guess from the lower-cased error text, so "Certificate verify failed" matches on its first
// word. It only picks which advice checkServer gives; the dial counts as failed either way.
bool looksLikeTLS(const base::Error& err) {
  std::string t = base::ToLower(err.Text());
  for (const char* w : {"certificate", "ssl", "tls", "verify"}) {
    if (base::Contains(t, w)) return true;
  }
  return false;
}

// The dialer's stages, each at most limit.
net::DialTimings stagesWithin(base::Duration limit) {
  net::DialTimings t;
  // The pointers let the loop write back into t. min only shortens: a stage that is already below
  // the limit keeps its own value. The limit holds for each stage, not for their sum.
  for (base::Duration* d : {&t.resolve, &t.connect, &t.tunnel, &t.tls}) *d = std::min(*d, limit);
  return t;
}

// The parameters are taken by value because the coroutine outlives the call that creates it: its
// frame then owns the strings, and the shared_ptr keeps the TLS context alive while Dial uses it
// by dereference.
asio::awaitable<channelProbe> agentDial(std::string url, std::string secret, base::Duration limit,
                                        std::shared_ptr<net::TLSContext> tls) {
  net::WSDialer dialer = net::agentWebSocketDialer();
  dialer.handshakeTimeout = std::min(dialer.handshakeTimeout, limit);
  dialer.stages = stagesWithin(limit);
  net::HTTPHeaders headers = {{"Authorization", "Bearer " + secret}};
  net::DialResult r = co_await dialer.Dial(url, headers, *tls);
  channelProbe probe;
  // Three outcomes, tested in this order: a connection, a refusal with a status, or an error
  // without an answer. checkServer tells the last two apart by refusedCode being non-zero, so a
  // new outcome must keep to that. An opened channel is closed straight away, since only the
  // answer matters.
  if (r.conn) {
    probe.accepted = true;
    r.conn->Close();
  } else if (r.refused) {
    probe.refusedCode = r.refused->code;
    probe.refusedStatus = r.refused->status;
  } else {
    probe.err = r.err;
  }
  co_return probe;
}

}  // namespace

// The TLS context is made once and shared by every call of the returned function. The lambda is a
// plain function that hands its arguments and a copy of tls to agentDial; were it a coroutine
// itself, its captures would live in the lambda object and could be gone on resumption.
std::function<asio::awaitable<channelProbe>(std::string, std::string, base::Duration)> defaultDial() {
  auto tls = std::make_shared<net::TLSContext>();
  return [tls](std::string url, std::string secret, base::Duration limit) {
    return agentDial(std::move(url), std::move(secret), limit, tls);
  };
}

// Goes from the address outwards: settle it, parse it, look for a proxy or try TCP, then open the
// channel. An unusable URL, a placeholder host, a bad proxy setting or a failed TCP connection
// ends the section early, as later steps would only repeat the same failure. Both references must
// stay valid until the awaitable finishes.
asio::awaitable<section> checkServer(const probes& p, const identity& id) {
  section s{"Server", {}};
  // The address as the agent settles it at start: FERRYPAD_SERVER, else the stored one (with
  // the legacy local address migrated), else the built-in one.
  const std::string env = trimmedServer(base::Getenv("FERRYPAD_SERVER"));
  const bool envSet = !base::Setting("FERRYPAD_SERVER").empty();
  std::string server;
  std::string source;
  bool registered = false;
  if (id.loaded) {
    // Works on a copy, so filling in and migrating the address leave the identity as loaded.
    // Migration comes before the comparison with env below; otherwise an env value equal to the
    // migrated address would be reported as a difference.
    config::agentConfig cfg = id.cfg;
    if (cfg.ServerURL.empty()) cfg.ServerURL = envSet ? env : defaults::ProductionServerURL();
    config::migrateLegacyServerURL(cfg);
    registered = cfg.Registered;
    server = cfg.ServerURL;
    source = "from " + id.path;
    if (envSet && env != cfg.ServerURL) {
      if (config::serverHostChanged(cfg.ServerURL, env)) {
        // Keeps a later 401 from being called a contradiction of the identity file: with the
        // enrolment about to be dropped, a refusal is expected.
        registered = false;
        s.findings.push_back(warn("FERRYPAD_SERVER names another server than the one in the identity file (" +
                                      cfg.ServerURL + "): the agent will drop the enrolment and needs a new one",
                                  kEnrolFix));
      }
      server = env;
      source = "from FERRYPAD_SERVER";
    }
  } else {
    server = envSet ? env : defaults::ProductionServerURL();
    source = envSet ? "from FERRYPAD_SERVER" : "built in";
  }
  // Put at the front because the warning about a changed server may already be in the list, and
  // the reader needs the settled address first.
  s.findings.insert(s.findings.begin(), info("server " + (server.empty() ? "(empty)" : server) + " (" + source + ")"));

  auto [parsed, perr] = base::ParseURL(server);
  auto [ws, werr] = net::wsURL(server, id.loaded ? id.cfg.TerminalID : "");
  if (perr || werr) {
    std::string why = werr ? werr.Text() : perr.Text();
    s.findings.push_back(fail("the agent would log \"ws url: " + why + "\" every 2 s",
                              "set FERRYPAD_SERVER to the server's http:// or https:// base URL"));
    co_return s;
  }
  const std::string host = parsed.Hostname();
  // The length test guards the subtraction, which would wrap round for a shorter host and make
  // substr throw. "paste.invalid" has 13 characters, so substr(5) yields ".invalid".
  if (host.size() >= 8 && host.substr(host.size() - 8) == ".invalid") {
    s.findings.push_back(fail("the built-in address " + server + " is a placeholder that never resolves",
                              "set FERRYPAD_SERVER=https://<your paste server> (or build with "
                              "-DFERRYPAD_PRODUCTION_SERVER_URL=...)"));
    co_return s;
  }
  if (parsed.scheme == "http") {
    if (loopbackHost(host)) {
      s.findings.push_back(info("plain http to this machine (" + host + ")"));
    } else {
      s.findings.push_back(warn("plain http to " + host + ": the secret and every pasted text travel in clear",
                                "use the server's https:// address"));
    }
  }
  auto [wsParsed, wsErr] = base::ParseURL(ws);
  // The proxy is looked up for the WebSocket URL, the one p.dial opens below, not for the http
  // form of the address.
  auto [proxy, proxyErr] = base::ProxyForURL(wsParsed);
  if (proxyErr) {
    s.findings.push_back(fail("the proxy setting is unusable: " + proxyErr.Text(),
                              "fix or unset HTTPS_PROXY / HTTP_PROXY (and their lower-case forms)"));
    co_return s;
  }
  std::string port = parsed.Port().empty() ? (parsed.scheme == "https" ? "443" : "80") : parsed.Port();
  if (proxy) {
    s.findings.push_back(info("through the proxy " + proxy->Hostname() + ":" + proxy->Port() + " (from the proxy variables)"));
  } else {
    // Runs only without a proxy, since behind one a direct connection may be blocked although the
    // agent gets through. The context bounds the whole attempt, whereas stagesWithin bounds each
    // stage.
    const base::Context reach = base::Context::Background().WithTimeout(p.serverLimit);
    auto [addr, err] = co_await net::ReachTCP(reach, host, port, stagesWithin(p.serverLimit));
    if (err) {
      s.findings.push_back(fail("cannot reach the server: " + err.Text(),
                                "check the address, the network and the firewall; is the server running?"));
      co_return s;
    }
    s.findings.push_back(ok("reachable: " + host + ":" + port + " (" + addr + ")"));
  }
  // An empty dial function is caught here too, as calling it would throw. With --no-server the TCP
  // test above has still run.
  if (!p.checkServer || !p.dial) {
    s.findings.push_back(info("the agent channel was not opened (--no-server)"));
    co_return s;
  }
  const std::string secret = id.loaded ? id.cfg.Secret : "";
  channelProbe probe = co_await p.dial(ws, secret, p.serverLimit);
  const bool tls = parsed.scheme == "https";
  // A refusal shows this as well as an acceptance, since an https server's HTTP answer comes only
  // after the TLS handshake. A 401 therefore gives an ok line for TLS followed by a failure.
  if (probe.accepted || probe.refusedCode != 0) {
    if (tls) s.findings.push_back(ok("TLS: the certificate of " + host + " is trusted here"));
  }
  if (probe.accepted) {
    s.findings.push_back(ok("the server accepts this terminal on the agent channel (opened and closed again at once)"));
  } else if (probe.refusedCode == 401) {
    std::string text = "the server refuses the agent channel with " + probe.refusedStatus +
                       ": this terminal is not enrolled on this server";
    if (!id.loaded) text += " (there is no identity yet)";
    if (registered) text += ", although the identity file says registered: true";
    s.findings.push_back(fail(text, kEnrolFix));
  } else if (probe.refusedCode != 0) {
    s.findings.push_back(fail("the server refuses the agent channel with " + probe.refusedStatus,
                              "check that the address names the paste server itself, not a page behind a login "
                              "or a proxy that does not pass WebSockets"));
  } else if (tls && looksLikeTLS(probe.err)) {
    s.findings.push_back(fail("TLS: " + probe.err.Text(),
                              "the server's certificate is not trusted here: fix the server's certificate chain, "
                              "or add its CA to the system store (update-ca-certificates) or name it in SSL_CERT_FILE"));
  } else {
    s.findings.push_back(fail("the agent channel cannot be opened: " + probe.err.Text(),
                              "check the address, the proxy variables and the network"));
  }
  co_return s;
}

}  // namespace doctor
