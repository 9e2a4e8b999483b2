// The agent channel's frames: the inbound decoder and the outbound ping and ack encodings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace agent {

struct inboundFrame {
  std::string Type;
  std::int64_t DeliveryID = 0;
  std::string Body;
};

// Decodes one data message's payload (text or binary alike). A decoding error discards the
// whole frame.
base::Result<inboundFrame> decodeInboundFrame(std::string_view payload);

// {"type":"ping"} and a line feed: 16 bytes.
std::string encodePingFrame();
// {"delivery_id":N,"error":"...","ok":true|false,"type":"ack"}, no line feed.
std::string encodeAckFrame(std::int64_t deliveryID, std::string_view error, bool ok);

}  // namespace agent
