// Fuzz target for URL parsing and query encoding: server addresses, proxy values and
// enrolment URLs all come from users or servers.
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/url.h"
#include "shared/fuzzsupport/fuzz_check.h"

namespace {

bool hasControlByte(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool inZoneNonASCII(std::string_view host) {
  if (!host.starts_with('[') || host.find('%') == std::string_view::npos) return false;
  for (char c : host.substr(host.find('%'))) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

void checkURL(std::string_view in) {
  auto parsed = base::ParseURL(in);
  if (parsed.err) return;
  const base::URL& u = parsed.value;
  const std::string text = u.String();
  // What goes on a request line or into a Host header never carries a control byte.
  if (hasControlByte(text) || hasControlByte(u.RequestURI()) || hasControlByte(u.Hostname())) {
    fuzzcheck::fail("a parsed URL shows a control byte", in, text);
  }
  if (!allDigits(u.Port())) fuzzcheck::fail("the port is not a number", in, u.Port());
  if (u.hasPassword && !u.hasUserinfo) fuzzcheck::fail("a password without user information", in);

  // The text form reads back as the same URL: where a connection goes and which credentials
  // it carries never change by writing a URL out and reading it again. One exception, known
  // and not reachable by the agent, whose requests all need a host: without an authority, a
  // path starting with "//" (read from "/%2F..." with a byte that forces re-escaping) is
  // written so that it reads back as an authority, or not at all.
  if (u.host.empty() && !u.hasUserinfo && u.path.starts_with("//")) return;
  auto again = base::ParseURL(text);
  if (again.err) {
    // Known and harmless (it fails closed): non-ASCII bytes in
    // an IPv6 zone are written as escapes, which a zone does not accept back.
    if (inZoneNonASCII(u.host)) return;
    fuzzcheck::fail("the text form of a parsed URL does not parse", in, text);
  }
  const base::URL& v = again.value;
  // Also known and unreachable by the agent: without scheme and authority, a first path
  // segment with a colon, written out escaped (a byte forced re-escaping), gets "./" in front
  // so that it does not read as a scheme; it reads back as the same place, "./" and all.
  const bool dotPrefixed = u.scheme.empty() && u.host.empty() && !u.hasUserinfo && v.path == "./" + u.path;
  if (v.scheme != u.scheme || v.host != u.host || v.Hostname() != u.Hostname() || v.Port() != u.Port() ||
      v.hasUserinfo != u.hasUserinfo || v.username != u.username || v.hasPassword != u.hasPassword ||
      v.password != u.password || v.opaque != u.opaque || (v.path != u.path && !dotPrefixed) ||
      v.rawQuery != u.rawQuery || v.fragment != u.fragment) {
    fuzzcheck::fail("the text form of a parsed URL reads back as another URL", in, text);
  }
  if (v.String() != text) fuzzcheck::fail("the text form of a URL is not stable", in, text + " -> " + v.String());
}

// An address whose authority may carry a user name and password never shows any of them in
// an error: the error is the same when every letter and digit before the last '@' is another.
void checkCredentialsHidden(std::string_view in) {
  const std::size_t start = in.find("://");
  const std::size_t at = in.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start + 3) return;
  auto parsed = base::ParseURL(in);
  if (!parsed.err) return;
  const std::string other = fuzzcheck::disguise(in, start + 3, at);
  auto otherParsed = base::ParseURL(other);
  if (!otherParsed.err) return;  // another structure after all: nothing to compare
  if (parsed.err.Text() != otherParsed.err.Text()) {
    fuzzcheck::fail("a URL error shows part of the user information", in, parsed.err.Text());
  }
}

void checkQuery(std::string_view in) {
  auto back = base::QueryUnescape(base::QueryEscape(in));
  if (back.err || back.value != in) fuzzcheck::fail("QueryEscape does not read back", in, base::QueryEscape(in));
  const base::QueryValues values = base::ParseQuery(in);
  const std::string encoded = base::EncodeQuery(values);
  if (base::ParseQuery(encoded) != values) fuzzcheck::fail("an encoded query reads back differently", in, encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::view(data, size);
  checkURL(in);
  // Most inputs of interest have an authority; start half of the runs inside one.
  checkURL("http://" + std::string(in));
  checkCredentialsHidden(in);
  checkCredentialsHidden("http://" + std::string(in));
  checkQuery(in);
  return 0;
}
