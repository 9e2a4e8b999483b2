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

// Not a coroutine: g++ 12 destroys a temporary of a class with a destructor (the options
// hold a string) twice when it is an argument in a co_await expression.
asio::awaitable<base::Error> SetContext(base::Context ctx, std::string text, FetchWatch& watch) {
  return SetContext(std::move(ctx), std::move(text), watch, WriteOptions{});
}

asio::awaitable<base::Error> SetContext(base::Context ctx, std::string text, FetchWatch& watch,
                                        WriteOptions options) {
  watch.SetUnobservable("no clipboard write");
  // Before the context check: a blank text is refused the same way whatever the context.
  if (base::TrimSpace(text).empty()) co_return base::Error::Make("empty text");
  if (ctx.IsDone()) co_return ctx.Err();

  const WriterPlan plan = writersFromEnv();
  if (plan.unknown) {
    base::Logf("[clipboard] unknown FERRYPAD_CLIPBOARD_BACKEND=%q, using wl-copy",
               base::Getenv("FERRYPAD_CLIPBOARD_BACKEND"));
  }
  base::Error err;
  for (std::size_t i = 0; i < plan.writers.size(); ++i) {
    // Only the last writer gets the text moved; an earlier one may fail and pass it on.
    std::string mine = i + 1 == plan.writers.size() ? std::move(text) : text;
    switch (plan.writers[i]) {
      case Writer::klipper:
        watch.SetUnobservable(kKlipperServes);
        err = co_await setClipboardKDE(ctx, std::move(mine));
        break;
      case Writer::x11:
        watch.SetUnobservable(kX11Serves);
        err = co_await setClipboardX11(ctx, std::move(mine), &watch, options.primary);
        break;
      case Writer::wlcopy:
        err = co_await setClipboardWlCopy(ctx, std::move(mine), &watch, options.wlCopyBufferParent);
        break;
    }
    // Klipper may simply not run on this KDE desktop; the next writer decides.
    if (!err) co_return err;
  }
  co_return err;
}

WriterPlan chooseWriters(std::string_view setting, bool kde, bool wayland, bool x11) {
  WriterPlan plan;
  if (setting.empty() || setting == "auto") {
    plan.automatic = true;
    if (kde) plan.writers.push_back(Writer::klipper);
    plan.writers.push_back(wayland || !x11 ? Writer::wlcopy : Writer::x11);
  } else if (setting == "kde" || setting == "klipper") {
    plan.writers = {Writer::klipper};
  } else if (setting == "x11" || setting == "xsel" || setting == "xclip") {
    plan.writers = {Writer::x11};
  } else {
    plan.writers = {Writer::wlcopy};
    plan.unknown = setting != "wlcopy" && setting != "wl-copy";
  }
  return plan;
}

WriterPlan writersFromEnv() {
  const std::string setting = base::SettingWord("FERRYPAD_CLIPBOARD_BACKEND");
  const bool automatic = setting.empty() || setting == "auto";
  // kdeLikely looks tools up on PATH: only the automatic choice needs it.
  return chooseWriters(setting, automatic && kdeLikely(), !base::Setting("WAYLAND_DISPLAY").empty(),
                       !base::Setting("DISPLAY").empty());
}

}  // namespace clipboard
