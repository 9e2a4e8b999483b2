// Fuzz target for the inbound frame decoder: whatever the server sends as a text message.
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/receiver-cli/frames.h"
#include "shared/base/json.h"
#include "shared/base/utf8.h"
#include "shared/fuzzsupport/fuzz_check.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzzcheck::view(data, size);
  // An ack carrying any error text is one valid frame that reads back as that ack.
  const std::int64_t id = static_cast<std::int64_t>(size) * 7919 - 4096;
  auto [ack, ackErr] = agent::decodeInboundFrame(agent::encodeAckFrame(id, payload, size % 2 == 0));
  if (ackErr || ack.Type != "ack" || ack.DeliveryID != id) {
    fuzzcheck::fail("an encoded ack does not decode", payload, agent::encodeAckFrame(id, payload, size % 2 == 0));
  }

  auto [frame, err] = agent::decodeInboundFrame(payload);
  if (err) return 0;
  // Decoded text is always valid UTF-8: bad bytes and lone surrogates became U+FFFD.
  if (!fuzzcheck::validUTF8(frame.Type) || !fuzzcheck::validUTF8(frame.Body)) fuzzcheck::fail("decoded text is not valid UTF-8", payload);
  // Surrounding JSON white space never changes a decoded frame.
  std::string padded(1, ' ');
  padded.append(payload);
  padded.push_back('\n');
  auto [again, err2] = agent::decodeInboundFrame(padded);
  if (err2 || again.Type != frame.Type || again.DeliveryID != frame.DeliveryID || again.Body != frame.Body) {
    fuzzcheck::fail("white space around the message changed the decoded frame", payload);
  }
  // The decoded frame, written out again, decodes to itself.
  const std::string rewritten = "{\"type\":" + base::QuoteJSON(frame.Type) +
                                ",\"delivery_id\":" + std::to_string(frame.DeliveryID) +
                                ",\"body\":" + base::QuoteJSON(frame.Body) + "}";
  auto [back, err3] = agent::decodeInboundFrame(rewritten);
  if (err3 || back.Type != frame.Type || back.DeliveryID != frame.DeliveryID || back.Body != frame.Body) {
    fuzzcheck::fail("a decoded frame written out again decodes differently", payload, rewritten);
  }
  return 0;
}
