// The library's entry: the blank check, the backend choice and the automatic choice.
#include "shared/clipboard/clipboard.h"

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/strings.h"
#include "shared/clipboard/internal.h"

namespace clipboard {

namespace {
constexpr const char* kKlipperServes = "klipper serves the clipboard";
constexpr const char* kX11Serves = "x11 selection";
}  // namespace

asio::awaitable<base::Error> SetContext(base::Context ctx, std::string text) {
  FetchWatch unused;
  co_return co_await SetContext(std::move(ctx), std::move(text), unused);
}

asio::awaitable<base::Error> SetContext(base::Context ctx, std::string text, FetchWatch& watch) {
  watch.SetUnobservable("no clipboard write");
  // Before the context check: a blank text is refused the same way whatever the context.
  if (base::TrimSpace(text).empty()) co_return base::Error::Make("empty text");
  if (ctx.IsDone()) co_return ctx.Err();

  std::string backend = base::SettingWord("FERRYPAD_CLIPBOARD_BACKEND");
  if (backend.empty()) backend = "auto";
  if (backend == "auto") co_return co_await setClipboardAuto(ctx, std::move(text), &watch);
  if (backend == "kde" || backend == "klipper") {
    watch.SetUnobservable(kKlipperServes);
    co_return co_await setClipboardKDE(ctx, std::move(text));
  }
  if (backend == "x11" || backend == "xsel" || backend == "xclip") {
    watch.SetUnobservable(kX11Serves);
    co_return co_await setClipboardX11(ctx, std::move(text));
  }
  if (backend != "wlcopy" && backend != "wl-copy") {
    base::Logf("[clipboard] unknown FERRYPAD_CLIPBOARD_BACKEND=%q, using wl-copy",
               base::Getenv("FERRYPAD_CLIPBOARD_BACKEND"));
  }
  co_return co_await setClipboardWlCopy(ctx, std::move(text), &watch);
}

asio::awaitable<base::Error> setClipboardAuto(base::Context ctx, std::string text, FetchWatch* watch) {
  if (kdeLikely()) {
    base::Error err = co_await setClipboardKDE(ctx, text);
    if (!err) {
      if (watch != nullptr) watch->SetUnobservable(kKlipperServes);
      co_return base::Error();
    }
    // Klipper may simply not run on this KDE desktop; the next backend decides.
  }
  const bool wayland = !base::Setting("WAYLAND_DISPLAY").empty();
  const bool x11 = !base::Setting("DISPLAY").empty();
  if (wayland || !x11) co_return co_await setClipboardWlCopy(ctx, std::move(text), watch);
  if (watch != nullptr) watch->SetUnobservable(kX11Serves);
  co_return co_await setClipboardX11(ctx, std::move(text));
}

}  // namespace clipboard
