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
  // The regular write's server keeps the text in a directory it creates during this run, and
  // removes it when it ends. Where the compositor offers no data-control (GNOME), wl-copy sets
  // the selection from a surface of its own that must hold the keyboard focus; a window that
  // takes the focus at that moment (one just opening) makes mutter cancel the selection, and the
  // server ends at once while wl-copy has already said success: the clipboard is then empty. A
  // directory gone by the time wl-copy returns says so; the write is made again.
  base::Error err;
  for (int attempt = 1;; ++attempt) {
    if (watch != nullptr) watch->BeginNotingCreations(bufferParent);
    err = co_await wlCopy(ctx, text, false);
    if (watch == nullptr) break;
    if (err) {
      watch->SetUnobservable("no clipboard write");
      break;
    }
    watch->ChooseServedFile(kWlCopyBufferPrefix, text);
    if (!watch->ServerGone()) break;
    if (attempt == kWlCopyAttempts) {
      base::Logf("[clipboard] wl-copy: its server ended at once %d times (the selection refused or taken over); "
                 "the text may not be on the clipboard",
                 attempt);
      break;
    }
    base::Logf("[clipboard] wl-copy: its server ended at once (the selection refused or taken over); writing again");
  }
  if (err) co_return err;
  base::Error primaryErr = co_await wlCopy(ctx, std::move(text), true);
  if (primaryErr) base::Logf("[clipboard] wl-copy -p (primary): %v", primaryErr);
  co_return base::Error();
}

}  // namespace clipboard
