// The Wayland writer: four wl-copy runs, of which only the regular clipboard write decides.
#include "shared/base/log.h"
#include "shared/base/process.h"
#include "shared/base/strings.h"
#include "shared/clipboard/internal.h"

namespace clipboard {

asio::awaitable<void> wlClearBestEffort(base::Context ctx, bool primary) {
  base::Command cmd{"wl-copy", {"--clear"}, {}, {}};
  if (primary) cmd.args.push_back("-p");
  base::RunResult r = co_await base::Run(ctx, std::move(cmd));
  if (r.err) base::Logf("[clipboard] wl-copy --clear primary=%v: %v %s", primary, r.err, base::TrimSpace(r.output));
}

asio::awaitable<base::Error> wlCopy(base::Context ctx, std::string text, bool primary) {
  base::Command cmd{"wl-copy", {"--type", "text/plain"}, std::move(text), {}};
  if (primary) cmd.args.push_back("-p");
  base::RunResult r = co_await base::Run(ctx, std::move(cmd));
  if (r.err) {
    co_return base::Errorf("%s: %w: %s", primary ? "wl-copy -p" : "wl-copy", r.err, base::TrimSpace(r.output));
  }
  co_return base::Error();
}

asio::awaitable<base::Error> setClipboardWlCopy(base::Context ctx, std::string text, FetchWatch* watch,
                                                std::string bufferParent) {
  co_await wlClearBestEffort(ctx, false);
  co_await wlClearBestEffort(ctx, true);
  // The regular write's server keeps the text in a directory it creates during this run.
  if (watch != nullptr) watch->BeginNotingCreations(bufferParent);
  base::Error err = co_await wlCopy(ctx, text, false);
  if (watch != nullptr) {
    if (err) {
      watch->SetUnobservable("no clipboard write");
    } else {
      watch->ChooseServedFile(kWlCopyBufferPrefix, text);
    }
  }
  if (err) co_return err;
  base::Error primaryErr = co_await wlCopy(ctx, std::move(text), true);
  if (primaryErr) base::Logf("[clipboard] wl-copy -p (primary): %v", primaryErr);
  co_return base::Error();
}

}  // namespace clipboard
