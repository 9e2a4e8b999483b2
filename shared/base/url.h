// URL parsing and query encoding with Go's net/url semantics, for the server base URL, the
// agent channel URL, the enrolment URL and proxy URLs. Pure functions, any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

namespace base {

struct URL {
  std::string scheme;    // lower-cased by ParseURL
  std::string opaque;    // "mailto:x" style, no "//"
  std::string userinfo;  // decoded "user" or "user:password", empty when absent
  bool hasUserinfo = false;
  std::string username;  // decoded
  std::string password;  // decoded
  bool hasPassword = false;
  std::string host;      // host, or host:port, or [v6]:port; percent escapes (only %25 in an
                         // IPv6 zone, or non-ASCII bytes) decoded
  std::string path;      // decoded
  std::string rawPath;   // the encoded path when it differs from the default encoding of path
  std::string rawQuery;  // without '?'
  bool forceQuery = false;  // a lone trailing '?'
  bool omitHost = false;    // "scheme:/path": no authority at all, as opposed to "scheme:///path"
  std::string fragment;     // decoded
  std::string rawFragment;  // the encoded fragment when it differs from the default encoding

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // "" when absent
  std::string User() const;      // decoded user name
  std::string Password() const;  // decoded password, "" when absent
  // The path as written in the URL (rawPath when it is a valid encoding of path).
  std::string EscapedPath() const;
  // Go's URL.String().
  std::string String() const;
  // The path with query as sent in an HTTP request line ("/" when empty).
  std::string RequestURI() const;
};

// Go's url.Parse (a URL reference: relative references parse too). The error text follows
// Go's: parse "<raw>": <reason>, e.g. parse "http://h:x": invalid port ":x" after host; its
// cause is the reason alone. Except when raw holds an '@', so that it may carry a user name
// and password (perhaps misread because of a '#', '/', '?' or '%' in them): then no part of
// the authority before the last '@' is shown and the reason quotes no input, as in
// parse "http://***@proxy:3128": invalid port after host.
Result<URL> ParseURL(std::string_view raw);

// Go's net.SplitHostPort: host and port of "host:port", "[v6]:port" or ":port". Errors:
// "address <hp>: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address", "... unexpected ']' in address".
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

using QueryValues = std::map<std::string, std::vector<std::string>>;
// Go's url.ParseQuery, keeping the pairs that decode and dropping the others (a bad escape,
// or a ';' in the pair).
QueryValues ParseQuery(std::string_view rawQuery);
// Go's Values.Encode: keys in ascending byte order, each key and value QueryEscape'd, "&".
std::string EncodeQuery(const QueryValues& values);
// Form encoding: space as '+', bytes other than letters, digits and -_.~ as %XX (upper hex).
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape (a '+' is a space); a malformed escape is an error.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace base
