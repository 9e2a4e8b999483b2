/*
 * Runs two loopback test servers, each with one io_context on one thread: a paste server speaking
 * HTTP and WebSocket, and a CONNECT proxy. Accept spawns a coroutine per connection; Serve records
 * the request, picks a reply and, after an upgrade, turns bytes into messages with parseFrame
 * while answers leave through a writer queue. What tests read is guarded by mu, and changes to it
 * wake the waiting test. Sends from a test are posted to the loop by OnLatest, so writer state
 * needs no lock. The destructors stop the loop, then join its thread.
 */
#include "shared/testsupport/fake_paste_server.h"
#include "shared/net/await.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// ---- test CA ---------------------------------------------------------------------------

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The pointer from BIO_get_mem_data belongs to the BIO, so the bytes must be copied out before
  // BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so the TLS context can load it without a password
  // callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context names both certificates because values such as "hash" and "keyid" are computed from
// them. The subject's public key must therefore be set before the first call. X509_add_ext stores
// a copy, which is why ext is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test CA: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed CA; otherwise the result is a server certificate signed with
// issuerKey. The caller owns the returned certificate.
X509* makeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour in the past so that a small clock difference does not make the new
  // certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // In the self-signed case the issuer is a copy of the subject, so the CN has to be added before
  // this line.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  addExt(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "keyid" is read from the issuer's subject key identifier, so the CA must already carry that
    // extension when the server certificate is made.
    addExt(cert, signer, NID_authority_key_identifier, "keyid");
    addExt(cert, signer, NID_basic_constraints, "CA:FALSE");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host in the URL against this list. The address needs its own IP entry,
    // since a DNS entry does not match a numeric host.
    addExt(cert, signer, NID_subject_alt_name, "DNS:localhost,DNS:paste.test,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// ---- WebSocket framing (server side: frames go out unmasked) ----------------------------

std::string frame(int opcode, std::string_view payload) {
  std::string out;
  // The top bit is FIN and is always set, so each outgoing message is a single, unfragmented
  // frame.
  out += static_cast<char>(0x80 | opcode);
  const std::uint64_t n = payload.size();
  // Lengths below 126 fit in the second byte; 126 and 127 announce a 2-byte or 8-byte big-endian
  // length. A payload of 300 bytes gives 126, 0x01, 0x2c.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  out += payload;
  return out;
}

std::string closePayload(int code) {
  std::string p;
  // The status code goes out high byte first: 1000 becomes 0x03 0xe8.
  p += static_cast<char>((code >> 8) & 0xff);
  p += static_cast<char>(code & 0xff);
  return p;
}

// Takes one complete frame off the front of buf; false when more bytes are needed.
bool parseFrame(std::string& buf, bool& fin, int& opcode, std::string& payload) {
  // Neither buf nor the output arguments change until the whole frame is present, so the caller
  // can append more bytes and simply call again.
  if (buf.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(buf[0]);
  const auto b1 = static_cast<unsigned char>(buf[1]);
  std::size_t pos = 2;
  std::uint64_t len = b1 & 0x7f;
  if (len == 126) {
    if (buf.size() < 4) return false;
    len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
    pos = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return false;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    pos = 10;
  }
  const bool masked = (b1 & 0x80) != 0;
  unsigned char mask[4] = {0, 0, 0, 0};
  if (masked) {
    if (buf.size() < pos + 4) return false;
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(buf[pos + i]);
    pos += 4;
  }
  if (buf.size() < pos + len) return false;
  payload.assign(buf, pos, len);
  // An unmasked frame leaves mask all zero, and XOR with zero changes nothing, so one loop serves
  // both cases.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  fin = (b0 & 0x80) != 0;
  // The low four bits hold the opcode: a first byte of 0x89 is FIN plus opcode 9, a complete ping.
  opcode = b0 & 0x0f;
  // Only this frame is removed; bytes of a following frame move to the front for the next call.
  buf.erase(0, pos + len);
  return true;
}

std::string acceptKey(const std::string& key) {
  // The WebSocket standard fixes this suffix. The client computes the same hash from its key and
  // rejects the upgrade if the answer differs.
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  // The 20 digest bytes become 28 base64 characters plus a terminating NUL, which fits in out; n
  // does not count the NUL.
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A template because the paste server parses requests with a string body and the proxy with an
// empty one.
template <class Body>
RecordedRequest record(const http::request<Body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const std::size_t q = r.target.find('?');
  // Without a '?', q is npos and substr yields the whole target. "/a?b=1" splits into path "/a"
  // and query "b=1".
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The list keeps repeated headers in order, while the map below keeps only the last value of a
    // repeated name.
    r.headerNames.push_back(name);
    r.headers[name] = std::string(field.value());
  }
  r.at = std::chrono::steady_clock::now();
  return r;
}

// A byte stream over plain TCP or TLS.
class byteStream {
 public:
  virtual ~byteStream() = default;
  virtual asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer b, error_code& ec) = 0;
  // Data is taken by value so that the coroutine frame owns the bytes while the write is
  // suspended. The caller's ec is a reference and must outlive the await.
  virtual asio::awaitable<void> WriteAll(std::string data, error_code& ec) = 0;
  virtual tcp::socket& Socket() = 0;
};

template <class S>
class streamOf final : public byteStream {
 public:
  template <class... A>
  explicit streamOf(A&&... a) : s_(std::forward<A>(a)...) {}
  S& Get() { return s_; }
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    co_return co_await s_.async_read_some(b, net::AwaitInto(ec));
  }
  asio::awaitable<void> WriteAll(std::string data, error_code& ec) override {
    co_await asio::async_write(s_, asio::buffer(data), net::AwaitInto(ec));
  }
  tcp::socket& Socket() override {
    // A plain socket is its own transport; for TLS the socket lies one layer down. Closing through
    // it ends TCP at once, without a TLS shutdown.
    if constexpr (std::is_same_v<S, tcp::socket>) {
      return s_;
    } else {
      return s_.next_layer();
    }
  }

 private:
  S s_;
};

