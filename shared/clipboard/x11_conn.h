// A client connection to the X server of DISPLAY that speaks the core protocol itself: the
// connection setup with the MIT-MAGIC-COOKIE-1 of the authority file, then raw requests and
// replies. Enough for the few requests the clipboard library makes; no X library is loaded
// and nothing blocks the event loop. Event loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"

namespace clipboard {

class X11Conn {
 public:
  // Connects to DISPLAY and completes the setup; nullptr when DISPLAY is unset or names no
  // server that lets us in, or when ctx ends first.
  static asio::awaitable<std::unique_ptr<X11Conn>> Open(base::Context ctx);

  // The first resource id this client may use.
  std::uint32_t IdBase() const { return idBase_; }
  // The bits of a resource id that its client chooses; the others are the client's id base.
  std::uint32_t IdMask() const { return idMask_; }
  // The root window of the first screen.
  std::uint32_t Root() const { return root_; }

  // Sends requests (already encoded, little-endian, one or more whole requests); false on
  // failure. Requests sent when ctx has ended are given up at once (see Next). A write cut
  // short leaves the server with half a request: the connection is then broken for good.
  asio::awaitable<bool> Send(base::Context ctx, std::string requests);
  // The next reply or error (32 bytes plus its extra data) to a request sent and not given
  // up, skipping events; nullopt when the connection fails or ctx ends. The first byte is 1
  // for a reply, 0 for an error. Answers are told apart by the sequence number they carry
  // (the count of requests sent, in 16 bits), not by their order: when ctx ends first, every
  // request sent so far is given up, and its reply or error, when it comes, is dropped instead
  // of being taken for the answer to a later request. Bytes read before ctx ended are kept
  // for the next call; nothing beyond the answer returned is read (a RECORD data connection
  // reads on from the socket).
  asio::awaitable<std::optional<std::string>> Next(base::Context ctx);

  asio::generic::stream_protocol::socket& Socket() { return sock_; }

  explicit X11Conn(asio::generic::stream_protocol::socket sock) : sock_(std::move(sock)) {}

 private:
  // Reads until in_ holds n bytes, within ctx; false when ctx ends or the connection fails.
  asio::awaitable<bool> readUpTo(const base::Context& ctx, std::size_t n);
  // The request a 16-bit sequence number belongs to: the latest sent that has it; 0 when none.
  std::uint64_t requestOf(std::uint16_t sequence) const;

  asio::generic::stream_protocol::socket sock_;
  std::uint32_t idBase_ = 0;
  std::uint32_t idMask_ = 0;
  std::uint32_t root_ = 0;
  std::uint64_t sent_ = 0;     // requests sent since the setup; the last one's sequence number
  std::uint64_t givenUp_ = 0;  // the answers to requests up to this one are dropped
  std::string in_;             // an answer or event read in part
  bool broken_ = false;
};

// --- request encoding (little-endian) ---
void x11Put16(std::string& out, std::uint16_t v);
void x11Put32(std::string& out, std::uint32_t v);
std::uint16_t x11Get16(std::string_view in, std::size_t at, bool swapped = false);
std::uint32_t x11Get32(std::string_view in, std::size_t at, bool swapped = false);
// InternAtom(name); onlyIfExists leaves an unknown name unknown (atom 0).
std::string x11InternAtom(std::string_view name, bool onlyIfExists);
// QueryExtension(name).
std::string x11QueryExtension(std::string_view name);

// GetSelectionOwner(selection): the reply holds the owner window at 8 (0 None).
std::string x11GetSelectionOwner(std::uint32_t selection);
// GetInputFocus: the reply holds the focused window at 8 (0 None, 1 PointerRoot).
std::string x11GetInputFocus();
// QueryPointer(window): the reply holds the child of window under the pointer at 12.
std::string x11QueryPointer(std::uint32_t window);

// RECORD (extension major opcode major). One range of what to record: core requests with
// major opcodes requestsFirst..requestsLast and events delivered with codes
// eventsFirst..eventsLast (0..0: none of that kind). Nothing else: no replies (they carry
// the data), no device events (keys). clientStarted and clientDied also record each client's
// connection and disconnection.
struct X11RecordRange {
  std::uint8_t requestsFirst = 0, requestsLast = 0;
  std::uint8_t eventsFirst = 0, eventsLast = 0;
  bool clientDied = false;
  bool clientStarted = false;
};
// CreateContext(context) for all clients, without element headers.
std::string x11RecordCreateContext(std::uint8_t major, std::uint32_t context,
                                   const std::vector<X11RecordRange>& ranges);
// EnableContext(context): its replies stream what is recorded, each naming its client's id base.
std::string x11RecordEnableContext(std::uint8_t major, std::uint32_t context);
// X-Resource QueryClientIds for the local process id of the client with id base client.
std::string x11ResClientPid(std::uint8_t major, std::uint32_t client);
// The process id in a QueryClientIds reply; 0 when it holds none.
std::uint32_t x11ResPidOf(std::string_view reply);

// Whether an event (32 bytes as delivered, byte-swapped or not) is a SelectionNotify that
// answers a request for selection in one of textTargets with the data in place.
bool x11TextAnswer(std::string_view event, bool swapped, std::uint32_t selection,
                   const std::set<std::uint32_t>& textTargets);

// The MIT-MAGIC-COOKIE-1 for display number on host from an Xauthority file's content: a
// local entry for host and number, or a wildcard entry; "" when none.
std::string x11Cookie(std::string_view authority, std::string_view number, std::string_view host);

}  // namespace clipboard
