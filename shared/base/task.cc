#include "shared/base/task.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shared/base/log.h"

namespace base {

asio::awaitable<bool> Event::WaitFor(Duration d) const {
  if (Fired()) co_return true;
  Error err = co_await SleepFor(ctx_, d);
  co_return static_cast<bool>(err);
}

Task Spawn(asio::awaitable<void> body) {
  Task t;
  Event done = t.done_;
  asio::co_spawn(Io(), std::move(body), [done](std::exception_ptr e) {
    done.Fire();
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        LogMessage(std::string("internal error in task: ") + ex.what());
      } catch (...) {
        LogMessage("internal error in task");
      }
      std::terminate();
    }
  });
  return t;
}

void RunSync(asio::awaitable<void> body) {
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(Io(), std::move(body), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  Io().restart();
  while (!finished && Io().run_one() > 0) {
  }
  if (!finished) throw std::logic_error("RunSync: the event loop ran out of work");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace base
