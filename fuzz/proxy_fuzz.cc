// Fuzz target for the proxy choice: the proxy variables, NO_PROXY and the target address
// all come from the user's environment or configuration.
//
// Input: first byte picks the target scheme; then three lines: the proxy variable's value,
// NO_PROXY, and the target's host (with an optional port); the rest of the input is ignored.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/proxy.h"
#include "shared/base/strings.h"
#include "shared/fuzzsupport/fuzz_check.h"

namespace {

constexpr const char* kVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                                      "no_proxy"};

// localhost, or an IPv4 address in 127.0.0.0/8, or ::1 (a name like "127." is no address).
bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4;
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzzcheck::view(data, size);
  if (in.empty()) return 0;
  static constexpr const char* kSchemes[] = {"http", "https", "ws", "wss", "ftp"};
  const std::string scheme = kSchemes[static_cast<unsigned char>(in[0]) % 5];
  std::string_view parts[4];
  fuzzcheck::splitLines(in.substr(1), parts);
  const std::string proxyValue(parts[0]), noProxy(parts[1]), host(parts[2]);
  // setenv cannot hold a NUL; such values never reach the agent either.
  if (proxyValue.find('\0') != std::string::npos || noProxy.find('\0') != std::string::npos) return 0;

  auto target = base::ParseURL(scheme + "://" + host + "/");
  if (target.err) return 0;

  for (const char* v : kVariables) ::unsetenv(v);
  const bool secure = scheme == "https" || scheme == "wss";
  ::setenv(secure ? "HTTPS_PROXY" : "HTTP_PROXY", proxyValue.c_str(), 1);
  ::setenv("NO_PROXY", noProxy.c_str(), 1);

  auto chosen = base::ProxyForURL(target.value);
  if (chosen.err) {
    if (chosen.value) fuzzcheck::fail("an error together with a proxy", in);
    // The error never shows any part of a user name or password: it stays the same when
    // every letter and digit before the value's last '@' is another.
    // A value without "://" is read as http://<value>.
    const std::size_t at = proxyValue.rfind('@');
    const std::size_t scheme = proxyValue.find("://");
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    if (at != std::string::npos && at > from) {
      const std::string other = fuzzcheck::disguise(proxyValue, from, at);
      ::setenv(secure ? "HTTPS_PROXY" : "HTTP_PROXY", other.c_str(), 1);
      auto otherChosen = base::ProxyForURL(target.value);
      ::setenv(secure ? "HTTPS_PROXY" : "HTTP_PROXY", proxyValue.c_str(), 1);
      if (otherChosen.err && otherChosen.err.Text() != chosen.err.Text()) {
        fuzzcheck::fail("a proxy error shows part of the user information", in, chosen.err.Text());
      }
    }
  } else if (chosen.value) {
    const base::URL& p = *chosen.value;
    if (p.scheme != "http" && p.scheme != "https") fuzzcheck::fail("a proxy of another scheme", in, p.scheme);
    if (p.host.empty()) fuzzcheck::fail("a proxy without a host", in);
    if (scheme == "ftp") fuzzcheck::fail("a proxy for a scheme no variable covers", in);
    if (isLoopback(base::ToLower(target.value.Hostname()))) {
      fuzzcheck::fail("a loopback target goes through a proxy", in, target.value.Hostname());
    }
  }

  // "*" in NO_PROXY sends everything direct, whatever the proxy value holds.
  ::setenv("NO_PROXY", "*", 1);
  auto direct = base::ProxyForURL(target.value);
  if (direct.err || direct.value) fuzzcheck::fail("NO_PROXY=* still chose a proxy or failed", in);
  return 0;
}
