/*
 * Talks to the X server over an asio stream socket, building and decoding the protocol's bytes by
 * hand. Open goes from DISPLAY to a socket, then sends the setup request with a cookie from the
 * authority file and keeps the id range and root window from the reply. The encoders only build
 * strings; Send writes them and adds to sent_, and Next uses that count to match answers to
 * requests. The count must stay equal to the server's own, so requests have to go through Send.
 * Calls on one connection must not overlap: they share in_, and a context that ends cancels
 * whatever is pending on the socket.
 */
#include "shared/clipboard/x11_conn.h"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <vector>

#include "shared/base/env.h"

namespace clipboard {
namespace {

// Entries of this family are matched by host name in x11Cookie; those of the wildcard family below
// match whatever their address is.
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";

// Bytes needed to reach the next multiple of 4. The outer % 4 turns 4 into 0 for lengths already
// aligned: 18 gives 2, 16 gives 0.
std::size_t pad4(std::size_t n) { return (4 - n % 4) % 4; }

// The fields stand in the order the file stores them. data is raw bytes and may contain zeros, so
// it has to be handled by length.
struct AuthEntry {
  std::uint16_t family = 0;
  std::string address, number, name, data;
};

// The entries of an Xauthority file: big-endian 16-bit lengths before each field.
std::vector<AuthEntry> parseAuthority(std::string_view in) {
  std::vector<AuthEntry> out;
  std::size_t at = 0;
  auto u16 = [&](std::uint16_t& v) {
    // at moves only after a length check and so never passes in.size(); the unsigned subtraction
    // cannot wrap.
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
    // An entry cut short ends the parsing, since there is no marker to find the next one by. The
    // whole entries before it are still returned.
    if (!u16(e.family) || !field(e.address) || !field(e.number) || !field(e.name) || !field(e.data)) break;
    out.push_back(std::move(e));
  }
  return out;
}

// Returns "" when there is no path to try or the file can't be opened. x11Cookie then finds
// nothing and the setup goes out without authentication.
std::string readAuthority() {
  std::string path = base::Getenv("XAUTHORITY");
  if (path.empty()) {
    const std::string home = base::Getenv("HOME");
    if (home.empty()) return {};
    path = home + "/.Xauthority";
  }
  std::ifstream f(path, std::ios::binary);
  std::string content;
  char buf[4096];
  while (f && content.size() < (1 << 20)) {  // authority files hold a few hundred bytes
    f.read(buf, sizeof buf);
    // The last read usually comes up short and puts the stream in a failed state, but its bytes
    // still count: gcount says how many arrived.
    content.append(buf, static_cast<std::size_t>(f.gcount()));
  }
  return content;
}

std::string hostName() {
  // The zeroed buffer, with its last byte kept from gethostname, guarantees a terminator even if
  // the name is cut or the call fails.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

struct displayName {
  std::string host;    // "" for the local socket
  std::string number;  // "0" in ":0.1"
};

// Splits at the last colon and drops the screen: "box:10.1" gives host "box" and number "10".
// nullopt means the value can't be used.
std::optional<displayName> parseDisplay(const std::string& display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  displayName d{display.substr(0, colon), display.substr(colon + 1)};
  d.number = d.number.substr(0, d.number.find('.'));
  // At most four digits keeps std::stoi in connectTo from overflowing and the TCP port at 15999 or
  // below.
  if (d.number.empty() || d.number.size() > 4 || d.number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  if (d.host == "unix") d.host.clear();
  if (d.host.find('/') != std::string::npos) return std::nullopt;  // launchd-style paths: not ours
  return d;
}

// Twelve fixed bytes, then the cookie's name and data, each padded to 4. With a 16-byte cookie
// that is 12 + 20 + 16 = 48 bytes. Without a cookie both lengths are 0 and nothing follows.
std::string setupRequest(const std::string& cookie) {
  std::string out;
  // This byte sets the order for the whole connection: the server answers in it too, which is why
  // replies are read with swapped left false.
  out += 'l';  // little-endian
  out += '\0';
  x11Put16(out, 11);
  x11Put16(out, 0);
  const std::string_view name = cookie.empty() ? std::string_view() : kCookieName;
  x11Put16(out, static_cast<std::uint16_t>(name.size()));
  x11Put16(out, static_cast<std::uint16_t>(cookie.size()));
  x11Put16(out, 0);
  out.append(name).append(pad4(name.size()), '\0');
  out.append(cookie).append(pad4(cookie.size()), '\0');
  return out;
}

// How many whole requests data holds; nullopt when it does not end at a request's end. A
// request's length is in 4-byte units at 2, or with BIG-REQUESTS 0 there and 32 bits at 4.
std::optional<std::uint64_t> requestCount(std::string_view data) {
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < data.size(); ++count) {
    if (data.size() - at < 4) return std::nullopt;
    std::uint64_t len = 4u * static_cast<std::uint64_t>(x11Get16(data, at + 2));
    if (len == 0 && data.size() - at >= 8) len = 4u * static_cast<std::uint64_t>(x11Get32(data, at + 4));
    // A length under 4 would not get past the request's own header, and 0 would loop forever. One
    // beyond the data means the last request is incomplete.
    if (len < 4 || len > data.size() - at) return std::nullopt;
    at += static_cast<std::size_t>(len);
  }
  return count;
}

using Generic = asio::generic::stream_protocol;

// Connects sock to the display's server; false when nothing answers.
asio::awaitable<bool> connectTo(Generic::socket& sock, const displayName& d) {
  boost::system::error_code ec;
  if (d.host.empty()) {
    const std::string path = "/tmp/.X11-unix/X" + d.number;
    // The abstract name first (what Xorg and Xwayland listen on), then the file.
    const std::vector<std::string> names = {std::string(1, '\0') + path, path};
    for (const std::string& name : names) {
      // A failed connect leaves the socket open, and async_connect only opens a closed one for the
      // endpoint's protocol, so each further try starts from a closed socket.
      if (sock.is_open()) sock.close(ec);
      co_await sock.async_connect(Generic::endpoint(asio::local::stream_protocol::endpoint(name)),
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_return true;
    }
    co_return false;
  }
  asio::ip::tcp::resolver resolver(sock.get_executor());
  // Display n listens on TCP port 6000 + n, so "box:10" goes to port 6010.
  const auto endpoints = co_await resolver.async_resolve(d.host, std::to_string(6000 + std::stoi(d.number)),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  for (const auto& e : endpoints) {
    if (sock.is_open()) sock.close(ec);
    co_await sock.async_connect(Generic::endpoint(e.endpoint()), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return true;
  }
  co_return false;
}

}  // namespace

// Low byte first, to match the 'l' sent in the setup: 0x1234 is appended as 34 12.
void x11Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void x11Put32(std::string& out, std::uint32_t v) {
  x11Put16(out, static_cast<std::uint16_t>(v & 0xffff));
  x11Put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::uint16_t x11Get16(std::string_view in, std::size_t at, bool swapped) {
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended and
  // spoiling the other half.
  const auto b = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(in[at + i])); };
  return swapped ? static_cast<std::uint16_t>((b(0) << 8) | b(1)) : static_cast<std::uint16_t>(b(0) | (b(1) << 8));
}

// swapped reverses the bytes in each half and the halves themselves: 01 02 03 04 reads as
// 0x04030201 normally and 0x01020304 swapped.
std::uint32_t x11Get32(std::string_view in, std::size_t at, bool swapped) {
  const std::uint32_t lo = x11Get16(in, at, swapped), hi = x11Get16(in, at + 2, swapped);
  return swapped ? (lo << 16) | hi : lo | (hi << 16);
}

std::string x11InternAtom(std::string_view name, bool onlyIfExists) {
  std::string out;
  out += static_cast<char>(16);
  out += static_cast<char>(onlyIfExists ? 1 : 0);
  // The length counts 4-byte units, header included. "CLIPBOARD" has 9 bytes and 3 of padding, so
  // 2 + 12 / 4 = 5 units. requestCount relies on this field to split what Send gets.
  x11Put16(out, static_cast<std::uint16_t>(2 + (name.size() + pad4(name.size())) / 4));
  x11Put16(out, static_cast<std::uint16_t>(name.size()));
  x11Put16(out, 0);
  out.append(name).append(pad4(name.size()), '\0');
  return out;
}

std::string x11QueryExtension(std::string_view name) {
  std::string out;
  out += static_cast<char>(98);
  out += '\0';
  x11Put16(out, static_cast<std::uint16_t>(2 + (name.size() + pad4(name.size())) / 4));
  x11Put16(out, static_cast<std::uint16_t>(name.size()));
  x11Put16(out, 0);
  out.append(name).append(pad4(name.size()), '\0');
  return out;
}

std::string x11GetSelectionOwner(std::uint32_t selection) {
  std::string out;
  out += static_cast<char>(23);
  out += '\0';
  x11Put16(out, 2);
  x11Put32(out, selection);
  return out;
}

std::string x11GetInputFocus() {
  std::string out;
  out += static_cast<char>(43);
  out += '\0';
  x11Put16(out, 1);
  return out;
}

std::string x11QueryPointer(std::uint32_t window) {
  std::string out;
  out += static_cast<char>(38);
  out += '\0';
  x11Put16(out, 2);
  x11Put32(out, window);
  return out;
}

std::string x11RecordCreateContext(std::uint8_t major, std::uint32_t context,
                                   const std::vector<X11RecordRange>& ranges) {
  std::string out;
  out += static_cast<char>(major);
  out += static_cast<char>(1);
  // The fixed part, with its single client selector, is 24 bytes or 6 units, and each range adds
  // 24 more: two ranges make 18 units.
  x11Put16(out, static_cast<std::uint16_t>(6 + 6 * ranges.size()));
  x11Put32(out, context);
  out += '\0';  // no element headers
  out.append(3, '\0');
  x11Put32(out, 1);  // one client selector
  x11Put32(out, static_cast<std::uint32_t>(ranges.size()));
  x11Put32(out, 3);  // all clients
  for (const X11RecordRange& r : ranges) {
    // The bytes left at zero are the kinds not recorded, such as replies and device events; a
    // range of 0..0 selects nothing.
    std::string range(24, '\0');
    range[0] = static_cast<char>(r.requestsFirst);
    range[1] = static_cast<char>(r.requestsLast);
    range[16] = static_cast<char>(r.eventsFirst);
    range[17] = static_cast<char>(r.eventsLast);
    range[22] = r.clientStarted ? 1 : 0;
    range[23] = r.clientDied ? 1 : 0;
    out += range;
  }
  return out;
}

std::string x11RecordEnableContext(std::uint8_t major, std::uint32_t context) {
  std::string out;
  out += static_cast<char>(major);
  out += static_cast<char>(5);
  x11Put16(out, 2);
  x11Put32(out, context);
  return out;
}

std::string x11ResClientPid(std::uint8_t major, std::uint32_t client) {
  std::string out;
  out += static_cast<char>(major);
  out += static_cast<char>(4);  // QueryClientIds
  x11Put16(out, 4);
  x11Put32(out, 1);       // one client id mask follows
  x11Put32(out, client);
  x11Put32(out, 2);       // the local process id
  return out;
}

std::uint32_t x11ResPidOf(std::string_view reply) {
  // num-ids at 8; the first id from 32: client, mask, length in bytes, value.
  if (reply.size() < 48 || reply[0] != 1 || x11Get32(reply, 8) == 0) return 0;
  // Only the first id is looked at. It must be flagged as a process id and be exactly 4 bytes
  // long, or the value at 44 is not a pid.
  if ((x11Get32(reply, 36) & 2) == 0 || x11Get32(reply, 40) != 4) return 0;
  return x11Get32(reply, 44);
}

// SelectionNotify is code 31 (plus 0x80 when a client sent it, as owners do), with the
// selection at 12, the target at 16 and the property at 20 (none when the owner refused).
bool x11TextAnswer(std::string_view event, bool swapped, std::uint32_t selection,
                   const std::set<std::uint32_t>& textTargets) {
  if (event.size() < 32 || (static_cast<unsigned char>(event[0]) & 0x7f) != 31) return false;
  return x11Get32(event, 12, swapped) == selection && x11Get32(event, 20, swapped) != 0 &&
         textTargets.count(x11Get32(event, 16, swapped)) != 0;
}

std::string x11Cookie(std::string_view authority, std::string_view number, std::string_view host) {
  for (const AuthEntry& e : parseAuthority(authority)) {
    // An entry with an empty number fits every display. The first entry that matches wins, so the
    // file's order matters.
    if (e.name != kCookieName || (!e.number.empty() && e.number != number)) continue;
    if (e.family == kFamilyWild || (e.family == kFamilyLocal && e.address == host)) return e.data;
  }
  return {};
}

asio::awaitable<std::unique_ptr<X11Conn>> X11Conn::Open(base::Context ctx) {
  const std::optional<displayName> d = parseDisplay(base::Getenv("DISPLAY"));
  if (!d) co_return nullptr;
  auto conn = std::make_unique<X11Conn>(Generic::socket(co_await asio::this_coro::executor));
  Generic::socket& sock = conn->sock_;
  // Closing the socket makes the pending step fail, which is how ctx bounds the whole setup. The
  // reference stays valid when conn is returned, because the socket lives in the heap object.
  base::Context::Subscription stop = ctx.OnDone([&sock] {
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  // ctx can end just as a connect succeeds, so success alone is not enough to go on.
  if (!co_await connectTo(sock, *d) || ctx.IsDone()) co_return nullptr;

  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(setupRequest(x11Cookie(readAuthority(), d->number, hostName()))),
                             asio::redirect_error(asio::use_awaitable, ec));
  unsigned char head[8];
  if (!ec) co_await asio::async_read(sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || head[0] != 1) co_return nullptr;  // refused, or more authentication wanted
  // The length at bytes 6 and 7 is in 4-byte units. setup starts after the 8-byte head, so the
  // offsets below are 8 less than in the whole reply.
  std::string setup(4u * (head[6] | (head[7] << 8)), '\0');  // at most 256 KiB by its 16-bit length
  co_await asio::async_read(sock, asio::buffer(setup), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || setup.size() < 8) co_return nullptr;
  conn->idBase_ = x11Get32(setup, 4);
  conn->idMask_ = x11Get32(setup, 8);
  if (setup.size() >= 32) {
    // After the fixed part: the vendor (padded), 8 bytes per pixmap format, then the screens,
    // each starting with its root window.
    const std::size_t vendor = x11Get16(setup, 16);
    // With a 20-byte vendor and 7 formats the first screen starts at 32 + 20 + 0 + 56 = 108.
    const std::size_t screens = 32 + vendor + pad4(vendor) + 8 * static_cast<std::size_t>(static_cast<unsigned char>(setup[21]));
    if (setup[20] != 0 && setup.size() >= screens + 4) conn->root_ = x11Get32(setup, screens);
  }
  co_return conn;
}

asio::awaitable<bool> X11Conn::Send(base::Context ctx, std::string requests) {
  // Counted before anything is written: a malformed string would put sent_ out of step with the
  // server's numbering, so it is refused whole.
  const std::optional<std::uint64_t> count = requestCount(requests);
  if (broken_ || !count) co_return false;
  base::Context::Subscription stop = ctx.OnDone([this] {
    // Cancels instead of closing, so that the connection can serve later calls after a timeout.
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  });
  boost::system::error_code ec;
  const std::size_t n =
      co_await asio::async_write(sock_, asio::buffer(requests), asio::redirect_error(asio::use_awaitable, ec));
  // If no byte went out, the stream is still at a request boundary and the connection stays
  // usable.
  if (n != requests.size()) {
    if (n > 0) {
      broken_ = true;
      boost::system::error_code ignored;
      sock_.close(ignored);
    }
    co_return false;
  }
  // The server numbers these requests once it has them in full, so they count even if ctx has
  // ended meanwhile.
  sent_ += *count;
  if (ec || ctx.IsDone()) {
    givenUp_ = sent_;  // nobody waits for their answers
    co_return false;
  }
  co_return true;
}

std::uint64_t X11Conn::requestOf(std::uint16_t sequence) const {
  // The distance back from the latest request, modulo 65536. With 70000 sent (4464 in 16 bits),
  // sequence 65530 is 4470 back, hence request 65530. The outer cast is needed because the
  // subtraction is done in int and can be negative.
  const std::uint64_t back = static_cast<std::uint16_t>(static_cast<std::uint16_t>(sent_) - sequence);
  // A distance beyond sent_ fits no request: with 3 sent, sequence 10 is 65529 back. The 0
  // returned is never above givenUp_, so Next drops the packet.
  return back > sent_ ? 0 : sent_ - back;
}

asio::awaitable<bool> X11Conn::readUpTo(const base::Context& ctx, std::size_t n) {
  while (in_.size() < n) {
    const std::size_t have = in_.size();
    in_.resize(n);
    boost::system::error_code ec;
    const std::size_t got = co_await asio::async_read(sock_, asio::buffer(in_.data() + have, n - have),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    // Trims to what really arrived, so a later call goes on from there: after 10 of 32 bytes it
    // asks for the other 22.
    in_.resize(have + got);
    // Checked before ec, because a cancelled read is no fault of the connection and must not mark
    // it broken.
    if (ctx.IsDone() || ec == asio::error::operation_aborted) co_return false;
    if (ec) {
      broken_ = true;
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<std::optional<std::string>> X11Conn::Next(base::Context ctx) {
  if (broken_) co_return std::nullopt;
  base::Context::Subscription stop = ctx.OnDone([this] {
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  });
  for (;;) {
    // Returns at once when an earlier call already left 32 bytes or more in in_, as when it ended
    // in the middle of a long reply.
    if (!co_await readUpTo(ctx, 32)) break;
    const auto kind = static_cast<unsigned char>(in_[0]);
    // A reply, and a generic event (35), carry more data after the 32 bytes.
    if (kind == 1 || (kind & 0x7f) == 35) {
      const std::uint32_t extra = x11Get32(in_, 4);
      if (extra > (1u << 20)) {  // none of our requests has such a reply
        // The unread rest would be taken for the next packet's header, so the connection can't go
        // on.
        broken_ = true;
        break;
      }
      if (!co_await readUpTo(ctx, 32 + 4 * static_cast<std::size_t>(extra))) break;
    }
    std::string packet = std::move(in_);
    // A moved-from string has an unspecified value, and readUpTo counts on in_ being empty at the
    // start of a packet.
    in_.clear();
    if (kind > 1) continue;  // an event
    // An answer to a request given up on (or to none of ours): its asker has gone.
    if (requestOf(x11Get16(packet, 2)) <= givenUp_) continue;
    co_return packet;
  }
  // Reached when ctx ended or the connection failed. Raising givenUp_ makes a later Next skip
  // answers that arrive late.
  givenUp_ = sent_;  // the caller goes on without their answers
  co_return std::nullopt;
}

}  // namespace clipboard