// Writes queued byte strings one after another.
struct writer {
  std::shared_ptr<byteStream> stream;
  std::deque<std::string> queue;
  bool busy = false;
  bool dead = false;
  bool closeSent = false;  // a close frame went out: the agent's close is a reply

  // Starts at most one draining coroutine per writer, marked by busy, because overlapping writes
  // on one stream could mix their bytes. Must run on the server's thread, as the flags and the
  // queue have no lock.
  static void Enqueue(const std::shared_ptr<writer>& w, std::string bytes) {
    if (w->dead) return;
    w->queue.push_back(std::move(bytes));
    if (w->busy) return;
    w->busy = true;
    // The coroutine lambda takes w as a parameter, not a capture: parameters live in the coroutine
    // frame, while captures would die with the temporary lambda at the end of this statement.
    asio::co_spawn(
        w->stream->Socket().get_executor(),
        [](std::shared_ptr<writer> w) -> asio::awaitable<void> {
          while (!w->queue.empty() && !w->dead) {
            // The item leaves the queue before the await, since Enqueue may append to it while the
            // write is suspended.
            std::string next = std::move(w->queue.front());
            w->queue.pop_front();
            error_code ec;
            co_await w->stream->WriteAll(std::move(next), ec);
            // After a failed write the remaining items are never sent, and later Enqueue calls
            // return at once.
            if (ec) w->dead = true;
          }
          w->busy = false;
        }(w),
        asio::detached);
  }
  // Closing the socket makes the read pending in Serve fail, which is how Serve learns of a
  // dropped connection. Serve then calls this again; the second call has nothing left to close.
  void Close() {
    dead = true;
    error_code ec;
    stream->Socket().close(ec);
  }
};

}  // namespace

// ---- the paste server ------------------------------------------------------------------

struct FakePasteServer::Impl {
  // Declared before the acceptor so that it is destroyed after it; the acceptor refers to this
  // context.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Null means plain HTTP. Set before the thread starts and not changed afterwards, so Accept
  // reads it without the lock.
  std::unique_ptr<ssl::context> tls;
  std::thread thread;

  // Guards the fields from refuseStatus to controls, which the test's thread and the server's
  // thread share.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int refuseStatus = 0;
  std::string refuseReason;
  bool answerPings = true;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t disconnections = 0;
  std::vector<std::string> received;
  std::vector<ReceivedFrame> controls;
  std::shared_ptr<writer> latest;  // touched on the server's thread only

  // Runs f under the lock, then notifies after releasing it so that a woken waiter does not block
  // on mu straight away. f must not lock mu itself, as the mutex is not recursive.
  template <class F>
  void Update(F f) {
    {
      std::lock_guard<std::mutex> lock(mu);
      f();
    }
    cv.notify_all();
  }

