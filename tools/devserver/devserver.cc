/*
 * Runs a small HTTP and WebSocket server that passes text from a person to a connected terminal. A
 * terminal first registers a secret using the enrolment code, then opens the agent channel with
 * that secret. A POST to /paste becomes a numbered frame on one channel, and its HTTP reply waits
 * until the matching ack, a timeout or the loss of the channel. Coroutines share one state object
 * without locks, so they must all run on a single event loop thread. Listen binds the port, Serve
 * accepts connections, and Shutdown wakes whatever is still waiting.
 */
#include "tools/devserver/devserver.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "shared/base/format.h"
#include "shared/base/log.h"
#include "shared/base/task.h"
#include "tools/devserver/flat_json.h"

namespace devserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so the loops below can handle a broken connection as an ordinary case.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A person pastes whole files with curl; the agent itself puts no limit on a text.
constexpr std::uint64_t kMaxPasteBytes = 16 << 20;
// Checked in httpSession after the request has been read; while reading, kMaxPasteBytes is the
// limit for every route.
constexpr std::uint64_t kMaxRegisterBytes = 64 << 10;
// The agent's messages are pings and acks; an ack carries at most a tool's error text.
constexpr std::size_t kMaxAgentMessage = 1 << 20;
// A client gets this long to send a whole request, and we to write a whole response.
constexpr base::Duration kRequestIOLimit = 30s;
// The agent pings every 24 s; a channel silent this long is dead.
constexpr base::Duration kChannelIdleLimit = 150s;
constexpr base::Duration kWebSocketHandshakeLimit = 30s;

constexpr std::string_view kAgentPath = "/api/agent/ws";
constexpr std::string_view kRegisterPath = "/api/terminals/register";

using request = http::request<http::string_body>;
using response = http::response<http::string_body>;

// Links a waiting handlePaste to whatever ends the wait. An ack, a closed channel or Shutdown
// takes the entry out of the pending map, fills in the fields and only then fires done, so the
// waiter sees finished values.
struct pendingDelivery {
  base::Event done;
  std::string ack;    // the ack message as received; empty when none came
  bool ok = false;
  bool lost = false;  // the channel closed, or the server stopped, before the ack
};

