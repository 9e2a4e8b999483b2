// The client TLS settings of a program's dials: peer verification against the trust store,
// with the host name checked by the TLS stage (dialer.h). A program makes one at start and
// hands it to every dial it opens (the agent: the enrolment and the agent channel; the
// doctor: its server check); tests make their own.
//
// The trust store is read at the first wss or https dial, not when the object is made, and
// kept: not read again at every attempt. It comes from SSL_CERT_FILE and SSL_CERT_DIR when
// they are set, as with OpenSSL's defaults. Without SSL_CERT_FILE the system's hashed
// certificate directory alone is used when it exists: OpenSSL then reads only the
// certificates a chain needs, while the system bundle file (the same certificates) would be
// parsed whole, about 1 MB resident. When those variables name another source than at the
// last read (the doctor's tests change them), the next dial reads the new one.
//
// A missing file or directory leaves the store without it: verification then fails with the
// certificate error, as with OpenSSL's defaults. Event-loop thread only.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace net {

class TLSContext {
 public:
  TLSContext() = default;
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // The context a new TLS stream is made from. A stream keeps what it needs of it: a context
  // made anew for another trust source leaves the streams already open untouched.
  boost::asio::ssl::context& ForDial();

 private:
  struct trustSource {
    std::string file;  // empty: none
    std::string dir;   // empty: none
    bool operator==(const trustSource&) const = default;
  };
  static trustSource currentTrustSource();

  std::unique_ptr<boost::asio::ssl::context> ctx_;  // null until the first TLS dial
  trustSource madeFor_;
};

}  // namespace net
