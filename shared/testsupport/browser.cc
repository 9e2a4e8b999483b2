/*
 * Runs a headless chromium for a test and drives one page of it over a WebSocket that speaks the
 * DevTools protocol. The constructor starts the process, polls for the port it picked, finds the
 * page's target over HTTP, connects and waits for the document to load. After that, evaluation,
 * typing and key presses go through call, which sends one numbered command and blocks until its
 * answer arrives. The connection and the id counter are shared without a lock, so one thread at a
 * time may use an object.
 */
#include "shared/testsupport/browser.h"

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shared/base/json.h"

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct HeadlessBrowser::conn {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

namespace {

// A missing file reads as an empty string, which lets the constructor poll for the port file
// before chromium has written it.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of "key": "..." in a flat JSON object (the DevTools target list).
std::string stringMember(const std::string& object, const std::string& key) {
  // Matches the spacing of the target list, one space after the colon; the marker Eval looks for
  // in command answers has none.
  const std::string marker = "\"" + key + "\": \"";
  std::size_t at = object.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return object.substr(at, object.find('"', at) - at);
}

// Undoes encodeURIComponent byte by byte: caf%C3%A9 gives caf and the two UTF-8 bytes C3 A9. A
// percent sign without two characters after it is copied as it is.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the body whatever the status code; a refused connection or a broken answer throws, which
// the polling in the constructor takes as not ready yet.
std::string httpGet(unsigned short port, const std::string& target) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return res.body();
}

}  // namespace

// The url has to be spelled as location.href reports it, because the last wait compares for
// equality: a bare host and port reads back with a final slash and would never match.
HeadlessBrowser::HeadlessBrowser(const std::string& url) {
  const std::string profile = dir_.Join("profile");
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-proxy-server",
                                   "--user-data-dir=" + profile,
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=0"};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");  // the sandbox refuses to run as root
  argv.push_back(url);
  browser_ = Process::Start(argv, EnvironmentWith({"HOME=" + dir_.path()}, {"DISPLAY", "WAYLAND_DISPLAY"}),
                            dir_.Join("chromium.log"));

  // The browser writes the port it picked, then the browser endpoint's path.
  const std::string portFile = profile + "/DevToolsActivePort";
  unsigned short port = 0;
  std::string wsURL;
  const bool up = WaitUntil(
      [&] {
        // A browser that has exited ends the wait at once; wsURL is still empty then, so the check
        // after the wait throws with the log.
        if (!browser_.Running()) return true;
        const std::string text = fileText(portFile);
        // Without a newline the port may be half written; the 92 of 9222 would parse as a valid
        // number.
        if (text.find('\n') == std::string::npos) return false;
        port = static_cast<unsigned short>(std::stoi(text));
        std::string list;
        try {
          list = httpGet(port, "/json/list");
        } catch (const std::exception&) {
          return false;
        }
        // Flat objects, one per target: the page is the one of type "page".
        std::size_t start = 0;
        while ((start = list.find('{', start)) != std::string::npos) {
          const std::string object = list.substr(start, list.find('}', start) - start);
          if (stringMember(object, "type") == "page" && stringMember(object, "url").rfind(url, 0) == 0) {
            wsURL = stringMember(object, "webSocketDebuggerUrl");
          }
          ++start;
        }
        return !wsURL.empty();
      },
      std::chrono::seconds(60));
  if (!up || wsURL.empty()) throw std::runtime_error("chromium did not open the page within 60 s:\n" + Log());

  const std::string prefix = "ws://127.0.0.1:" + std::to_string(port);
  if (wsURL.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected DevTools address " + wsURL);
  conn_ = std::make_unique<conn>();
  conn_->ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  conn_->ws.read_message_max(64 << 20);
  conn_->ws.handshake("127.0.0.1:" + std::to_string(port), wsURL.substr(prefix.size()));
  // The target is listed with its address before its document has replaced the first,
  // empty one.
  if (!WaitFor("location.href + ' ' + document.readyState", url + " complete", std::chrono::seconds(60))) {
    throw std::runtime_error("the page did not load within 60 s:\n" + Log());
  }
}

HeadlessBrowser::~HeadlessBrowser() {
  if (conn_) {
    boost::system::error_code ec;
    // Drops TCP without a WebSocket close handshake; the error_code overload keeps a failure from
    // throwing out of the destructor.
    conn_->ws.next_layer().close(ec);
  }
  browser_.Stop();
}

std::string HeadlessBrowser::Log() const { return fileText(dir_.Join("chromium.log")); }

std::string HeadlessBrowser::call(const std::string& method, const std::string& paramsJSON) {
  const int id = nextID_++;
  conn_->ws.text(true);
  conn_->ws.write(boost::asio::buffer("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                                      "\",\"params\":" + paramsJSON + "}"));
  // Events may come first; the answer starts with its id.
  const std::string mine = "{\"id\":" + std::to_string(id) + ",";
  for (;;) {
    beast::flat_buffer buf;
    conn_->ws.read(buf);
    std::string message = beast::buffers_to_string(buf.data());
    // The comma in mine keeps id 1 from matching an answer to id 12; any other message is dropped.
    if (message.rfind(mine, 0) == 0) {
      // An error counts only directly after the id, so the same text inside a result is not
      // mistaken for a failure.
      if (message.find("\"error\":") == mine.size()) throw std::runtime_error(method + ": " + message);
      return message;
    }
  }
}

std::string HeadlessBrowser::Eval(const std::string& expression) {
  // The value comes back percent-encoded, so it holds no JSON escapes to undo.
  const std::string wrapped = "(() => { try { return encodeURIComponent(String(" + expression +
                              ")); } catch (e) { return encodeURIComponent('exception: ' + e); } })()";
  const std::string answer =
      call("Runtime.evaluate", "{\"expression\":" + base::QuoteJSON(wrapped) + ",\"returnByValue\":true}");
  const std::string marker = "\"value\":\"";
  const std::size_t at = answer.find(marker);
  if (at == std::string::npos) throw std::runtime_error("Runtime.evaluate: " + answer);
  // encodeURIComponent turns a quote into %22, so the next quote after the marker is the end of
  // the value.
  const std::size_t start = at + marker.size();
  return percentDecode(answer.substr(start, answer.find('"', start) - start));
}

bool HeadlessBrowser::WaitFor(const std::string& expression, const std::string& want,
                              std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Eval(expression) == want) return true;
    // The limit is checked after an evaluation, so expression runs at least once, even with a
    // limit of zero.
    if (std::chrono::steady_clock::now() >= end) return false;
    ::usleep(50 * 1000);
  }
}

void HeadlessBrowser::InsertText(const std::string& text) {
  call("Input.insertText", "{\"text\":" + base::QuoteJSON(text) + "}");
}

// The one key string fills both key and code, which agree for names such as Enter but not for
// letters (key a has code KeyA). Modifiers add up: Ctrl+Shift is 2 + 8 = 10.
void HeadlessBrowser::PressKey(const std::string& key, int keyCode, int modifiers) {
  const std::string common = "\"key\":" + base::QuoteJSON(key) + ",\"code\":" + base::QuoteJSON(key) +
                             ",\"windowsVirtualKeyCode\":" + std::to_string(keyCode) +
                             ",\"modifiers\":" + std::to_string(modifiers);
  call("Input.dispatchKeyEvent", "{\"type\":\"rawKeyDown\"," + common + "}");
  call("Input.dispatchKeyEvent", "{\"type\":\"keyUp\"," + common + "}");
}

}  // namespace testsupport