struct agentLink {
  explicit agentLink(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::string terminalID;
  std::uint64_t serial = 0;  // order of connection: the newest link of a terminal gets pastes
  // The front message stays here while it is being written, because the write refers to its bytes.
  // A deque keeps references to its elements valid when Send appends behind it.
  std::deque<std::string> outbox;
  bool writing = false;
  bool closed = false;
  // Deliveries sent on this link and not yet settled, so that losing the channel fails these and
  // leaves those of other links waiting.
  std::set<std::int64_t> unacked;

  // Drops the TCP connection without a WebSocket closing handshake. A read or write in progress
  // then completes with an error, which is how agentChannel and writer learn of it. Calling it
  // again does no harm.
  void Close() {
    closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

// Returns the raw 32 bytes of a SHA-256 hash, not hex text.
std::string digest(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Gives -1 for anything that is not a hex digit, so queryUnescape uses it both as the test and for
// the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component; a malformed escape keeps its bytes as they are.
std::string queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. With fewer than two characters after the '%',
      // as in "%4", the text is copied unchanged.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Without a '?' the search gives npos and substr keeps the whole target. The result points into
// target and must not outlive it.
std::string_view targetPath(std::string_view target) { return target.substr(0, target.find('?')); }

// The first value of key in the target's query, or "" when absent.
std::string queryParam(std::string_view target, std::string_view key) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    // Names are compared after decoding, so "terminal%5Fid=x" also matches terminal_id. A pair
    // without '=' counts as present with an empty value.
    if (queryUnescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string{} : queryUnescape(pair.substr(eq + 1));
  }
  return {};
}

// A browser can be made to POST to any loopback port by any web site it visits, and a
// pushed text ends in the focused window followed by Enter. So the person-facing routes
// accept only requests addressed to an IP literal or localhost (no DNS rebinding) and, when
// a browser says where the request comes from, only from this server's own page.
bool sameOriginRequest(const request& req) {
  std::string host(req[http::field::host]);
  if (host.empty()) return false;
  std::string hostname = host;
  if (hostname.front() == '[') {
    std::size_t close = hostname.find(']');
    if (close == std::string::npos) return false;
    hostname = hostname.substr(1, close - 1);
  } else if (std::size_t colon = hostname.rfind(':'); colon != std::string::npos) {
    hostname = hostname.substr(0, colon);
  }
  boost::system::error_code ec;
  asio::ip::make_address(hostname, ec);
  if (ec && hostname != "localhost") return false;
  // Clients such as curl send no Origin and pass. When there is one it has to equal the Host value
  // including the port, so a page on another port of the same machine is refused.
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  return origin->value() == "http://" + host;
}

// Both kinds of quote are replaced too, so the result also fits inside a quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page a person uses for the demo: the enrolment code and the connected terminals (kept
// fresh from /state), a text box sent with the button or Ctrl+Enter, and one line per send
// with its outcome.
constexpr std::string_view kPageHead = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>ferrypad dev server</title>
<style>body{font-family:sans-serif;max-width:46em;margin:2em auto}textarea{width:100%;height:12em}
#sends li{margin:.3em 0}.delivered{color:#060}.failed{color:#a00}.waiting{color:#666}</style></head><body>
<h1>ferrypad dev server</h1>
<p>Enrolment code: <code id="code">)page";

// handlePage puts the code before this piece and the terminal list after it. The script's refresh
// later rewrites both places through their element ids, so the ids here and in the script must
// stay the same.
constexpr std::string_view kPageMiddle = R"page(</code></p>
<p>Connected terminals: <span id="terminals">)page";

// outcome() mirrors the statuses of handlePaste. Status 502 has two meanings told apart by content
// type: JSON is the terminal's own ack reporting a failure, plain text means the channel was lost.
// Values from the server are put in through textContent, so they are not parsed as HTML. A failed
// refresh leaves the last values on the page.
constexpr std::string_view kPageTail = R"page(</span></p>
<form id="f"><textarea id="text" autofocus placeholder="Text to paste into the focused window (Ctrl+Enter sends)"></textarea>
<p><label>Terminal id (only needed when several are connected):
<input id="terminal" size="40"></label></p>
<p><button id="send" type="submit">Send</button></p></form>
<ol id="sends"></ol>
<script>
const $ = (id) => document.getElementById(id);
function outcome(status, type, body) {
  if (status === 200) return ['delivered', 'delivered'];
  if (status === 502 && type.startsWith('application/json')) {
    let why = '';
    try { why = JSON.parse(body).error || ''; } catch (e) {}
    return ['failed', 'clipboard failed' + (why ? ': ' + why : '')];
  }
  if (status === 503) return ['failed', 'no terminal connected'];
  if (status === 504) return ['failed', 'no answer in time'];
  if (status === 502) return ['failed', 'the terminal went away before answering'];
  if (status === 409) return ['failed', 'several terminals are connected: give a terminal id'];
  return ['failed', status + ': ' + body.trim()];
}
async function send() {
  const text = $('text').value;
  const id = $('terminal').value.trim();
  const line = document.createElement('li');
  const what = document.createElement('span');
  what.textContent = JSON.stringify(text.length > 60 ? text.slice(0, 60) + '\u2026' : text) + ': ';
  const result = document.createElement('span');
  result.className = 'outcome waiting';
  result.textContent = 'waiting for the terminal\u2026';
  line.append(what, result);
  $('sends').prepend(line);
  try {
    const r = await fetch('/paste' + (id ? '?terminal_id=' + encodeURIComponent(id) : ''),
                          {method: 'POST', body: text});
    const [kind, words] = outcome(r.status, r.headers.get('content-type') || '', await r.text());
    result.className = 'outcome ' + kind;
    result.textContent = words;
  } catch (err) {
    result.className = 'outcome failed';
    result.textContent = 'the dev server did not answer: ' + err;
  }
}
$('f').addEventListener('submit', (e) => { e.preventDefault(); send(); });
$('text').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); send(); }
});
async function refresh() {
  try {
    const s = await (await fetch('/state')).json();
    $('code').textContent = s.code;
    $('terminals').textContent = s.terminals.length ? s.terminals.join(', ') : 'none';
  } catch (e) {}
}
setInterval(refresh, 2000);
</script></body></html>
)page";

}  // namespace

// Serve, the HTTP sessions and the agent channels each hold a shared_ptr to this, so it outlives
// the pasteServer object until the last of them has finished.
struct pasteServer::state : std::enable_shared_from_this<state> {
  options opts;
  std::string code;
  tcp::acceptor acceptor{base::Io()};
  std::string listenHost;  // as written in BaseURL
  std::uint16_t port = 0;
  bool stopped = false;

