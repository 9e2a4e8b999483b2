// What the coroutines at the network boundary share: the completion token that hands an
// operation's error back as a value, and the error of a step that ran out of time.
// Event loop thread, like the operations they serve.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace net {

// co_await op(..., AwaitInto(ec)): the operation's failure lands in ec instead of an exception.
inline auto AwaitInto(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// "WHAT: i/o timeout" of kind deadlineExceeded, the usual text of a network step that ran out
// of time ("dial tcp 10.0.0.1:443: i/o timeout").
inline base::Error TimeoutError(std::string_view what) {
  return base::Error::Make(std::string(what) + ": i/o timeout", base::Kind::deadlineExceeded);
}

}  // namespace net
