// The library's entry: the blank check, the backend choice and the automatic choice.
#include "shared/clipboard/clipboard.h"

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/clipboard/internal.h"

namespace clipboard {

asio::awaitable<base::Error> SetContext(base::Context ctx, std::string text) {
  // Before the context check: a blank text is refused the same way whatever the context.
  if (base::TrimSpace(text).empty()) co_return base::Error::Make("empty text");
  if (ctx.IsDone()) co_return ctx.Err();

  std::string backend = base::SettingWord("FERRYPAD_CLIPBOARD_BACKEND");
  if (backend.empty()) backend = "auto";
  if (backend == "auto") co_return co_await setClipboardAuto(ctx, std::move(text));
  if (backend == "kde" || backend == "klipper") co_return co_await setClipboardKDE(ctx, std::move(text));
  if (backend == "x11" || backend == "xsel" || backend == "xclip") {
    co_return co_await setClipboardX11(ctx, std::move(text));
  }
  if (backend != "wlcopy" && backend != "wl-copy") {
    base::Logf("[clipboard] unknown FERRYPAD_CLIPBOARD_BACKEND=%q, using wl-copy",
               base::Getenv("FERRYPAD_CLIPBOARD_BACKEND"));
  }
  co_return co_await setClipboardWlCopy(ctx, std::move(text));
}

asio::awaitable<base::Error> setClipboardAuto(base::Context ctx, std::string text) {
  if (kdeLikely()) {
    base::Error err = co_await setClipboardKDE(ctx, text);
    if (!err) co_return base::Error();
    // Klipper may simply not run on this KDE desktop; the next backend decides.
  }
  const bool wayland = !base::Setting("WAYLAND_DISPLAY").empty();
  const bool x11 = !base::Setting("DISPLAY").empty();
  if (wayland || !x11) co_return co_await setClipboardWlCopy(ctx, std::move(text));
  co_return co_await setClipboardX11(ctx, std::move(text));
}

}  // namespace clipboard