  std::map<std::string, std::string> secrets;  // terminal id -> secret
  std::vector<std::shared_ptr<agentLink>> links;
  std::uint64_t nextSerial = 1;
  // Starts at 1, which leaves 0 free: onAgentMessage uses 0 for an ack without an id, and no entry
  // in pending ever has it.
  std::int64_t nextDelivery = 1;
  std::map<std::int64_t, std::shared_ptr<pendingDelivery>> pending;
  // Open HTTP connections, closed at shutdown.
  std::map<std::uint64_t, std::function<void()>> closers;
  std::uint64_t nextCloser = 1;

  // A terminal that reconnects can have two links for a while, the old one not yet noticed as
  // dead. The highest serial wins, and null means no open link.
  std::shared_ptr<agentLink> newestLink(const std::string& terminalID) const {
    std::shared_ptr<agentLink> best;
    for (const auto& l : links) {
      if (l->closed || l->terminalID != terminalID) continue;
      if (!best || l->serial > best->serial) best = l;
    }
    return best;
  }

  // The set sorts the ids and merges several links of one terminal, so handlePaste counts
  // terminals and not connections.
  std::vector<std::string> connected() const {
    std::set<std::string> ids;
    for (const auto& l : links) {
      if (!l->closed) ids.insert(l->terminalID);
    }
    return {ids.begin(), ids.end()};
  }

  void Send(std::shared_ptr<agentLink> link, std::string message) {
    if (link->closed) return;
    link->outbox.push_back(std::move(message));
    if (!link->writing) {
      // A Beast stream allows one write at a time, so a link has at most one writer. The flag is
      // set before the coroutine is spawned; otherwise a second Send arriving before it starts
      // would spawn another.
      link->writing = true;
      base::Spawn(writer(link));
    }
  }

  static asio::awaitable<void> writer(std::shared_ptr<agentLink> link) {
    while (!link->outbox.empty() && !link->closed) {
      link->ws.text(true);
      auto [ec, n] = co_await link->ws.async_write(asio::buffer(link->outbox.front()), kTuple);
      // Removed only now that the write has finished with its bytes.
      link->outbox.pop_front();
      if (ec) {
        base::Logf("terminal %s: write: %s", link->terminalID, ec.message());
        link->Close();
      }
    }
    // After a failure the remaining messages cannot be sent any more. Nothing suspends between the
    // loop's last check and clearing the flag, so a later Send either finds the writer running or
    // starts a new one.
    link->outbox.clear();
    link->writing = false;
  }

