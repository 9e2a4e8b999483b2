#include "clients/receiver-cli/enroll.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "shared/base/format.h"
#include "shared/base/json.h"
#include "shared/base/log.h"
#include "shared/base/proxy.h"
#include "shared/base/strings.h"
#include "shared/base/url.h"

namespace agent {
namespace {

constexpr int kMaxRedirects = 10;

struct curlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one exchange (one hop) received. libcurl reports every response it reads through
// the header callback, interim 1xx ones included; only the last status line counts.
struct exchange {
  std::string status;  // "409 Conflict": the status line after the protocol, as sent
  bool headersDone = false;
  std::string body;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string_view rest;
    if (std::size_t sp = line.find(' '); sp != std::string_view::npos) rest = line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    ex->status = std::string(rest);
    ex->headersDone = false;
    ex->body.clear();
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an interim 1xx answer is not the end of the real response.
    ex->headersDone = !(ex->status.size() >= 1 && ex->status[0] == '1');
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<exchange*>(user)->body.append(data, size * n);
  return size * n;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL as an error may show it: a password becomes "xxxxx".
std::string redacted(const base::URL& u) {
  if (!u.hasPassword) return u.String();
  base::URL r = u;
  r.password = "xxxxx";
  r.userinfo = r.username + ":" + r.password;
  return r.String();
}

// An error of a request that got no response, shown with the first method and the URL of
// the hop that failed.
base::Error requestError(const std::string& shownURL, std::string_view what) {
  return base::Error::Make(base::Sprintf("Post %q: %s", shownURL, what));
}

// libcurl's own text: its error buffer, which names the host and port, or the code's
// text; the system's reason when a connection failed ("Connection refused").
std::string curlFailureText(CURL* c, CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  long osErrno = 0;
  if (rc == CURLE_COULDNT_CONNECT && curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
    text += std::string(" (") + std::strerror(static_cast<int>(osErrno)) + ")";
  }
  return text;
}

}  // namespace

base::Error registerTerminal(const std::string& serverURL, const std::string& code,
                             const std::string& terminalID, const std::string& secret) {
  std::string body = "{\"code\":";
  base::AppendQuotedJSON(body, code);
  body += ",\"secret\":";
  base::AppendQuotedJSON(body, secret);
  body += ",\"terminal_id\":";
  base::AppendQuotedJSON(body, terminalID);
  body += "}";

  const std::string rawURL = std::string(base::TrimRightChar(serverURL, '/')) + "/api/terminals/register";
  base::Result<base::URL> target = base::ParseURL(rawURL);
  if (target.err) return target.err;

  initCurlOnce();
  std::unique_ptr<CURL, curlDeleter> h(curl_easy_init());
  if (!h) return requestError(redacted(target.value), "cannot initialise the HTTP client");
  // Only the Content-Type is ours. The empty "Expect:" stops libcurl from asking for a
  // 100-continue answer, which it would do for bodies above 1 MiB.
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, slistDeleter> headers(raw);

  char errbuf[CURL_ERROR_SIZE];
  exchange ex;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, so that the proxy and the scheme check apply to every hop.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The proxy choice is ours alone; libcurl must not consult the environment again.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // Same trust store as the agent channel: OpenSSL's defaults, overridable like there.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') curl_easy_setopt(c, CURLOPT_CAPATH, d);

  bool post = true;
  base::URL hop = target.value;
  for (int redirects = 0;; redirects++) {
    const std::string shown = redacted(hop);
    if (hop.scheme != "http" && hop.scheme != "https") {
      return requestError(shown, base::Sprintf("unsupported protocol scheme %q", hop.scheme));
    }
    if (hop.host.empty()) return requestError(shown, "http: no Host in request URL");
    base::Result<std::optional<base::URL>> proxy = base::ProxyForURL(hop);
    if (proxy.err) return requestError(shown, proxy.err.Text());
    std::string proxyURL;
    if (proxy.value) {
      // A SOCKS5 proxy is handed the host name, as the agent channel's dialer does.
      base::URL p = *proxy.value;
      if (p.scheme == "socks5") p.scheme = "socks5h";
      proxyURL = p.String();
    }
    const std::string url = hop.String();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, proxyURL.c_str());
    if (post) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    ex = exchange{};
    errbuf[0] = '\0';
    const CURLcode rc = curl_easy_perform(c);
    // Once the whole header block has arrived the response counts; a failure while reading
    // the body only shortens it.
    if (rc != CURLE_OK && !ex.headersDone) return requestError(shown, curlFailureText(c, rc, errbuf));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 201) return {};

    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    if (redirect) curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (!redirect || location == nullptr || *location == '\0') {
      return base::Error::Make(ex.status + ": " + ex.body);
    }
    base::Result<base::URL> next = base::ParseURL(location);
    if (next.err) {
      return requestError(shown, base::Sprintf("failed to parse Location header %q: %s", location, next.err));
    }
    hop = next.value;
    if (redirects == kMaxRedirects) {
      return requestError(redacted(hop), base::Sprintf("stopped after %d redirects", kMaxRedirects));
    }
    if (status != 307 && status != 308) post = false;
  }
}

std::optional<std::string> enrollStep(agentConfig& cfg, const std::string& configPath,
                                      const std::string& code) {
  base::Error err = registerTerminal(cfg.ServerURL, code, cfg.TerminalID, cfg.Secret);
  if (!err) {
    cfg.Registered = true;
    if (base::Error saveErr = saveConfig(configPath, cfg)) return "save config: " + saveErr.Text();
    base::Logln("registered terminal", cfg.TerminalID);
    return std::nullopt;
  }
  if (cfg.Registered && base::Contains(base::ToLower(err.Text()), "already exists")) {
    base::Logln("register: 终端已存在于此服务端，跳过");
    return std::nullopt;
  }
  return "register: " + err.Text();
}

}  // namespace agent
