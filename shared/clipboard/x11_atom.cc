// Makes sure the X server knows the UTF8_STRING atom before xsel serves a text.
//
// xsel looks the atom up without creating it. Every desktop's toolkits create it at once, but
// on a bare X server (a plain window manager with xterm, Xvfb) nobody may have yet: xsel then
// offers the text as STRING only, and xterm reads those UTF-8 bytes as Latin-1. One
// InternAtom request fixes that for the life of the server. It speaks the X11 protocol itself
// (connection setup with the MIT-MAGIC-COOKIE-1 of the authority file, one request) so that
// no library is loaded and nothing blocks the event loop.
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "shared/base/env.h"
#include "shared/clipboard/internal.h"

namespace clipboard {
namespace {

constexpr base::Duration kInternLimit = std::chrono::seconds(1);
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";

std::size_t pad4(std::size_t n) { return (4 - n % 4) % 4; }

void put16(std::string& out, std::uint16_t v) {  // little-endian, as announced to the server
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

struct AuthEntry {
  std::uint16_t family = 0;
  std::string address, number, name, data;
};

// The entries of an Xauthority file: big-endian 16-bit lengths before each field.
std::vector<AuthEntry> parseAuthority(std::string_view in) {
  std::vector<AuthEntry> out;
  std::size_t at = 0;
  auto u16 = [&](std::uint16_t& v) {
    if (in.size() - at < 2) return false;
    v = static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]));
    at += 2;
    return true;
  };
  auto field = [&](std::string& s) {
    std::uint16_t n = 0;
    if (!u16(n) || in.size() - at < n) return false;
    s.assign(in.substr(at, n));
    at += n;
    return true;
  };
  while (at < in.size()) {
    AuthEntry e;
    if (!u16(e.family) || !field(e.address) || !field(e.number) || !field(e.name) || !field(e.data)) break;
    out.push_back(std::move(e));
  }
  return out;
}

std::string authorityPath() {
  std::string path = base::Getenv("XAUTHORITY");
  if (!path.empty()) return path;
  const std::string home = base::Getenv("HOME");
  return home.empty() ? std::string() : home + "/.Xauthority";
}

std::string readAuthority() {
  const std::string path = authorityPath();
  if (path.empty()) return {};
  std::ifstream f(path, std::ios::binary);
  std::string content;
  char buf[4096];
  while (f && content.size() < (1 << 20)) {  // authority files hold a few hundred bytes
    f.read(buf, sizeof buf);
    content.append(buf, static_cast<std::size_t>(f.gcount()));
  }
  return content;
}

std::string hostName() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

struct DisplayName {
  std::string host;    // "" for the local socket
  std::string number;  // "0" in ":0.1"
};

std::optional<DisplayName> parseDisplay(const std::string& display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  DisplayName d{display.substr(0, colon), display.substr(colon + 1)};
  d.number = d.number.substr(0, d.number.find('.'));
  if (d.number.empty() || d.number.size() > 5 || d.number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  if (d.host == "unix") d.host.clear();
  if (d.host.find('/') != std::string::npos) return std::nullopt;  // launchd-style paths: not ours
  return d;
}

// Connection setup (little-endian), then InternAtom("UTF8_STRING", only-if-exists false).
std::string requests(const std::string& cookie) {
  std::string out;
  out += 'l';
  out += '\0';
  put16(out, 11);
  put16(out, 0);
  const std::string_view name = cookie.empty() ? std::string_view() : kCookieName;
  put16(out, static_cast<std::uint16_t>(name.size()));
  put16(out, static_cast<std::uint16_t>(cookie.size()));
  put16(out, 0);
  out.append(name).append(pad4(name.size()), '\0');
  out.append(cookie).append(pad4(cookie.size()), '\0');
  constexpr std::string_view atom = "UTF8_STRING";
  out += static_cast<char>(16);  // InternAtom
  out += '\0';                   // create it
  put16(out, static_cast<std::uint16_t>(2 + (atom.size() + pad4(atom.size())) / 4));
  put16(out, static_cast<std::uint16_t>(atom.size()));
  put16(out, 0);
  out.append(atom).append(pad4(atom.size()), '\0');
  return out;
}

// Sends the requests and reads the setup answer and the reply; true when the atom exists now.
template <typename Socket>
asio::awaitable<bool> talk(Socket& sock, const std::string& cookie) {
  co_await asio::async_write(sock, asio::buffer(requests(cookie)), asio::use_awaitable);
  unsigned char head[8];
  co_await asio::async_read(sock, asio::buffer(head), asio::use_awaitable);
  if (head[0] != 1) co_return false;  // refused, or more authentication wanted
  const std::size_t rest = 4u * (head[6] | (head[7] << 8));
  std::string setup(rest, '\0');  // at most 256 KiB, by the 16-bit length
  co_await asio::async_read(sock, asio::buffer(setup), asio::use_awaitable);
  unsigned char reply[32];
  co_await asio::async_read(sock, asio::buffer(reply), asio::use_awaitable);
  if (reply[0] != 1) co_return false;  // an error
  const std::uint32_t atom = reply[8] | (reply[9] << 8) | (reply[10] << 16) | (static_cast<std::uint32_t>(reply[11]) << 24);
  co_return atom != 0;
}

asio::awaitable<bool> internOn(base::Context ctx, const DisplayName& d, const std::string& cookie) {
  auto ex = co_await asio::this_coro::executor;
  if (d.host.empty()) {
    using Local = asio::local::stream_protocol;
    const std::string path = "/tmp/.X11-unix/X" + d.number;
    // The abstract name first (what Xorg and Xwayland listen on), then the file.
    for (const std::string& name : {std::string(1, '\0') + path, path}) {
      Local::socket sock(ex);
      base::Context::Subscription stop = ctx.OnDone([&sock] { sock.close(); });
      try {
        co_await sock.async_connect(Local::endpoint(name), asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        continue;
      }
      try {
        co_return co_await talk(sock, cookie);
      } catch (const boost::system::system_error&) {
        co_return false;
      }
    }
    co_return false;
  }
  asio::ip::tcp::socket sock(ex);
  base::Context::Subscription stop = ctx.OnDone([&sock] { sock.close(); });
  try {
    asio::ip::tcp::resolver resolver(ex);
    const int port = 6000 + std::stoi(d.number);
    auto endpoints = co_await resolver.async_resolve(d.host, std::to_string(port), asio::use_awaitable);
    co_await asio::async_connect(sock, endpoints, asio::use_awaitable);
    co_return co_await talk(sock, cookie);
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

std::string x11Cookie(std::string_view authority, std::string_view number, std::string_view host) {
  for (const AuthEntry& e : parseAuthority(authority)) {
    if (e.name != kCookieName || (!e.number.empty() && e.number != number)) continue;
    if (e.family == kFamilyWild || (e.family == kFamilyLocal && e.address == host)) return e.data;
  }
  return {};
}

asio::awaitable<void> ensureUtf8StringAtom(base::Context ctx) {
  const std::string display = base::Getenv("DISPLAY");
  if (display.empty()) co_return;
  const std::optional<DisplayName> d = parseDisplay(display);
  if (!d) co_return;
  base::Context attempt = ctx.WithTimeout(kInternLimit);
  co_await internOn(attempt, *d, x11Cookie(readAuthority(), d->number, hostName()));
  attempt.Cancel();
}

}  // namespace clipboard
