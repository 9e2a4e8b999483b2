// The guard that keeps the deliveries of consecutive sessions apart.
//
// The desktop has one clipboard and one focused window. The worker of an ended session may
// still be draining its queue when the next session's worker starts; without this guard one
// worker's clipboard write could land between the other's write and its paste chord, and the
// wrong text would be pasted and submitted. A worker takes the guard before its first job and
// keeps it while its queue has more jobs, so every job of the older session (all of which
// arrived first) runs before any of the newer one. Waiters are served first come, first
// served. Acks are not delayed by it beyond the holder's own ack.
//
// A holder whose tool hangs (no clipboard budget) would stall every later session: a waiter
// that sees no delivery finished for `wait` gives up, says so, and delivers without the guard,
// as do later waiters until that holder finishes a delivery.
//
// One guard serves every session of an agent run: the connection loop makes it and hands it
// to each session's worker, which shares its ownership (a worker may outlive its session).
// Event loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "shared/base/async_mutex.h"
#include "shared/base/context.h"

namespace agent {

class deliveryGuard {
 public:
  // True when the guard is held; false when going on without it (or at shutdown).
  asio::awaitable<bool> Acquire(const base::Context& shutdown, base::Duration wait);
  void Release() { mu_.Unlock(); }
  // A holder finished a delivery.
  void Finished() { ++finished_; }

 private:
  base::AsyncMutex mu_;
  std::uint64_t finished_ = 0;
  // finished_ when a waiter gave up on the holder.
  std::optional<std::uint64_t> stuck_;
};

}  // namespace agent
