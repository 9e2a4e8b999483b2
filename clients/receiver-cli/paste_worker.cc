// Placeholder until the worker lands.
#include "clients/receiver-cli/paste_worker.h"

#include "clients/receiver-cli/timings.h"

namespace agent {
asio::awaitable<void> clipboardWorker(base::Context, std::shared_ptr<jobQueue> jobs, writeMessageFn, base::Duration) {
  while (co_await jobs->Pop()) {
  }
}
void logMessageStatus(std::int64_t, std::string_view, std::string_view) {}
base::Duration clipTimeoutFromEnv() { return kDefaultClipboardBudget; }
base::Duration syntheticDelayFromEnv() { return kDefaultSyntheticDelay; }
}  // namespace agent
