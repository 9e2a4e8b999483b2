#include "shared/config/enroll.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/base/format.h"
#include "shared/base/json.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/base/task.h"
#include "shared/base/url.h"
#include "shared/net/await.h"
#include "shared/net/dialer.h"

namespace config {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr int kMaxRedirects = 10;
// What is kept of a response body: the server's message for a failure fits many times over.
constexpr std::size_t kMaxKeptBody = 64 * 1024;
// A response header block larger than this is a failure to receive a response.
constexpr std::uint32_t kMaxResponseHeader = 64 * 1024;

// One response as sent: the status line's code and reason phrase byte for byte (a stock
// parser would put a standard phrase in place of a missing one), the Location field, and
// the first kMaxKeptBody bytes of the body. The rest of the body is read and dropped.
class responseReader : public http::basic_parser<false> {
 public:
  responseReader() {
    header_limit(kMaxResponseHeader);
    body_limit(boost::none);
  }
  int code = 0;
  std::string status;  // "409 Conflict"
  std::string location;
  std::string body;

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(http::verb, sv, sv, int, error_code&) override {}
  void on_response_impl(int c, sv reason, int, error_code&) override {
    code = c;
    status = std::to_string(c);
    if (!reason.empty()) status += " " + std::string(reason.data(), reason.size());
  }
  void on_field_impl(http::field name, sv, sv value, error_code&) override {
    if (name == http::field::location) location = std::string(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(sv part, error_code&) override {
    Keep(std::string_view(part.data(), part.size()));
    return part.size();
  }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv part, error_code&) override {
    Keep(std::string_view(part.data(), part.size()));
    return part.size();
  }
  void on_finish_impl(error_code&) override {}

  void Keep(std::string_view part) {
    body.append(part.substr(0, kMaxKeptBody - std::min(kMaxKeptBody, body.size())));
  }
};

// The URL as an error may show it: a password becomes "xxxxx".
std::string redacted(const base::URL& u) {
  if (!u.hasPassword) return u.String();
  base::URL r = u;
  r.password = "xxxxx";
  r.userinfo = r.username + ":" + r.password;
  return r.String();
}

// An error of a request that got no response, shown with the first method and the URL of
// the hop that failed.
base::Error requestError(const std::string& shownURL, std::string_view what) {
  return base::Error::Make(base::Sprintf("Post %q: %s", shownURL, what));
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string_view> out;
  const bool absolute = in.starts_with('/');
  std::size_t start = absolute ? 1 : 0;
  bool trailingSlash = false;
  while (start <= in.size()) {
    std::size_t end = in.find('/', start);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view seg = in.substr(start, end - start);
    trailingSlash = seg == "." || seg == "..";
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string path = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); i++) {
    if (i > 0) path += '/';
    path += out[i];
  }
  if (trailingSlash && !path.ends_with('/')) path += '/';
  return path;
}

// The absolute URL a Location value names, relative to the URL that was asked for.
base::Result<base::URL> resolveLocation(const base::URL& from, std::string_view location) {
  base::Result<base::URL> ref = base::ParseURL(location);
  if (ref.err || !ref.value.scheme.empty()) return ref;
  std::string_view loc = location.substr(0, location.find('#'));
  const std::string origin = from.scheme + "://" + from.host;
  if (loc.starts_with("//")) return base::ParseURL(from.scheme + ":" + std::string(loc));
  if (loc.starts_with('/')) return base::ParseURL(origin + removeDotSegments(loc.substr(0, loc.find('?'))) +
                                                  std::string(loc.substr(std::min(loc.find('?'), loc.size()))));
  const std::string basePath = from.EscapedPath().empty() ? "/" : from.EscapedPath();
  if (loc.empty()) return base::ParseURL(origin + basePath + (from.rawQuery.empty() ? "" : "?" + from.rawQuery));
  if (loc.starts_with('?')) return base::ParseURL(origin + basePath + std::string(loc));
  const std::size_t q = std::min(loc.find('?'), loc.size());
  const std::string merged = basePath.substr(0, basePath.rfind('/') + 1) + std::string(loc.substr(0, q));
  return base::ParseURL(origin + removeDotSegments(merged) + std::string(loc.substr(q)));
}

}  // namespace

// The code and the secret go only to the host they were meant for, and never from https
// down to plain http: a 307 or 308 that would carry them elsewhere ends the enrolment.
base::Error RepeatedPostRefusal(const base::URL& from, const base::URL& to) {
  if (base::ToLower(from.Hostname()) != base::ToLower(to.Hostname())) {
    return base::Errorf("refusing the redirect to %q: it would send the enrolment code and the terminal secret to "
                        "another host",
                        redacted(to));
  }
  if (from.scheme == "https" && to.scheme != "https") {
    return base::Errorf("refusing the redirect to %q: it would send the enrolment code and the terminal secret "
                        "without TLS",
                        redacted(to));
  }
  return {};
}

namespace {

struct hopAnswer {
  bool answered = false;  // the whole status line and header arrived
  base::Error err;        // when !answered: why
  std::optional<responseReader> reader;
};

// Sends one request on stream and reads its answer. Interim 1xx answers are skipped.
template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const http::request<http::string_body>& req, hopAnswer& out) {
  error_code ec;
  co_await http::async_write(stream, req, net::AwaitInto(ec));
  if (ec) {
    out.err = base::Error::Make(base::LowerFirstLetter(ec.message()));
    co_return;
  }
  boost::beast::flat_buffer buf;
  for (;;) {
    responseReader& reader = out.reader.emplace();
    co_await http::async_read_header(stream, buf, reader, net::AwaitInto(ec));
    if (ec) {
      out.err = base::Error::Make(ec == http::error::end_of_stream ? "empty reply from server" : base::LowerFirstLetter(ec.message()));
      co_return;
    }
    if (reader.code >= 200 || reader.code < 100) break;
  }
  out.answered = true;
  // A failure while reading the body only shortens it.
  if (!out.reader->is_done()) co_await http::async_read(stream, buf, *out.reader, net::AwaitInto(ec));
}

