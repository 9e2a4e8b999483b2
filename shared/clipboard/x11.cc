// The X11 writer: xsel or xclip for CLIPBOARD with a limit per attempt, then PRIMARY on
// request with the tool that succeeded.
#include <chrono>
#include <limits>

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/process.h"
#include "shared/base/strings.h"
#include "shared/clipboard/internal.h"

namespace clipboard {
namespace {

constexpr base::Duration kDefaultAttemptLimit = std::chrono::seconds(5);
constexpr base::Duration kPrimaryLimit = std::chrono::seconds(2);

}  // namespace

base::Duration x11ClipboardWriteTimeout() {
  // Zero means the default here: an attempt needs some time.
  const std::optional<base::Duration> limit = base::MillisecondSetting("FERRYPAD_X11_CLIP_TIMEOUT_MS", base::kLongestDuration);
  if (!limit || *limit == base::Duration::zero()) return kDefaultAttemptLimit;
  return *limit;
}

std::vector<std::string> x11ClipTryOrder(bool haveXclip, bool haveXsel) {
  if (!haveXsel) return {"xclip"};
  if (!haveXclip) return {"xsel"};
  const std::string first = base::SettingWord("FERRYPAD_X11_CLIP_FIRST");
  if (first == "xclip") return {"xclip", "xsel"};
  if (!first.empty() && first != "xsel") {
    base::Logf("[clipboard] 忽略无效的 FERRYPAD_X11_CLIP_FIRST=%q，改用 xsel→xclip", base::Getenv("FERRYPAD_X11_CLIP_FIRST"));
  }
  return {"xsel", "xclip"};
}

bool x11PrimarySelectionWanted() {
  const std::string v = base::SettingWord("FERRYPAD_X11_PRIMARY");
  return v == "1" || v == "true" || v == "yes";
}

asio::awaitable<base::Error> xclipWrite(base::Context ctx, std::string selection, std::string text) {
  base::Command cmd{"xclip", {"-selection", selection}, std::move(text), {}};
  base::RunResult r = co_await base::Run(ctx, std::move(cmd));
  if (r.err) co_return base::Errorf("xclip -selection %s: %w: %s", selection, r.err, base::TrimSpace(r.output));
  co_return base::Error();
}

asio::awaitable<base::Error> xselWrite(base::Context ctx, std::string path, std::string selectionFlag,
                                       std::string text) {
  base::Command cmd{std::move(path), {selectionFlag, "--input"}, std::move(text), {}};
  base::RunResult r = co_await base::Run(ctx, std::move(cmd));
  if (r.err) co_return base::Errorf("xsel %s: %w: %s", selectionFlag, r.err, base::TrimSpace(r.output));
  co_return base::Error();
}

asio::awaitable<base::Error> setClipboardX11(base::Context ctx, std::string text, FetchWatch* watch, bool primary) {
  const base::Duration limit = x11ClipboardWriteTimeout();
  const bool haveXclip = !base::LookPath("xclip").empty();
  const std::string xselPath = base::LookPath("xsel");
  if (!haveXclip && xselPath.empty()) {
    co_return base::Error::Make("x11 clipboard: 未找到 xclip 或 xsel，请安装其一（如 sudo dnf install xclip xsel）");
  }

  std::string written;  // the tool that wrote CLIPBOARD
  base::Error last;
  for (const std::string& tool : x11ClipTryOrder(haveXclip, !xselPath.empty())) {
    base::Error err;
    {
      // Ends with the caller's context or at the limit, whichever comes first; released
      // (its timer too) as soon as the run has returned.
      base::Context attempt = ctx.WithTimeout(limit);
      if (tool == "xsel") {
        co_await ensureUtf8StringAtom(attempt);
        std::string flag = "--clipboard";
        err = co_await xselWrite(attempt, xselPath, std::move(flag), text);
      } else {
        std::string selection = "clipboard";
        err = co_await xclipWrite(attempt, std::move(selection), text);
      }
      attempt.Cancel();
    }
    if (!err) {
      written = tool;
      break;
    }
    base::Logf("[clipboard] %s 写 CLIPBOARD 失败（限 %v）: %v", tool, limit, err);
    last = err;
  }
  if (written.empty()) co_return base::Errorf("x11 clipboard 写入 CLIPBOARD 失败: %w", last);
  const std::size_t textSize = text.size();

  if (primary || x11PrimarySelectionWanted()) {
    base::Context primaryCtx = ctx.WithTimeout(kPrimaryLimit);
    base::Error err;
    if (written == "xsel") {
      std::string flag = "--primary";
      err = co_await xselWrite(primaryCtx, xselPath, std::move(flag), std::move(text));
    } else {
      std::string selection = "primary";
      err = co_await xclipWrite(primaryCtx, std::move(selection), std::move(text));
    }
    primaryCtx.Cancel();
    if (err) base::Logf("[clipboard] PRIMARY: %v", err);
  }
  if (watch != nullptr) co_await watch->RecordX11Answers(ctx, textSize, primary);
  co_return base::Error();
}

}  // namespace clipboard
