// Mirrors Go's golang.org/x/net/http/httpproxy rules, which users of the usual proxy
// variables already know, with these differences: a proxy variable that holds no usable URL
// is an error instead of a silent direct connection (and its text never quotes the value,
// which may hold a password); "http://" is put in front only of a value without "://"; only
// http:// and https:// proxies are accepted (the dialers speak HTTP CONNECT only).
#include "shared/base/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

#include "shared/base/env.h"
#include "shared/base/format.h"
#include "shared/base/strings.h"

namespace base {
namespace {

// An address in 16-byte form; IPv4 as ::ffff:a.b.c.d with v4 set.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<IP> ParseIP(std::string_view text) {
  const std::string s(text);
  IP ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.b[10] = ip.b[11] = 0xFF;
    std::memcpy(&ip.b[12], &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), kLoop, 16) == 0;
}

struct Cidr {
  IP net;
  int bits = 0;  // prefix length within the family (0..32 or 0..128)

  bool Contains(const IP& ip) const {
    if (ip.v4 != net.v4) return false;
    const int total = bits + (net.v4 ? 96 : 0);
    for (int i = 0; i < total; ++i) {
      const int mask = 0x80 >> (i % 8);
      if ((ip.b[i / 8] & mask) != (net.b[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(std::string_view s) {
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  const std::string_view bitsText = s.substr(slash + 1);
  if (!ip || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, bits};
}

struct NoProxy {
  struct IPEntry {
    IP ip;
    std::string port;
  };
  struct DomainEntry {
    std::string suffix;  // starts with '.'
    std::string port;
    bool matchHost;  // "example.com" also matches example.com itself
  };
  bool all = false;
  std::vector<Cidr> cidrs;
  std::vector<IPEntry> ips;
  std::vector<DomainEntry> domains;

  explicit NoProxy(std::string_view list) {
    for (std::size_t start = 0;;) {
      const std::size_t comma = list.find(',', start);
      const std::size_t end = comma == std::string_view::npos ? list.size() : comma;
      Add(ToLower(TrimSpace(list.substr(start, end - start))));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }

  void Add(std::string_view p) {
    if (p.empty()) return;
    if (p == "*") {
      all = true;
      return;
    }
    if (auto cidr = ParseCidr(p)) {
      cidrs.push_back(*cidr);
      return;
    }
    std::string hostText, portText;
    std::string_view host = p, port;
    if (!SplitHostPort(p, hostText, portText)) {
      if (hostText.empty()) return;
      host = hostText;
      port = portText;
    }
    if (auto ip = ParseIP(host)) {
      ips.push_back({*ip, std::string(port)});
      return;
    }
    if (host.empty()) return;
    if (host.starts_with("*.")) host.remove_prefix(1);
    DomainEntry d{std::string(host), std::string(port), false};
    if (host[0] != '.') {
      d.matchHost = true;
      d.suffix = "." + d.suffix;
    }
    domains.push_back(std::move(d));
  }

  // host is lower-cased; ip is set when host is an IP address.
  bool Excludes(const std::string& host, std::string_view port, const std::optional<IP>& ip) const {
    if (all) return true;
    if (ip) {
      for (const Cidr& c : cidrs) {
        if (c.Contains(*ip)) return true;
      }
      for (const IPEntry& e : ips) {
        if (e.ip.b == ip->b && (e.port.empty() || e.port == port)) return true;
      }
    }
    for (const DomainEntry& d : domains) {
      if (host.ends_with(d.suffix) || (d.matchHost && host == std::string_view(d.suffix).substr(1))) {
        if (d.port.empty() || d.port == port) return true;
      }
    }
    return false;
  }
};

// The first of the two variables that is set and not empty, as Go reads them.
struct EnvValue {
  std::string name;
  std::string value;
};
EnvValue EnvAny(std::string_view upper, std::string_view lower) {
  std::string v = Getenv(upper);
  if (!v.empty()) return {std::string(upper), std::move(v)};
  return {std::string(lower), Getenv(lower)};
}

// The texts never quote the value: a proxy URL may carry a password.
Result<URL> ParseProxy(const EnvValue& env) {
  // "proxy.example:3128" (no "://") means http://proxy.example:3128.
  const std::string text = Contains(env.value, "://") ? env.value : "http://" + env.value;
  auto parsed = ParseURL(text);
  if (parsed.err) {
    return {{}, Errorf("invalid proxy address in %s: %w", env.name, parsed.err.Cause())};
  }
  if (parsed.value.scheme != "http" && parsed.value.scheme != "https") {
    return {{}, Errorf("invalid proxy address in %s: unsupported proxy scheme %q", env.name,
                       parsed.value.scheme)};
  }
  if (parsed.value.host.empty()) {
    return {{}, Errorf("invalid proxy address in %s: no host", env.name)};
  }
  // A proxy URL has no use for an '@' anywhere but after its user name and password: one
  // that ended up elsewhere means a '#', '/' or '?' in them cut the authority short, and
  // what now reads as the host or port is part of the credentials.
  if (!parsed.value.hasUserinfo && Contains(env.value, "@")) {
    return {{}, Errorf("invalid proxy address in %s: user name and password must be percent-encoded "
                       "('#' %%23, '/' %%2F, '?' %%3F, '@' %%40, '%%' %%25)",
                       env.name)};
  }
  return parsed;
}

}  // namespace

Result<std::optional<URL>> ProxyForURL(const URL& target) {
  EnvValue proxyEnv;
  std::string defaultPort;
  if (target.scheme == "https" || target.scheme == "wss") {
    proxyEnv = EnvAny("HTTPS_PROXY", "https_proxy");
    defaultPort = "443";
  } else if (target.scheme == "http" || target.scheme == "ws") {
    proxyEnv = EnvAny("HTTP_PROXY", "http_proxy");
    defaultPort = "80";
  }
  if (proxyEnv.value.empty()) return {std::nullopt, {}};

  const std::string host = ToLower(target.Hostname());
  std::string port = target.Port();
  if (port.empty()) port = defaultPort;
  if (host == "localhost") return {std::nullopt, {}};
  const std::optional<IP> ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return {std::nullopt, {}};
  if (NoProxy(EnvAny("NO_PROXY", "no_proxy").value).Excludes(host, port, ip)) return {std::nullopt, {}};

  auto proxy = ParseProxy(proxyEnv);
  if (proxy.err) return {std::nullopt, proxy.err};
  return {std::move(proxy.value), {}};
}

}  // namespace base