  asio::awaitable<void> Accept(Impl* self) {
    for (;;) {
      error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(net::AwaitInto(ec));
      if (ec) co_return;
      if (tls) {
        auto s = std::make_shared<streamOf<ssl::stream<tcp::socket>>>(std::move(sock), *tls);
        // The handshake runs in the connection's own coroutine, so a slow client does not hold up
        // accepting others. If it fails, no request is recorded.
        asio::co_spawn(
            io,
            [](Impl* self, std::shared_ptr<streamOf<ssl::stream<tcp::socket>>> s)
                -> asio::awaitable<void> {
              error_code ec;
              co_await s->Get().async_handshake(ssl::stream_base::server, net::AwaitInto(ec));
              if (ec) co_return;
              // Both arguments refer to the same stream: bytes keeps it alive and hides its type,
              // while the typed reference is what the Beast read uses.
              std::shared_ptr<byteStream> bytes = s;
              co_await self->Serve(self, bytes, s->Get());
            }(self, s),
            asio::detached);
      } else {
        auto s = std::make_shared<streamOf<tcp::socket>>(std::move(sock));
        asio::co_spawn(
            io,
            [](Impl* self, std::shared_ptr<streamOf<tcp::socket>> s) -> asio::awaitable<void> {
              std::shared_ptr<byteStream> bytes = s;
              co_await self->Serve(self, bytes, s->Get());
            }(self, s),
            asio::detached);
      }
    }
  }

  // Serves one connection from its single HTTP request to its end. A POST or a refusal is answered
  // and closed; only an upgrade reaches the frame loop and counts as a connection.
  template <class S>
  asio::awaitable<void> Serve(Impl* self, std::shared_ptr<byteStream> stream, S& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    error_code ec;
    co_await http::async_read(s, buf, req, net::AwaitInto(ec));
    if (ec) co_return;
    int status = 0;
    std::string reason;
    // Recording the request and copying the scripted refusal happen under one lock, which is
    // released before the next await. WaitForRequests can therefore return before the client has
    // its answer.
    Update([&] {
      requests.push_back(record(req));
      status = refuseStatus;
      reason = refuseReason;
    });
    // Tested before the refusal status, so a scripted refusal does not affect enrolments.
    if (req.method() == http::verb::post) {  // an enrolment: accepted
      std::string created =
          "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      co_await stream->WriteAll(std::move(created), ec);
      stream->Socket().close(ec);
      co_return;
    }
    if (status != 0) {
      // Content-Length is the length of "refused"; the two must change together.
      std::string res = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                        "\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused";
      co_await stream->WriteAll(std::move(res), ec);
      stream->Socket().close(ec);
      co_return;
    }
    std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      acceptKey(std::string(req[http::field::sec_websocket_key])) + "\r\n\r\n";
    co_await stream->WriteAll(std::move(res), ec);
    if (ec) co_return;
    auto w = std::make_shared<writer>();
    w->stream = stream;
    // Set before the count rises, so a test that returns from WaitForConnections and then sends
    // reaches this connection. It stays set after the connection ends, when the dead flag discards
    // further sends.
    latest = w;
    Update([&] { ++connections; });

    // The HTTP read may have taken bytes beyond the request. They are the start of the frame
    // stream and would be lost if not carried over.
    std::string pending(static_cast<const char*>(buf.data().data()), buf.size());
    std::string message;
    int messageOpcode = 0;
    char chunk[16384];
    for (;;) {
      bool fin = false;
      int opcode = 0;
      std::string payload;
      // Handles each complete frame already buffered before reading again; a partial one stays in
      // pending.
      while (parseFrame(pending, fin, opcode, payload)) {
        if (opcode == 8 || opcode == 9 || opcode == 10) {
          Update([&] { controls.push_back({opcode, payload}); });
          // A pong must carry the payload of the ping it answers.
          if (opcode == 9) writer::Enqueue(w, frame(10, payload));
          // If the test sent a close first, this frame is the reply to it and gets no answer.
          // Reading goes on in either case until the TCP connection ends.
          if (opcode == 8 && !w->closeSent) {
            // The agent started the closing handshake: answer like any server.
            w->closeSent = true;
            // Echoes the two-byte status code without the reason text; an empty close is answered
            // with an empty one.
            writer::Enqueue(w, frame(8, payload.substr(0, 2)));
          }
          continue;
        }
        // Continuation frames have opcode 0, so the type comes from the first fragment: text "he"
        // without FIN, then a continuation "llo" with FIN, gives "hello" with opcode 1. Control
        // frames in between leave both variables alone.
        if (opcode != 0) messageOpcode = opcode;
        message += payload;
        if (!fin) continue;
        bool ping = false;
        Update([&] {
          received.push_back(message);
          // The match is exact, trailing newline included, and applies to text messages only. A
          // ping is recorded in received whether or not it is answered.
          ping = answerPings && messageOpcode == 1 && message == "{\"type\":\"ping\"}\n";
        });
        if (ping) writer::Enqueue(w, frame(1, "{\"type\":\"pong\"}"));
        message.clear();
      }
      const std::size_t n = co_await stream->ReadSome(asio::buffer(chunk), ec);
      if (ec) break;
      pending.append(chunk, n);
    }
    // The writer is marked dead before the count rises, so a test that sees the disconnection
    // finds later sends discarded.
    w->Close();
    Update([&] { ++disconnections; });
  }

