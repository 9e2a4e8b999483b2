// The WebSocket connection against a raw substitute server that answers the upgrade and then
// sends bytes no well-behaved server would.
#include "shared/net/ws_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "shared/base/task.h"
#include "shared/testsupport/raw_http_server.h"
#include "shared/testsupport/testsupport.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::RawHTTPServer;
using testsupport::ScopedEnv;

// No proxy from the test runner's environment may leak into a dial.
struct directEnv {
  ScopedEnv a{"HTTP_PROXY", std::nullopt}, b{"http_proxy", std::nullopt}, c{"HTTPS_PROXY", std::nullopt},
      d{"https_proxy", std::nullopt}, e{"NO_PROXY", std::nullopt}, f{"no_proxy", std::nullopt};
};

// Computes the Sec-WebSocket-Accept value of RFC 6455: the client's key joined to the fixed GUID,
// hashed with SHA-1 and base64 encoded. The header name must match in exact case; without it the
// result is empty and no client accepts the upgrade.
std::string acceptKey(const std::string& request) {
  const std::string name = "Sec-WebSocket-Key: ";
  const std::size_t at = request.find(name);
  if (at == std::string::npos) return "";
  const std::string key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  // A 20-byte digest gives 4 * ((20 + 2) / 3) = 28 characters, plus one for the NUL that
  // EVP_EncodeBlock also writes. Resizing to its return value, 28, drops that NUL, which would
  // otherwise end up inside the header.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len)));
  return out;
}

// A server that accepts the upgrade with extra header lines and then sends after.
RawHTTPServer::Responder upgradeThen(std::string extraHeaders, std::string after) {
  return [extraHeaders, after](const std::string& request, int) {
    // Each line in extraHeaders must bring its own CRLF, since the bare one after it ends the
    // head. The bytes of after follow in the same string, so a client may receive frames together
    // with the 101 answer.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           acceptKey(request) + "\r\n" + extraHeaders + "\r\n" + after;
  };
}

std::string wsBase(const RawHTTPServer& server) { return "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws"; }

// Every dial here is ws://: the TLS context stays unused.
asio::awaitable<DialResult> quickDial(std::string url, HTTPHeaders headers) {
  WSDialer d;
  d.handshakeTimeout = 10s;
  d.closeReplyLimit = 200ms;
  // Lives in this coroutine's frame until the awaited dial is done, which meets Dial's demand that
  // the context outlive it.
  TLSContext tls;
  co_return co_await d.Dial(std::move(url), std::move(headers), tls);
}

struct readOutcome {
  bool finished = false;  // false: still reading at the bound
  base::Result<Message> result;
};

// Dials and reads one message, giving up after bound (far above any expected time).
readOutcome dialAndRead(const std::string& url, base::Duration bound) {
  return base::RunSync([](std::string url, base::Duration bound) -> asio::awaitable<readOutcome> {
    DialResult d = co_await quickDial(url, {});
    readOutcome out;
    if (!d.conn) {
      // A failed dial counts as finished and hands its error on as the read's, so a test can tell
      // it from a read that hangs.
      out.finished = true;
      out.result.err = d.err;
      co_return out;
    }
    using namespace asio::experimental::awaitable_operators;
    auto read = [](std::shared_ptr<Conn> c, readOutcome& o) -> asio::awaitable<void> {
      o.result = co_await c->ReadMessage();
      o.finished = true;
    };
    // The || cancels the slower side and resumes once both have ended, so nothing writes to out
    // through the reference after this line.
    co_await (read(d.conn, out) || base::Sleep(bound));
    d.conn->Close();
    co_return out;
  }(url, bound));
}

// Writes a 10-byte unmasked header: the first byte, the marker 127 for a 64-bit length, then the
// length with its highest byte first. 307200 (0x4B000) becomes 00 00 00 00 00 04 B0 00.
std::string frameHeader(unsigned char first, std::uint64_t len) {
  std::string h(1, static_cast<char>(first));
  h += static_cast<char>(127);
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xff);
  return h;
}

