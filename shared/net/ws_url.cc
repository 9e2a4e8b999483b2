/*
 * Turns the server's http or https base URL into the agent channel's WebSocket URL, keeping the
 * host and the other query parameters.
 */
#include "shared/net/ws_url.h"

#include "shared/base/format.h"
#include "shared/base/url.h"

namespace net {

base::Result<std::string> wsURL(std::string_view serverURL, std::string_view terminalID) {
  auto [u, err] = base::ParseURL(serverURL);
  if (err) return {{}, err};
  if (u.scheme == "http") {
    u.scheme = "ws";
  } else if (u.scheme == "https") {
    u.scheme = "wss";
  } else {
    return {{}, base::Errorf("unsupported scheme %q", u.scheme)};
  }
  u.path = "/api/agent/ws";
  u.rawPath.clear();
  base::QueryValues query = base::ParseQuery(u.rawQuery);
  // Assigning replaces any terminal_id values the base URL already carried.
  query["terminal_id"] = {std::string(terminalID)};
  u.rawQuery = base::EncodeQuery(query);
  return {u.String(), {}};
}

}  // namespace net
