// Follows Go's net/url closely (same acceptance, same text forms, same error texts), because
// the server address rules and their test vectors were settled against that behaviour.
#include "shared/base/url.h"

#include "shared/base/format.h"
#include "shared/base/strings.h"

namespace base {
namespace {

enum class Mode { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::host || mode == Mode::zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::path: return c == '?';
        case Mode::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::queryComponent: return true;
        case Mode::fragment: return false;
        default: break;
      }
  }
  if (mode == Mode::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::queryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[c >> 4]);
      out.push_back(kUpperHexDigits[c & 15]);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return {{}, Error::Make("invalid URL escape " + Quote(s.substr(i, 3)))};
      }
      const std::string_view esc = s.substr(i, 3);
      // A host may only escape non-ASCII bytes, except %25 introducing an IPv6 zone.
      if (mode == Mode::host && HexValue(s[i + 1]) < 8 && esc != "%25") {
        return {{}, Error::Make("invalid URL escape " + Quote(esc))};
      }
      if (mode == Mode::zone) {
        const auto v = static_cast<unsigned char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::host)) {
          return {{}, Error::Make("invalid URL escape " + Quote(esc))};
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::host || mode == Mode::zone) && static_cast<unsigned char>(c) < 0x80 &&
        ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return {{}, Error::Make("invalid character " + Quote(s.substr(i, 1)) + " in host name")};
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::queryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return {std::move(out), {}};
}

// Whether s is already an acceptable encoding for mode (Go's validEncoded).
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCTLByte(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return {{}, Error::Make("missing ']' in host")};
    const std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      return {{}, Error::Make("invalid port " + Quote(colonPort) + " after host")};
    }
    // A zone identifier (RFC 6874) is introduced by %25 and may escape more than a host may.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::host);
      if (h1.err) return h1;
      auto h2 = Unescape(host.substr(zone, close - zone), Mode::zone);
      if (h2.err) return h2;
      auto h3 = Unescape(host.substr(close), Mode::host);
      if (h3.err) return h3;
      return {h1.value + h2.value + h3.value, {}};
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) {
      return {{}, Error::Make("invalid port " + Quote(colonPort) + " after host")};
    }
  }
  return Unescape(host, Mode::host);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  const std::size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (host.err) return host.err;
  u.host = std::move(host.value);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::Make("net/url: invalid userinfo");
  const std::size_t colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), Mode::userPassword);
  if (user.err) return user.err;
  u.username = std::move(user.value);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::userPassword);
    if (password.err) return password.err;
    u.password = std::move(password.value);
    u.hasPassword = true;
  }
  u.hasUserinfo = true;
  u.userinfo = u.hasPassword ? u.username + ":" + u.password : u.username;
  return {};
}

// Splits off a leading "scheme:"; a string that does not start with one has no scheme.
Error GetScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::Make("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

Error ParseWithoutFragment(std::string_view raw, URL& u) {
  if (ContainsCTLByte(raw)) return Error::Make("net/url: invalid control character in URL");
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view scheme, rest;
  if (Error err = GetScheme(raw, scheme, rest)) return err;
  u.scheme.reserve(scheme.size());
  for (char c : scheme) u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      u.opaque = std::string(rest);
      return {};
    }
    // In a relative reference the first segment cannot hold a colon: it would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::Make("first path segment in URL cannot contain colon");
    }
  }

  const bool hasAuthority = rest.substr(0, 2) == "//";
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && hasAuthority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }

  auto path = Unescape(rest, Mode::path);
  if (path.err) return path.err;
  u.path = std::move(path.value);
  if (Escape(u.path, Mode::path) != rest) u.rawPath = std::string(rest);
  return {};
}

// The reason without the quoted piece of input it names: `invalid port ":x" after host`
// becomes "invalid port after host", `invalid URL escape "%zz"` becomes "invalid URL escape".
std::string WithoutQuotedInput(std::string_view reason) {
  std::string out;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    if (reason[i] != '"') {
      out.push_back(reason[i]);
      continue;
    }
    for (++i; i < reason.size() && reason[i] != '"'; ++i) {
      if (reason[i] == '\\') ++i;
    }
    // The blank before the piece goes with it when another blank or the end of the text follows.
    if (!out.empty() && out.back() == ' ' && (i + 1 >= reason.size() || reason[i + 1] == ' ')) out.pop_back();
  }
  return out;
}

// A failure to parse raw. When raw holds an '@' it may carry a user name and password, which
// a '#', '/', '?' or '%' in them makes the parser misread as host, port, path or escape: the
// text then shows no part of the authority before its last '@' and no quoted piece of input.
Error ParseError(std::string_view raw, std::string_view shown, const Error& reason) {
  if (raw.find('@') == std::string_view::npos) {
    return Error::Make("parse " + Quote(shown) + ": " + reason.Text(), Kind::other, reason);
  }
  std::string masked;
  const std::size_t authority = raw.find("//");
  const std::size_t at = raw.rfind('@');
  if (authority != std::string_view::npos && authority < at) {
    masked = std::string(raw.substr(0, authority + 2)) + "***" + std::string(raw.substr(at));
  } else {
    masked = "***" + std::string(raw.substr(at));
  }
  Error safe = Error::Make(WithoutQuotedInput(reason.Text()));
  return Error::Make("parse " + Quote(masked) + ": " + safe.Text(), Kind::other, safe);
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  const std::size_t hash = raw.find('#');
  const std::string_view beforeFragment = raw.substr(0, hash);
  URL u;
  if (Error err = ParseWithoutFragment(beforeFragment, u)) return {{}, ParseError(raw, beforeFragment, err)};
  if (hash == std::string_view::npos) return {std::move(u), {}};
  const std::string_view frag = raw.substr(hash + 1);
  auto decoded = Unescape(frag, Mode::fragment);
  if (decoded.err) return {{}, ParseError(raw, raw, decoded.err)};
  u.fragment = std::move(decoded.value);
  if (Escape(u.fragment, Mode::fragment) != frag) u.rawFragment = std::string(frag);
  return {std::move(u), {}};
}

namespace {

void SplitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(p);
}

std::string URL::User() const { return username; }
std::string URL::Password() const { return password; }

std::string URL::EscapedPath() const {
  if (!rawPath.empty() && ValidEncoded(rawPath, Mode::path)) {
    auto p = Unescape(rawPath, Mode::path);
    if (!p.err && p.value == path) return rawPath;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      if (!(omitHost && host.empty() && !hasUserinfo)) {
        if (!host.empty() || !path.empty() || hasUserinfo) out += "//";
        if (hasUserinfo) {
          out += Escape(username, Mode::userPassword);
          if (hasPassword) {
            out.push_back(':');
            out += Escape(password, Mode::userPassword);
          }
          out.push_back('@');
        }
        out += Escape(host, Mode::host);
      }
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    if (!rawFragment.empty() && ValidEncoded(rawFragment, Mode::fragment)) {
      auto f = Unescape(rawFragment, Mode::fragment);
      out += !f.err && f.value == fragment ? rawFragment : Escape(fragment, Mode::fragment);
    } else {
      out += Escape(fragment, Mode::fragment);
    }
  }
  return out;
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) result += "?" + rawQuery;
  return result;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::queryComponent); }

QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (key.err) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (value.err) continue;
    values[key.value].push_back(std::move(value.value));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escapedKey = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      out += escapedKey;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::queryComponent); }

Error SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    return Error::Make(Sprintf("address %s: %s", hp, why));
  };
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = std::string(hp.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hp.substr(0, i));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  port = std::string(hp.substr(i + 1));
  return {};
}

}  // namespace base
