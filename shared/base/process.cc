// Placeholder until the runner lands.
#include "shared/base/process.h"

namespace base {
asio::awaitable<RunResult> Run(const Context& ctx, Command cmd) {
  co_return RunResult{{}, Error::Make("not implemented")};
}
std::string LookPath(std::string_view name) { return {}; }
}  // namespace base