  // Returns at once; fn runs later on the server's thread, in the order of the calls. Whether a
  // connection exists is decided then, not at the time of the call.
  void OnLatest(std::function<void(const std::shared_ptr<writer>&)> fn) {
    asio::post(io, [this, fn = std::move(fn)] {
      if (latest) fn(latest);
    });
  }
};

namespace {

// Both test servers listen on 127.0.0.1 at a free port and run their own loop on a thread.
template <class ServerImpl>
std::uint16_t serveOnLoopback(const std::shared_ptr<ServerImpl>& impl) {
  // Port 0 lets the system pick a free port, which can be read back only after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen();
  const std::uint16_t port = impl->acceptor.local_endpoint().port();
  // The accept coroutine is queued before the thread starts, because run() returns as soon as it
  // has no work. The socket is already listening, so a client may connect as soon as the port is
  // returned.
  asio::co_spawn(impl->io, impl->Accept(impl.get()), asio::detached);
  impl->thread = std::thread([impl] { impl->io.run(); });
  return port;
}

template <class ServerImpl>
void stopServing(ServerImpl& impl) {
  // stop() makes run() return without waiting for open connections, which lets join finish.
  // Without the join, destroying the running std::thread would terminate the process.
  impl.io.stop();
  impl.thread.join();
}

}  // namespace

FakePasteServer::FakePasteServer(Options options) : impl_(std::make_shared<Impl>()) {
  // TLS is set up before serveOnLoopback starts the thread that reads it. options.tls is used only
  // during construction.
  if (options.tls != nullptr) {
    tls_ = true;
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls->serverCertPEM));
    impl_->tls->use_private_key(asio::buffer(options.tls->serverKeyPEM), ssl::context::pem);
  }
  port_ = serveOnLoopback(impl_);
}

FakePasteServer::~FakePasteServer() {
  stopServing(*impl_);
}

std::string FakePasteServer::BaseURL(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void FakePasteServer::RefuseUpgrade(int status, std::string reason) {
  impl_->Update([&] {
    impl_->refuseStatus = status;
    impl_->refuseReason = std::move(reason);
  });
}

void FakePasteServer::AnswerJSONPings(bool on) {
  impl_->Update([&] { impl_->answerPings = on; });
}

// Returns a copy made under the lock, since the server's thread may append while the test looks at
// the result.
std::vector<RecordedRequest> FakePasteServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}
std::size_t FakePasteServer::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}
std::size_t FakePasteServer::Disconnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->disconnections;
}
std::vector<std::string> FakePasteServer::Received() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}
std::size_t FakePasteServer::ReceivedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received.size();
}
// Throws std::out_of_range if message i has not arrived; wait for i + 1 messages first.
std::string FakePasteServer::ReceivedMessage(std::size_t i) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received.at(i);
}
std::vector<ReceivedFrame> FakePasteServer::ControlFrames() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->controls;
}

// pred runs with mu held, so it must not call getters such as Connections(), which lock it again.
// It is rechecked when the server's state changes; a change elsewhere wakes nobody.
bool FakePasteServer::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, pred);
}
// Counts are totals since construction, so waiting for a first reconnect means passing 2.
bool FakePasteServer::WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return impl_->connections >= n; }, timeout);
}
bool FakePasteServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return impl_->requests.size() >= n; }, timeout);
}
bool FakePasteServer::WaitForDisconnections(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return impl_->disconnections >= n; }, timeout);
}
bool FakePasteServer::WaitForReceived(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return impl_->received.size() >= n; }, timeout);
}

