#include "shared/clipboard/clipboard.h"

namespace clipboard {

asio::awaitable<base::Error> SetContext(base::Context ctx, std::string text) {
  co_return base::Error::Make("not implemented");
}

}  // namespace clipboard