asio::awaitable<base::Error> enrol(std::string rawURL, std::string body, net::TLSContext& tls) {
  base::Result<base::URL> target = base::ParseURL(rawURL);
  if (target.err) co_return target.err;
  bool post = true;
  base::URL hop = target.value;
  for (int redirects = 0;; redirects++) {
    const std::string shown = redacted(hop);
    if (hop.scheme != "http" && hop.scheme != "https") {
      co_return requestError(shown, base::Sprintf("unsupported protocol scheme %q", hop.scheme));
    }
    if (hop.host.empty()) co_return requestError(shown, "http: no Host in request URL");

    // No overall limit: only the dial's stages are bounded.
    base::Result<net::DialedStream> dialed = co_await net::DialServer(base::Context::Background(), hop, net::DialTimings{},
                                                                      tls, net::ProxyUse::forwardPlainHTTP);
    if (dialed.err) co_return requestError(shown, dialed.err.Text());

    base::URL sent = hop;
    sent.fragment.clear();
    sent.rawFragment.clear();
    const bool userInURL = sent.hasUserinfo;
    base::URL withoutUser = sent;
    withoutUser.userinfo.clear();
    withoutUser.username.clear();
    withoutUser.password.clear();
    withoutUser.hasUserinfo = withoutUser.hasPassword = false;
    const std::string requestTarget = dialed.value.forwardProxy ? withoutUser.String() : hop.RequestURI();
    http::request<http::string_body> req{post ? http::verb::post : http::verb::get, requestTarget, 11};
    req.set(http::field::host, hop.host);
    if (userInURL) req.set(http::field::authorization, net::BasicAuthorization(hop));
    if (!dialed.value.proxyAuthorization.empty()) {
      req.set(http::field::proxy_authorization, dialed.value.proxyAuthorization);
    }
    req.set(http::field::accept, "*/*");
    if (post) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }

    hopAnswer answer;
    if (dialed.value.tls) {
      co_await exchange(*dialed.value.tls, req, answer);
    } else {
      co_await exchange(*dialed.value.plain, req, answer);
    }
    if (!answer.answered) co_return requestError(shown, answer.err.Text());
    const responseReader& res = *answer.reader;
    if (res.code == 201) co_return base::Error();

    const bool redirect = res.code == 301 || res.code == 302 || res.code == 303 || res.code == 307 || res.code == 308;
    if (!redirect || res.location.empty()) co_return base::Error::Make(res.status + ": " + res.body);
    base::Result<base::URL> next = resolveLocation(hop, res.location);
    if (next.err) {
      co_return requestError(shown, base::Sprintf("failed to parse Location header %q: %s", res.location, next.err));
    }
    if (redirects == kMaxRedirects) {
      co_return requestError(redacted(next.value), base::Sprintf("stopped after %d redirects", kMaxRedirects));
    }
    if (res.code == 307 || res.code == 308) {
      // A scheme that is not spoken at all is refused as such at the next hop.
      const bool spoken = next.value.scheme == "http" || next.value.scheme == "https";
      if (base::Error err = RepeatedPostRefusal(hop, next.value); err && spoken) co_return requestError(shown, err.Text());
    } else {
      post = false;
    }
    hop = next.value;
  }
}

}  // namespace

base::Error registerTerminal(const std::string& serverURL, const std::string& code,
                             const std::string& terminalID, const std::string& secret, net::TLSContext& tls) {
  std::string body = "{\"code\":";
  base::AppendQuotedJSON(body, code);
  body += ",\"secret\":";
  base::AppendQuotedJSON(body, secret);
  body += ",\"terminal_id\":";
  base::AppendQuotedJSON(body, terminalID);
  body += "}";
  const std::string rawURL = std::string(base::TrimRightChar(serverURL, '/')) + "/api/terminals/register";
  // A header field the HTTP library cannot hold (above 64 KiB: a long host or credential)
  // is reported by throwing; it is a failed request like any other.
  try {
    return base::RunSync(enrol(rawURL, std::move(body), tls));
  } catch (const std::exception& e) {
    base::Result<base::URL> u = base::ParseURL(rawURL);
    return requestError(u.err ? std::string("(the server URL)") : redacted(u.value), base::LowerFirstLetter(e.what()));
  }
}

std::optional<std::string> EnrollStep(agentConfig& cfg, const std::string& configPath,
                                      const std::string& code, net::TLSContext& tls) {
  base::Error err = registerTerminal(cfg.ServerURL, code, cfg.TerminalID, cfg.Secret, tls);
  if (!err) {
    cfg.Registered = true;
    if (base::Error saveErr = saveConfig(configPath, cfg)) return "save config: " + saveErr.Text();
    base::Logln("registered terminal", cfg.TerminalID);
    return std::nullopt;
  }
  if (cfg.Registered && base::Contains(base::ToLower(err.Text()), "already exists")) {
    base::Logln("register: 终端已存在于此服务端，跳过");
    return std::nullopt;
  }
  return "register: " + err.Text();
}

}  // namespace config
