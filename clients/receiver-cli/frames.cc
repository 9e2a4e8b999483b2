/*
 * Parses an inbound JSON payload into a frame through the shared decoder, and writes the outbound
 * ping and ack directly as text.
 */
#include "clients/receiver-cli/frames.h"

#include "shared/base/json.h"

namespace agent {

base::Result<inboundFrame> decodeInboundFrame(std::string_view payload) {
  inboundFrame f;
  base::Error err = base::DecodeJSONRecord(
      payload, "inboundFrame", {{"type", &f.Type}, {"delivery_id", &f.DeliveryID}, {"body", &f.Body}});
  if (err) return {{}, err};
  return {std::move(f), {}};
}

std::string encodePingFrame() { return "{\"type\":\"ping\"}\n"; }

std::string encodeAckFrame(std::int64_t deliveryID, std::string_view error, bool ok) {
  std::string out = "{\"delivery_id\":";
  out += std::to_string(deliveryID);
  out += ",\"error\":";
  // The error is free text, so it must be quoted; the number and boolean need no escaping.
  base::AppendQuotedJSON(out, error);
  out += ok ? ",\"ok\":true" : ",\"ok\":false";
  out += ",\"type\":\"ack\"}";
  return out;
}

}  // namespace agent