TEST(WebSocketRead, AnAnnouncedLengthIsNotAllocatedBeforeTheBytesArrive) {
  directEnv env;
  // A binary frame announcing 2^62 bytes, a little data, then the end of TCP.
  RawHTTPServer server(
      upgradeThen("Connection: close\r\n", frameHeader(0x82, std::uint64_t{1} << 62) + std::string(1000, 'x')));
  readOutcome r = dialAndRead(wsBase(server), 30s);
  ASSERT_TRUE(r.finished);
  ASSERT_TRUE(r.result.err);
  // The length 2^62 leaves the top bit clear, as the protocol requires, so the header is valid and
  // the expected failure is TCP ending after 1000 payload bytes.
  EXPECT_EQ(r.result.err.Text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WebSocketRead, AFrameTheLibraryFailsEndsTheReadAlthoughTheServerStaysSilent) {
  directEnv env;
  struct Case {
    std::string name;
    std::string frame;
  };
  // 0x81 starts a final text frame whose two bytes cannot be UTF-8. 0xf2 is a final binary frame
  // with all three reserved bits (0x70) set. In the last case the second byte, 0x81, sets the mask
  // bit with length 1, so four key bytes and one payload byte follow.
  for (const Case& c : {Case{"invalid UTF-8 in a text frame", std::string("\x81\x02\xff\xfe", 4)},
                        Case{"reserved bits set", std::string("\xf2\x01x", 3)},
                        Case{"a masked frame from the server", std::string("\x82\x81\x01\x02\x03\x04x", 7)}}) {
    // The server keeps TCP open and never answers the agent's close frame.
    RawHTTPServer server(upgradeThen("", c.frame));
    // The 200 ms closeReplyLimit from quickDial has to end the read, far inside the 30 s bound.
    readOutcome r = dialAndRead(wsBase(server), 30s);
    ASSERT_TRUE(r.finished) << c.name;
    ASSERT_TRUE(r.result.err) << c.name;
    EXPECT_THAT(r.result.err.Text(), testing::StartsWith("websocket: ")) << c.name;
  }
}

TEST(WebSocketRead, MessagesOfAnySizeArriveWhole) {
  directEnv env;
  const std::string big(300 * 1024, 'b');
  std::string frames = frameHeader(0x82, big.size()) + big;
  RawHTTPServer server(upgradeThen("", frames));
  readOutcome r = dialAndRead(wsBase(server), 30s);
  ASSERT_TRUE(r.finished);
  ASSERT_FALSE(r.result.err) << r.result.err.Text();
  EXPECT_EQ(r.result.value.type, MessageType::binary);
  EXPECT_EQ(r.result.value.data, big);
}

TEST(WebSocketDial, AnAnswerNamingWhatWasNotOfferedFailsTheConnection) {
  directEnv env;
  struct Case {
    std::string header;
    std::string want;
  };
  for (const Case& c : {Case{"Sec-WebSocket-Extensions: permessage-deflate\r\n",
                             "websocket: bad handshake: extension \"permessage-deflate\" not offered"},
                        Case{"Sec-WebSocket-Protocol: chat\r\n", "websocket: bad handshake: subprotocol \"chat\" not offered"}}) {
    RawHTTPServer server(upgradeThen(c.header, ""));
    DialResult d = base::RunSync(quickDial(wsBase(server), {}));
    EXPECT_EQ(d.conn, nullptr) << c.header;
    // refused is for plain HTTP answers; here the status is 101 with a correct accept key, so the
    // added header alone causes the failure.
    EXPECT_FALSE(d.refused) << c.header;
    EXPECT_EQ(d.err.Text(), c.want);
  }
}

TEST(WebSocketDial, OverlongHeaderValuesFailTheDialInsteadOfThrowing) {
  directEnv env;
  const std::string huge(70000, 's');
  RawHTTPServer server(upgradeThen("", ""));

  DialResult secret = base::RunSync(quickDial(wsBase(server), {{"Authorization", "Bearer " + huge}}));
  EXPECT_EQ(secret.conn, nullptr);
  EXPECT_THAT(secret.err.Text(), HasSubstr("Authorization too long"));

  // Through a proxy the credential becomes a header of the CONNECT request, the host its
  // target and Host field.
  RawHTTPServer proxy({"HTTP/1.1 200 Connection established\r\n\r\n"});
  {
    ScopedEnv p("HTTP_PROXY", "http://user:" + huge + "@127.0.0.1:" + std::to_string(proxy.Port()));
    DialResult longCredential = base::RunSync(quickDial("ws://paste.test/ws", {}));
    EXPECT_EQ(longCredential.conn, nullptr);
    EXPECT_TRUE(longCredential.err);
    // huge is one repeated letter, so its first 100 characters find any run of 100 or more copied
    // from the credential into the error text.
    EXPECT_THAT(longCredential.err.Text(), testing::Not(HasSubstr(huge.substr(0, 100))));
  }
  {
    ScopedEnv p("HTTP_PROXY", proxy.URL());
    DialResult longHost = base::RunSync(quickDial("ws://" + std::string(70000, 'h') + ".test/ws", {}));
    EXPECT_EQ(longHost.conn, nullptr);
    EXPECT_TRUE(longHost.err);
  }
  // Only the first dial targets server, so this shows that its overlong header failed before a
  // request went out.
  EXPECT_THAT(server.Requests(), testing::IsEmpty());
}

}  // namespace
}  // namespace net
