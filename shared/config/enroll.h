// Terminal enrolment: one JSON POST to the server's registration route, and the startup
// step that acts on its outcome.
#pragma once

#include <optional>
#include <string>

#include "shared/base/error.h"
#include "shared/base/url.h"
#include "shared/net/tls_context.h"
#include "shared/config/config.h"

namespace config {

// POSTs {"code":..,"secret":..,"terminal_id":..} (compact, HTML-safe escapes) as
// application/json to serverURL (trailing "/" removed) + "/api/terminals/register".
//
// Nil on status 201. Any other status: "<code> <reason>: <body>" with the status as received
// and the body bytes exactly as received (an empty body leaves the text ending in ": ").
// A request that gets no response (bad URL or scheme, proxy setting, name resolution,
// connection, TLS, more than 10 redirects): `Post "<url>": <what failed>`, the URL without
// its password.
//
// Redirects: 307 and 308 repeat the POST with its body, but only on the same host and never
// from https to http (see RepeatedPostRefusal; otherwise the error names the refused URL);
// 301, 302 and 303 continue as a GET without body; at most 10. The proxy comes from
// base::ProxyForURL, decided again for every hop; only http and https are spoken, over the
// one dialer (shared/net/dialer.h), https with the TLS settings of tls. Of a response body the first 64 KiB are kept. Only the
// dial's stages are bounded: a server that accepts the connection and never answers blocks
// the caller for ever. Runs the event loop until done: call it before the loop runs any task.
base::Error registerTerminal(const std::string& serverURL, const std::string& code,
                             const std::string& terminalID, const std::string& secret, net::TLSContext& tls);

// Nil when a 307 or 308 answer to the request sent to from may repeat it, with the code and
// the secret, at to: the same host name (any letter case, any port), and TLS kept when from
// had it. Otherwise the reason, which ends the enrolment.
base::Error RepeatedPostRefusal(const base::URL& from, const base::URL& to);

// The enrolment step of the startup sequence, run only when code (already trimmed) is not
// empty. Calls registerTerminal with cfg's identity and then:
//   - 201: sets cfg.Registered, saves cfg to configPath (also when it was already
//     registered) and logs "registered terminal <TerminalID>";
//   - an error whose lower-cased text contains "already exists" while cfg.Registered is
//     true: logs "register: 终端已存在于此服务端，跳过" and changes nothing;
//   - any other error: fatal.
// Returns the fatal line ("register: <error>" or "save config: <error>"), which the caller
// logs before exiting with status 1, or nullopt when startup goes on.
std::optional<std::string> EnrollStep(agentConfig& cfg, const std::string& configPath,
                                      const std::string& code, net::TLSContext& tls);

}  // namespace config