// The frame is built on the caller's thread; only the finished bytes travel to the server's loop.
void FakePasteServer::SendText(std::string data) {
  impl_->OnLatest([f = frame(1, data)](const std::shared_ptr<writer>& w) { writer::Enqueue(w, f); });
}
void FakePasteServer::SendBinary(std::string data) {
  impl_->OnLatest([f = frame(2, data)](const std::shared_ptr<writer>& w) { writer::Enqueue(w, f); });
}
void FakePasteServer::SendPing(std::string data) {
  impl_->OnLatest([f = frame(9, data)](const std::shared_ptr<writer>& w) { writer::Enqueue(w, f); });
}
void FakePasteServer::SendPong(std::string data) {
  impl_->OnLatest([f = frame(10, data)](const std::shared_ptr<writer>& w) { writer::Enqueue(w, f); });
}
void FakePasteServer::SendClose(int code) {
  // The agent's reply is recorded, not answered, and the TCP connection stays open.
  impl_->OnLatest([f = frame(8, closePayload(code))](const std::shared_ptr<writer>& w) {
    // Set on the server's thread before the frame is queued, so Serve already knows when the
    // agent's reply arrives.
    w->closeSent = true;
    writer::Enqueue(w, f);
  });
}
// Frames still waiting in the queue are discarded, and Serve then counts the disconnection.
void FakePasteServer::DropConnection() {
  impl_->OnLatest([](const std::shared_ptr<writer>& w) { w->Close(); });
}

// Only the CA certificate is written to disk. The server's certificate and key are returned as PEM
// strings, and the CA key is freed without being saved.
TestCA MakeTestCA(const std::string& dir) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  X509* ca = makeCert(caKey, "ferrypad test CA", 1, nullptr, nullptr);
  X509* server = makeCert(serverKey, "localhost", 2, ca, caKey);
  TestCA out;
  out.caFile = dir + "/ca.pem";
  {
    // The inner scope closes the stream, so the file is flushed before its name is returned.
    std::ofstream f(out.caFile);
    f << pemOf(ca);
  }
  out.serverCertPEM = pemOf(server);
  out.serverKeyPEM = pemOf(serverKey);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return out;
}

// ---- the CONNECT proxy -----------------------------------------------------------------

struct ConnectProxy::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;

  // Copies one direction until a read or write fails or the sender finishes, then closes both
  // sockets. That makes the opposite Pipe fail and stop too, so a one-sided shutdown ends the
  // whole tunnel.
  static asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char chunk[16384];
    for (;;) {
      error_code ec;
      const std::size_t n = co_await from->async_read_some(asio::buffer(chunk), net::AwaitInto(ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(chunk, n), net::AwaitInto(ec));
      if (ec) break;
    }
    error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  asio::awaitable<void> Tunnel(Impl* self, std::shared_ptr<tcp::socket> client) {
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    error_code ec;
    co_await http::async_read_header(*client, buf, parser, net::AwaitInto(ec));
    if (ec) co_return;
    const auto& req = parser.get();
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before connecting, so requests that end in a 502 are listed as well.
      requests.push_back(record(req));
    }
    cv.notify_all();
    const std::string target(req.target());
    // The last colon separates the port, so "[::1]:443" still yields 443.
    const std::size_t colon = target.rfind(':');
    auto upstream = std::make_shared<tcp::socket>(io);
    if (req.method() == http::verb::connect && colon != std::string::npos) {
      const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
      co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), net::AwaitInto(ec));
    } else {
      // Requests other than CONNECT share the 502 path of a failed connect.
      ec = asio::error::invalid_argument;
    }
    if (ec) {
      const std::string no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(no), net::AwaitInto(ec));
      client->close(ec);
      co_return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(ok), net::AwaitInto(ec));
    // The client may have sent tunnel data right behind its header. Those bytes sit in buf and
    // must go upstream before Pipe forwards newer ones.
    if (buf.size() != 0) co_await asio::async_write(*upstream, buf.data(), net::AwaitInto(ec));
    // One direction gets its own coroutine and the other runs here; the shared pointers keep both
    // sockets open until the slower one ends.
    asio::co_spawn(io, Pipe(upstream, client), asio::detached);
    co_await Pipe(client, upstream);
  }

  // serveOnLoopback and stopServing are templates that use io, acceptor, thread and Accept by
  // name, so these must match the paste server's.
  asio::awaitable<void> Accept(Impl* self) {
    for (;;) {
      error_code ec;
      tcp::socket accepted = co_await acceptor.async_accept(net::AwaitInto(ec));
      if (ec) co_return;
      auto sock = std::make_shared<tcp::socket>(std::move(accepted));
      asio::co_spawn(io, Tunnel(self, sock), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {
  port_ = serveOnLoopback(impl_);
}

ConnectProxy::~ConnectProxy() {
  stopServing(*impl_);
}

std::vector<RecordedRequest> ConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

bool ConnectProxy::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

}  // namespace testsupport
