// Placeholder until the codec lands.
#include "clients/receiver-cli/frames.h"

namespace agent {
base::Result<inboundFrame> decodeInboundFrame(std::string_view) { return {{}, base::Error::Make("not implemented")}; }
std::string encodePingFrame() { return "{\"type\":\"ping\"}\n"; }
std::string encodeAckFrame(std::int64_t, std::string_view, bool) { return {}; }
}  // namespace agent
