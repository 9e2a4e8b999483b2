// Every limit of a dial, in one place. The agent's connection loop takes its values from here
// through its own connectTimings, which its tests shorten; the enrolment request and the
// doctor use these as they are.
#pragma once

#include <chrono>

#include "shared/base/format.h"

namespace net {

// The agent channel.
inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(45);  // whole attempt: TCP, TLS, upgrade
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(30);    // TCP connect alone
inline constexpr base::Duration kTCPKeepAlive = std::chrono::seconds(45);

// Dialing a server, stage by stage (see dialer.h). A stage with kNoStageLimit has no limit of
// its own: only the caller's context bounds it.
inline constexpr base::Duration kNoStageLimit = base::Duration::max();
struct DialTimings {
  base::Duration lookupAndConnect = kNoStageLimit;      // name lookup and TCP connect together
  base::Duration resolve = std::chrono::seconds(30);    // name lookup, proxy's name included
  base::Duration connect = kConnectTimeout;             // TCP connect, over all addresses
  base::Duration tunnel = std::chrono::seconds(30);     // proxy CONNECT: request sent, answer read
  base::Duration tls = std::chrono::seconds(30);        // TLS handshake
  base::Duration keepAlive = kTCPKeepAlive;             // idle time and probe interval
};
// The agent channel's stages: its whole attempt (proxy tunnel and TLS included) is bounded by
// kHandshakeTimeout alone, with the TCP dial step (lookup and connect) at most kConnectTimeout
// within it. The enrolment request and the doctor keep every stage's own limit (DialTimings{}).
inline constexpr DialTimings kAgentChannelStages{.lookupAndConnect = kConnectTimeout,
                                                 .resolve = kNoStageLimit,
                                                 .connect = kNoStageLimit,
                                                 .tunnel = kNoStageLimit,
                                                 .tls = kNoStageLimit,
                                                 .keepAlive = kTCPKeepAlive};

}  // namespace net
