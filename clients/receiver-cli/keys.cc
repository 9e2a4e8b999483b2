// Placeholder until the key tools land.
#include "clients/receiver-cli/keys.h"

namespace agent {
std::vector<std::string> syntheticKeyBackends() { return {"xdotool", "ydotool", "wtype"}; }
bool kdeLikelyForSynthetic() { return false; }
std::string ydotoolSocketPath() { return "/tmp/ydotool-ferrypad.sock"; }
asio::awaitable<void> emitSyntheticPaste(base::Context, std::int64_t) { co_return; }
asio::awaitable<void> emitSyntheticEnter(base::Context, std::int64_t) { co_return; }
}  // namespace agent
