// The local status endpoint's HTTP: what it keeps of a request, the Host check, and the bytes
// of an answer. No sockets and no state: status_server.cc reads and writes, these decide.
// Pure functions; any thread (httpDate reads the clock).
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

// Keeps only what the routes and the Host check need: the method, the target, the version
// and the Host fields. Other fields and the body are read and dropped, which keeps the
// connection in step without storing anything (Beast's own field store also throws on a
// single value above 64 KiB, which a client could send).
class requestHead : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  int hostFields = 0;
  std::string host;  // the first Host field's value

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

struct httpAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
};

// A text/plain answer (nosniff); message gets a newline.
httpAnswer plainError(int status, std::string reason, std::string message);
httpAnswer jsonAnswer(std::string body);

// The decoded path of a request target (origin or absolute form); nullopt when malformed.
std::optional<std::string> targetPath(std::string_view target);

// Whether a Host value ("name", "name:port", "[v6]", "[v6]:port") names the loopback
// interface: "localhost" in any case, an IPv4 address in 127.0.0.0/8, [::1] or the IPv4-mapped
// form of a 127.0.0.0/8 address, with or without a port. listenName (may be empty), the host
// the endpoint was told to listen on, counts too: a name the user chose, such as the machine's
// own that /etc/hosts maps to 127.0.1.1.
bool isLoopbackHost(std::string_view host, std::string_view listenName);

// Why a request may not be served for its Host (400 or 421, the connection to be closed), or
// nullopt when it may. An HTTP/1.1 request names exactly one Host; a request with two is
// ambiguous in any version. With loopbackOnly (the endpoint listens on a loopback address)
// only requests for this machine are served: a web page whose own name was pointed at
// 127.0.0.1 (DNS rebinding) must not read the identity. The authority of an absolute-form
// target stands in for Host, as for every HTTP server.
std::optional<httpAnswer> refusedForHost(const requestHead& req, bool loopbackOnly, std::string_view listenName);

// The answer's bytes, with Date and Content-Length. connection: "" (none), "close" or
// "keep-alive".
std::string serializeAnswer(const httpAnswer& a, bool http10, bool withBody, std::string_view connection);

// The answer to a request that cannot be served at all (400, or 431 for a head beyond the
// limit); the connection closes after it. nullopt for a socket error or a client that ended
// its side: nobody to answer.
std::optional<std::string> protocolErrorAnswer(const boost::system::error_code& ec);

}  // namespace agent
