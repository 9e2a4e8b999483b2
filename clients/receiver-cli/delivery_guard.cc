/*
 * Waits for a lock in timed rounds, starting another whenever a delivery finished during the last.
 */
#include "clients/receiver-cli/delivery_guard.h"

#include "shared/base/log.h"

namespace agent {

asio::awaitable<bool> deliveryGuard::Acquire(const base::Context& shutdown, base::Duration wait) {
  for (;;) {
    // Even an unchanged count turns no waiter away once the lock is free.
    if (stuck_ && *stuck_ == finished_ && mu_.Locked()) co_return false;
    const std::uint64_t seen = finished_;
    if (co_await mu_.Lock(shutdown.WithTimeout(wait))) {
      stuck_.reset();
      co_return true;
    }
    if (shutdown.IsDone()) co_return false;
    // Had the count gone from 4 to 5, the loop would wait again.
    if (finished_ == seen) {
      stuck_ = finished_;
      base::Logf("[agent] paste: delivery guard wait timeout (%s), deliver without it", wait);
      co_return false;
    }
  }
}

}  // namespace agent
