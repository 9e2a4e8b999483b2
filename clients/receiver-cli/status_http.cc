/*
 * Decides how a request is answered before any route is looked at, and builds the bytes sent back.
 * requestHead collects the head while the parser runs; targetPath then decodes its target, and
 * refusedForHost judges its Host fields and, on a loopback listener, the names in them through
 * isLoopbackHost. Answers are plain httpAnswer values until serializeAnswer turns them into text.
 * protocolErrorAnswer covers the case where parsing failed and there is no request to judge.
 */
#include "clients/receiver-cli/status_http.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>
#include <ctime>

#include "shared/base/context.h"
#include "shared/base/format.h"
#include "shared/base/strings.h"

namespace agent {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// "Tue, 15 Dec 2026 07:02:43 GMT"
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // tm_wday and tm_mon index these tables from 0, so Sunday and January must come first. HTTP
  // dates need the English names whatever the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The authority ("host[:port]") of an absolute-form target, without user information;
// nullopt for the origin form ("/path").
std::optional<std::string> targetAuthority(std::string_view target) {
  const std::size_t scheme = target.find("://");
  if (target.starts_with("/") || scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// True for an empty string, which is how isLoopbackHost accepts both "localhost" and "localhost:".
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

void requestHead::on_request_impl(http::verb, string_view m, string_view t, int v, error_code&) {
  method = std::string(m);
  target = std::string(t);
  version = v;
}

void requestHead::on_field_impl(http::field f, string_view, string_view value, error_code&) {
  if (f != http::field::host) return;
  // Every Host field is counted but only the first value kept; refusedForHost turns a count above
  // one into a 400.
  if (hostFields++ == 0) host = std::string(value);
}

httpAnswer plainError(int status, std::string reason, std::string message) {
  httpAnswer a{status, std::move(reason), {}, std::move(message) + "\n"};
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  return a;
}

httpAnswer jsonAnswer(std::string body) {
  httpAnswer a;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

std::optional<std::string> targetPath(std::string_view target) {
  if (std::size_t scheme = target.find("://"); !target.starts_with("/") && scheme != std::string_view::npos) {
    std::string_view rest = target.substr(scheme + 3);
    const std::size_t slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // The query is cut before decoding, so an encoded "%3F" stays in the path as a literal '?'.
  target = target.substr(0, target.find('?'));
  std::string path;
  for (std::size_t i = 0; i < target.size(); i++) {
    if (target[i] != '%') {
      path.push_back(target[i]);
      continue;
    }
    // Both digits must exist and be hexadecimal: "%4" and "%zz" make the whole target malformed.
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (i + 2 >= target.size() || base::HexValue(target[i + 1]) < 0 || base::HexValue(target[i + 2]) < 0) return std::nullopt;
    path.push_back(static_cast<char>(base::HexValue(target[i + 1]) * 16 + base::HexValue(target[i + 2])));
    i += 2;
  }
  if (path.empty()) path.push_back('/');  // g++ 12 -O3 misreads the one-letter assignment (-Wrestrict)
  return path;
}

bool isLoopbackHost(std::string_view host, std::string_view listenName) {
  std::string_view name = host;
  std::string_view port;
  bool bracketed = false;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    // After the bracket only a port may follow, so "[::1]x" is refused.
    if (!rest.empty() && !rest.starts_with(":")) return false;
    port = rest.empty() ? rest : rest.substr(1);
    bracketed = true;
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    // For "::1" the split at the last colon leaves ":" as the name, which is caught here.
    if (name.find(':') != std::string_view::npos) return false;  // an IPv6 address needs brackets
  }
  // The port needs to be digits or empty; its range is not checked. ":8785" fails for want of a
  // name.
  if (!allDigits(port) || name.empty()) return false;
  error_code ec;
  if (bracketed) {
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(std::string(name), ec);
    if (ec) return false;
    return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
  }
  const std::string lower = base::ToLower(name);
  if (lower == "localhost" || (!listenName.empty() && lower == base::ToLower(listenName))) return true;
  // The parser takes four decimal parts only, so "127.1" is an error here and not 127.0.0.1.
  const asio::ip::address_v4 v4 = asio::ip::make_address_v4(lower, ec);
  return !ec && v4.is_loopback();
}

std::optional<httpAnswer> refusedForHost(const requestHead& req, bool loopbackOnly, std::string_view listenName) {
  auto refuse = [](int status, std::string reason, std::string_view why) {
    return plainError(status, reason, base::Sprintf("%d %s: %s", status, reason, why));
  };
  if (req.hostFields > 1) return refuse(400, "Bad Request", "too many Host headers");
  // Versions are major * 10 + minor, so 11 is HTTP/1.1; HTTP/1.0 may leave Host out. This check
  // and the one above apply on every listening address.
  if (req.hostFields == 0 && req.version >= 11) return refuse(400, "Bad Request", "missing required Host header");
  if (!loopbackOnly) return std::nullopt;
  if (req.hostFields == 1 && !isLoopbackHost(req.host, listenName)) {
    return refuse(421, "Misdirected Request", "this server answers only for its loopback names");
  }
  if (std::optional<std::string> authority = targetAuthority(req.target);
      authority && !isLoopbackHost(*authority, listenName)) {
    return refuse(421, "Misdirected Request", "this server answers only for its loopback names");
  }
  return std::nullopt;
}

std::string serializeAnswer(const httpAnswer& a, bool http10, bool withBody, std::string_view connection) {
  std::string out = base::Sprintf("HTTP/1.%d %d %s\r\n", http10 ? 0 : 1, a.status, a.reason);
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  // Counts the body even when withBody is false, since the answer to HEAD announces the length GET
  // would send.
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  if (!connection.empty()) out += "Connection: " + std::string(connection) + "\r\n";
  out += "\r\n";
  if (withBody) out += a.body;
  return out;
}

std::optional<std::string> protocolErrorAnswer(const error_code& ec) {
  // Comparing categories tells the HTTP parser's own errors from those of the socket.
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
    return std::nullopt;  // a socket error: nobody to answer
  }
  // The client closed its side, either between requests or in the middle of one.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return std::nullopt;
  }
  httpAnswer a = ec == http::error::header_limit
                     ? httpAnswer{431, "Request Header Fields Too Large", {}, "431 Request Header Fields Too Large"}
                     : httpAnswer{400, "Bad Request", {}, "400 Bad Request"};
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  // The body is always sent, as the method may not have been parsed. The connection has to close
  // because the start of a next request can no longer be found in the stream.
  return serializeAnswer(a, false, true, "close");
}

}  // namespace agent