  void Shutdown() {
    if (stopped) return;
    // Set before anything is closed, because coroutines woken by the closing check it to tell a
    // shutdown from an ordinary error. It also makes a second call do nothing; both the context
    // and the destructor may call this.
    stopped = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    // The links stay in the list; each agentChannel removes its own once its read fails.
    for (auto& l : links) l->Close();
    // Moved out for the same reason as the waiters below: a session that ends erases its own entry
    // from closers.
    auto closing = std::move(closers);
    for (auto& [id, close] : closing) close();
    // Taken out first: a waiter may run as soon as its event fires and erase its entry.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, p] : waiting) {
      p->lost = true;
      p->done.Fire();
    }
  }

  // Builds the common form of every HTTP reply; handlers that send JSON or HTML replace the
  // content type afterwards. The client's keep-alive wish is copied here and read again by
  // httpSession to decide whether to go on.
  response plain(const request& req, http::status status, std::string body) {
    response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is set.
    res.prepare_payload();
    return res;
  }

  response handleRegister(const request& req) {
    if (req.method() != http::verb::post) return plain(req, http::status::method_not_allowed, "use POST\n");
    auto [obj, err] = parseFlatObject(req.body());
    if (err) return plain(req, http::status::bad_request, err.Text() + "\n");
    auto code = stringField(obj, "code");
    auto terminalID = stringField(obj, "terminal_id");
    auto secret = stringField(obj, "secret");
    if (!code || !terminalID || !secret || terminalID->empty() || secret->empty()) {
      return plain(req, http::status::bad_request, "code, terminal_id and secret must be non-empty strings\n");
    }
    // this->code is the server's own code, while the plain name is the field from the request. The
    // check comes before the lookup of the id, so a client without the code cannot learn which
    // terminals exist.
    if (!constantTimeEqual(*code, this->code)) {
      base::Logf("enrolment of terminal %s refused: wrong code", *terminalID);
      return plain(req, http::status::forbidden, "invalid enrolment code\n");
    }
    if (secrets.contains(*terminalID)) {
      return plain(req, http::status::conflict, "terminal already exists\n");
    }
    // An enrolled terminal is never overwritten, and enrolments are held only in memory: a
    // restarted server needs them again.
    secrets[*terminalID] = *secret;
    base::Logf("terminal %s enrolled", *terminalID);
    response res = plain(req, http::status::created, "{\"terminal_id\":" + jsonQuote(*terminalID) + "}\n");
    res.set(http::field::content_type, "application/json");
    return res;
  }

  response handlePage(const request& req) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return plain(req, http::status::method_not_allowed, "use GET\n");
    }
    std::string list;
    // The ids were chosen by the clients that registered them, so they are escaped before going
    // into the HTML.
    for (const auto& id : connected()) list += (list.empty() ? "" : ", ") + htmlEscape(id);
    if (list.empty()) list = "none";
    response res = plain(req, http::status::ok,
                         std::string(kPageHead) + htmlEscape(code) + std::string(kPageMiddle) + list +
                             std::string(kPageTail));
    res.set(http::field::content_type, "text/html; charset=utf-8");
    // Nothing may load except the page's inline script and style, and the script may contact only
    // this server. Anything further added to the page, such as an image, needs its own entry here.
    res.set("Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'");
    return res;
  }

  // What the page shows, for its refresh: {"code":"…","terminals":["…",…]}.
  response handleState(const request& req) {
    if (req.method() != http::verb::get) return plain(req, http::status::method_not_allowed, "use GET\n");
    std::string list;
    // Quoted as JSON and not as HTML, since the page's script inserts the ids as text. With nobody
    // connected the list stays empty and the reply carries [].
    for (const auto& id : connected()) list += (list.empty() ? "" : ",") + jsonQuote(id);
    response res = plain(req, http::status::ok, "{\"code\":" + jsonQuote(code) + ",\"terminals\":[" + list + "]}\n");
    res.set(http::field::content_type, "application/json");
    return res;
  }

  // Takes the request by value because the coroutine stays suspended until the ack and still needs
  // the request for its reply.
  asio::awaitable<response> handlePaste(request req) {
    if (req.method() != http::verb::post) co_return plain(req, http::status::method_not_allowed, "use POST\n");
    // An empty terminal_id counts as not given. Then exactly one terminal must be connected: none
    // gives 503, and several give 409 with the list to choose from.
    std::string wanted = queryParam(req.target(), "terminal_id");
    std::shared_ptr<agentLink> link;
    if (!wanted.empty()) {
      link = newestLink(wanted);
      if (!link) co_return plain(req, http::status::service_unavailable, "terminal " + wanted + " is not connected\n");
    } else {
      std::vector<std::string> ids = connected();
      if (ids.empty()) co_return plain(req, http::status::service_unavailable, "no terminal connected\n");
      if (ids.size() > 1) {
        std::string list;
        for (const auto& id : ids) list += "\n  " + id;
        co_return plain(req, http::status::conflict,
                        "several terminals are connected; choose one with ?terminal_id=" + list + "\n");
      }
      link = newestLink(ids.front());
    }

    std::int64_t id = nextDelivery++;
    auto p = std::make_shared<pendingDelivery>();
    // Entered in both places before the frame is sent, so that an ack or a disconnect always finds
    // the delivery.
    pending[id] = p;
    link->unacked.insert(id);
    std::string frame = "{\"type\":\"paste\",\"delivery_id\":" + std::to_string(id) + ",\"body\":" + jsonQuote(req.body()) + "}";
    base::Logf("delivery %d sent to terminal %s (%d bytes)", id, link->terminalID, req.body().size());
    Send(link, std::move(frame));

    // Three things end this wait: the ack, the loss of the channel, or the timeout, which alone
    // leaves answered false.
    bool answered = co_await p->done.WaitFor(opts.ackTimeout);
    // After an ack or a disconnect the entry is already gone and this changes nothing. After a
    // timeout it is what makes a late ack find no waiter.
    pending.erase(id);
    link->unacked.erase(id);
    if (!answered) {
      base::Logf("delivery %d: no ack within %v", id, opts.ackTimeout);
      co_return plain(req, http::status::gateway_timeout,
                      base::Sprintf("no ack for delivery %d within %v\n", id, opts.ackTimeout));
    }
    if (p->lost) {
      co_return plain(req, http::status::bad_gateway,
                      base::Sprintf("the terminal disconnected before acknowledging delivery %d\n", id));
    }
    // The terminal's own message becomes the reply body. An ack for delivery 7 with ok false gives
    // status 502 with that ack as JSON, while a lost channel gives 502 as plain text.
    response res = plain(req, p->ok ? http::status::ok : http::status::bad_gateway, p->ack + "\n");
    res.set(http::field::content_type, "application/json");
    co_return res;
  }

  // Handles one message from a terminal. A frame that cannot be parsed or has an unknown type is
  // logged and skipped, and the channel stays open.
  void onAgentMessage(const std::shared_ptr<agentLink>& link, std::string_view text) {
    auto [frame, err] = parseFlatObject(text);
    if (err) {
      base::Logf("terminal %s: bad frame: %s", link->terminalID, err.Text());
      return;
    }
    std::string type = stringField(frame, "type").value_or("");
    if (type == "ping") {
      Send(link, "{\"type\":\"pong\"}");
      return;
    }
    if (type != "ack") {
      base::Logf("terminal %s: ignoring frame of type %q", link->terminalID, type);
      return;
    }
    // Missing fields take the cautious reading: no id matches no delivery, and no ok counts as a
    // failure.
    std::int64_t id = intField(frame, "delivery_id").value_or(0);
    bool ok = boolField(frame, "ok").value_or(false);
    std::string error = stringField(frame, "error").value_or("");
    base::Logf("delivery %d acknowledged by terminal %s: ok=%v error=%q", id, link->terminalID, ok, error);
    auto it = pending.find(id);
    if (it == pending.end()) return;  // nobody waits for it any more
    std::shared_ptr<pendingDelivery> p = it->second;
    // Removed before the event fires, so a repeated ack for the same id finds nothing and cannot
    // change the result.
    pending.erase(it);
    link->unacked.erase(id);
    // Copied, because text points into a string that lives only for this call.
    p->ack = std::string(text);
    p->ok = ok;
    p->done.Fire();
  }

  // Returns the refusal to send, or nullopt when the upgrade may go ahead.
  std::optional<response> authorizeAgent(const request& req, std::string& terminalID) {
    // Set even when the request is refused; on success httpSession hands it on to agentChannel.
    terminalID = queryParam(req.target(), "terminal_id");
    std::string_view auth = req[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    // Without the exact "Bearer " prefix the secret is empty. That matches no terminal, since
    // handleRegister refuses empty secrets.
    std::string_view secret = auth.substr(0, kBearer.size()) == kBearer ? auth.substr(kBearer.size()) : std::string_view{};
    auto it = secrets.find(terminalID);
    // Compare even for an unknown terminal, so that timing tells nothing about which ids exist.
    bool good = constantTimeEqual(secret, it == secrets.end() ? std::string_view{"\x01"} : std::string_view{it->second});
    if (it == secrets.end() || !good || terminalID.empty()) {
      base::Logf("agent channel refused for terminal %q: not enrolled or wrong secret", terminalID);
      response res = plain(req, http::status::unauthorized, "terminal not enrolled or wrong secret\n");
      // Makes the client open a new connection before it tries again; httpSession also leaves its
      // loop after sending this reply.
      res.keep_alive(false);
      return res;
    }
    return std::nullopt;
  }

  // Takes over the connection from httpSession and runs for as long as the terminal stays
  // connected. The parameters are values, because the coroutine outlives the objects they came
  // from.
  static asio::awaitable<void> agentChannel(std::shared_ptr<state> self, beast::tcp_stream stream, request req,
                                            std::string terminalID, std::string peer) {
    // Switches off the deadline left over from reading the HTTP request. From here the WebSocket
    // layer keeps its own timeouts, and the old one would cut the channel after 30 s.
    stream.expires_never();
    auto link = std::make_shared<agentLink>(std::move(stream));
    link->terminalID = terminalID;
    link->serial = self->nextSerial++;
    // The last value turns off pings from our side, so the idle limit relies on the agent's own:
    // at one every 24 s, six of them fit into 150 s.
    websocket::stream_base::timeout limits{kWebSocketHandshakeLimit, kChannelIdleLimit, false};
    link->ws.set_option(limits);
    link->ws.read_message_max(kMaxAgentMessage);
    auto [ec] = co_await link->ws.async_accept(req, kTuple);
    if (ec) {
      base::Logf("terminal %s: websocket accept: %s", terminalID, ec.message());
      co_return;
    }
    // Shutdown may have run during the handshake. This link was not in the list then and was not
    // closed, so it must not be added now.
    if (self->stopped) co_return;
    self->links.push_back(link);
    base::Logf("terminal %s connected from %s", terminalID, peer);
    for (;;) {
      beast::flat_buffer buf;
      auto [rec, n] = co_await link->ws.async_read(buf, kTuple);
      if (rec) {
        base::Logf("terminal %s disconnected: %s", terminalID, rec.message());
        break;
      }
      self->onAgentMessage(link, beast::buffers_to_string(buf.data()));
    }
    link->Close();
    // Taken off the list before the waiters are woken, so no new paste can choose this link.
    std::erase(self->links, link);
    // A copy, because a woken handlePaste erases its id from link->unacked, which would disturb
    // the loop over the set itself.
    const std::set<std::int64_t> unacked = link->unacked;
    for (std::int64_t id : unacked) {
      auto it = self->pending.find(id);
      if (it == self->pending.end()) continue;
      std::shared_ptr<pendingDelivery> p = it->second;
      self->pending.erase(it);
      // Lets handlePaste answer with 502 at once instead of waiting for the ack timeout.
      p->lost = true;
      p->done.Fire();
    }
  }

  // Serves one connection, request after request, until the client leaves, a limit expires or the
  // connection becomes an agent channel.
  static asio::awaitable<void> httpSession(std::shared_ptr<state> self, tcp::socket socket) {
    std::string peer;
    {
      beast::error_code ec;
      auto ep = socket.remote_endpoint(ec);
      // peer serves only for logging and stays empty when the client has already gone.
      if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    std::uint64_t closerID = self->nextCloser++;
    // The closer holds a weak pointer, so its entry in the map does not keep a finished connection
    // open.
    std::weak_ptr<beast::tcp_stream> weak = stream;
    self->closers[closerID] = [weak] {
      if (auto s = weak.lock()) s->socket().close();
    };
    // Lives outside the loop because a read may take in the start of the next request, which has
    // to be kept for the next round.
    beast::flat_buffer buf;
    for (;;) {
      // A Beast parser handles a single message, so each request gets a new one. The body limit is
      // set explicitly because Beast's default is lower than the size allowed for a paste.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxPasteBytes);
      // Restarted for every request, so it also ends a kept-alive connection that sends nothing
      // for 30 s.
      stream->expires_after(kRequestIOLimit);
      auto [rec, rn] = co_await http::async_read(*stream, buf, parser, kTuple);
      if (rec) break;
      request req = parser.release();
      // A view into req. It must not be read once req has been moved from, as happens in the
      // /paste branch.
      std::string_view path = targetPath(req.target());

      if (path == kAgentPath && websocket::is_upgrade(req)) {
        std::string terminalID;
        if (auto refusal = self->authorizeAgent(req, terminalID)) {
          co_await http::async_write(*stream, *refusal, kTuple);
          break;
        }
        // The stream is about to be moved away, so this closer could no longer reach the socket.
        // Shutdown closes the connection through links from then on.
        self->closers.erase(closerID);
        co_await agentChannel(self, std::move(*stream), std::move(req), terminalID, peer);
        // Returns directly, since the closing steps at the end would act on a stream that has been
        // moved from.
        co_return;
      }

      response res;
      if (path == kRegisterPath) {
        if (req.body().size() > kMaxRegisterBytes) {
          res = self->plain(req, http::status::payload_too_large, "body too large\n");
        } else {
          res = self->handleRegister(req);
        }
      } else if (path == kAgentPath) {
        res = self->plain(req, http::status::upgrade_required, "the agent channel is a WebSocket\n");
      } else if (path == "/" || path == "/paste" || path == "/state") {
        if (!sameOriginRequest(req)) {
          res = self->plain(req, http::status::forbidden, "cross-origin requests are refused\n");
        } else if (path == "/") {
          res = self->handlePage(req);
        } else if (path == "/state") {
          res = self->handleState(req);
        } else {
          stream->expires_never();  // waiting for the ack has its own limit
          res = co_await self->handlePaste(std::move(req));
        }
      } else {
        res = self->plain(req, http::status::not_found, "not found\n");
      }
      // handlePaste may have been suspended while Shutdown closed this socket, so there is nobody
      // left to write to.
      if (self->stopped) break;
      bool keepAlive = res.keep_alive();
      stream->expires_after(kRequestIOLimit);
      auto [wec, wn] = co_await http::async_write(*stream, res, kTuple);
      if (wec || !keepAlive) break;
    }
    beast::error_code ignored;
    // Ends the sending side first, so the client sees an orderly end of the stream after the last
    // response.
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->socket().close(ignored);
    self->closers.erase(closerID);
  }
};

base::Result<std::shared_ptr<pasteServer>> pasteServer::Listen(options opts) {
  std::string_view addr = opts.listen;
  std::string host;
  std::string portText;
  // "[::1]:8080" gives the host "::1" and the port "8080". Other addresses are split at the last
  // colon.
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find("]:");
    if (close == std::string_view::npos) return {nullptr, base::Errorf("listen address %q: want [v6]:port", opts.listen)};
    host = std::string(addr.substr(1, close - 1));
    portText = std::string(addr.substr(close + 2));
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return {nullptr, base::Errorf("listen address %q: want host:port", opts.listen)};
    host = std::string(addr.substr(0, colon));
    portText = std::string(addr.substr(colon + 1));
  }
  boost::system::error_code ec;
  // No name is resolved, so even "localhost" is refused here, although sameOriginRequest accepts
  // it as a Host.
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return {nullptr, base::Errorf("listen address %q: the host must be an IP address", opts.listen)};
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  // *end catches trailing characters, as in "80x". Port 0 is allowed and lets the system choose a
  // free one.
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
    return {nullptr, base::Errorf("listen address %q: bad port", opts.listen)};
  }

  auto s = std::make_shared<state>();
  s->opts = opts;
  s->code = opts.code.empty() ? randomCode() : opts.code;
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  s->acceptor.open(ep.protocol(), ec);
  // Lets a restarted server bind again while old connections on the port linger in TIME_WAIT. Each
  // step runs only if the ones before it succeeded, so ec keeps the first error.
  if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(ep, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {nullptr, base::Errorf("listen on %s: %s", opts.listen, ec.message())};
  // Read back from the socket, because with port 0 the real number is known only after binding.
  s->port = s->acceptor.local_endpoint().port();
  s->listenHost = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return {std::shared_ptr<pasteServer>(new pasteServer(s)), {}};
}

pasteServer::~pasteServer() {
  // Ends the coroutines still running; they hold their own reference to the state, which is freed
  // when the last one returns.
  if (s_) s_->Shutdown();
}

std::uint16_t pasteServer::Port() const { return s_->port; }
std::string pasteServer::BaseURL() const { return "http://" + s_->listenHost + ":" + std::to_string(s_->port); }
const std::string& pasteServer::Code() const { return s_->code; }
std::vector<std::string> pasteServer::ConnectedTerminals() const { return s_->connected(); }

asio::awaitable<void> pasteServer::Serve(base::Context ctx) {
  // A separate reference, so the loop can finish even if the pasteServer is destroyed while it
  // waits in accept.
  std::shared_ptr<state> s = s_;
  // Held in a local for the whole loop so that cancelling the context reaches Shutdown, which
  // closes the acceptor and makes the waiting accept fail.
  base::Context::Subscription stop = ctx.OnDone([s] { s->Shutdown(); });
  while (!s->stopped) {
    auto [ec, socket] = co_await s->acceptor.async_accept(kTuple);
    if (ec) {
      if (s->stopped) break;
      base::Logf("accept: %s", ec.message());
      // Out of descriptors and the like: give the loop a moment instead of spinning.
      co_await base::SleepFor(ctx, 100ms);
      continue;
    }
    // Spawned and not awaited, so a slow client does not keep others from being accepted.
    base::Spawn(state::httpSession(s, std::move(socket)));
  }
}

std::string randomCode() {
  // I, L, O, 0 and 1 are left out because they are easily confused when a person copies the code.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source");
  std::string code;
  // 31 letters: the modulo bias is below 1 % per character, irrelevant for a dev server code.
  for (unsigned char b : bytes) code += kAlphabet[b % kAlphabet.size()];
  return code;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs two buffers of equal length. Hashing first gives 32 bytes for any input,
  // and the comparison takes the same time wherever the first difference lies.
  std::string da = digest(a);
  std::string db = digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace devserver
