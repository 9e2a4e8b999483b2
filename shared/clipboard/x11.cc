// The X11 writer: xsel or xclip for CLIPBOARD with a limit per attempt, then PRIMARY on
// request with the tool that succeeded.
#include <chrono>
#include <limits>
#include <optional>

#include "shared/base/env.h"
#include "shared/base/log.h"
#include "shared/base/process.h"
#include "shared/base/strings.h"
#include "shared/clipboard/internal.h"
#include "shared/clipboard/x11_conn.h"

namespace clipboard {
namespace {

constexpr base::Duration kDefaultAttemptLimit = std::chrono::seconds(5);
// xsel and xclip exit before the server they leave behind owns the selection: under two busy
// loops xsel's server took it about 100 ms after xsel had exited, and a paste pressed before
// that got the previous text. After the run the owner is asked every kOwnerPollEvery until it
// is a new one, at most kNewOwnerBound (logged when reached).
constexpr base::Duration kOwnerPollEvery = std::chrono::milliseconds(2);
constexpr base::Duration kNewOwnerBound = std::chrono::seconds(2);

// One connection to ask who owns a selection; nullptr when there is no X server to ask.
struct ownerAsker {
  std::unique_ptr<X11Conn> conn;
  std::uint32_t clipboard = 0;  // the CLIPBOARD atom; PRIMARY is 1
};

asio::awaitable<ownerAsker> openOwnerAsker(base::Context ctx) {
  ownerAsker a;
  base::Context attempt = ctx.WithTimeout(std::chrono::seconds(1));
  a.conn = co_await X11Conn::Open(attempt);
  std::optional<std::string> r;
  if (a.conn && co_await a.conn->Send(attempt, x11InternAtom("CLIPBOARD", false))) r = co_await a.conn->Next(attempt);
  attempt.Cancel();
  if (!r || (*r)[0] != 1) {
    a.conn.reset();
  } else {
    a.clipboard = x11Get32(*r, 8);
  }
  co_return a;
}

// The owner window of selection; 0 when None or unknown.
asio::awaitable<std::uint32_t> ownerOf(base::Context ctx, ownerAsker& a, std::uint32_t selection) {
  if (!a.conn) co_return 0;
  base::Context ask = ctx.WithTimeout(std::chrono::milliseconds(500));
  std::optional<std::string> r;
  if (co_await a.conn->Send(ask, x11GetSelectionOwner(selection))) r = co_await a.conn->Next(ask);
  ask.Cancel();
  co_return r && (*r)[0] == 1 ? x11Get32(*r, 8) : 0;
}

// Waits until selection has an owner other than before (the write took effect).
asio::awaitable<void> waitForNewOwner(base::Context ctx, ownerAsker& a, std::uint32_t selection, std::uint32_t before,
                                      const char* tool, const char* name) {
  if (!a.conn) co_return;
  const base::Clock::time_point until = base::Clock::now() + kNewOwnerBound;
  for (;;) {
    const std::uint32_t owner = co_await ownerOf(ctx, a, selection);
    if (owner != 0 && owner != before) co_return;
    if (ctx.IsDone()) co_return;
    if (base::Clock::now() >= until) {
      base::Logf("[clipboard] %s: no new owner of %s seen within %v", tool, name, base::FormatDuration(kNewOwnerBound));
      co_return;
    }
    base::Error stopped = co_await base::SleepFor(ctx, kOwnerPollEvery);
    if (stopped) co_return;
  }
}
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

  ownerAsker owners = co_await openOwnerAsker(ctx);
  const std::uint32_t clipboardBefore = co_await ownerOf(ctx, owners, owners.clipboard);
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
  co_await waitForNewOwner(ctx, owners, owners.clipboard, clipboardBefore, written.c_str(), "CLIPBOARD");
  const std::size_t textSize = text.size();

  if (primary || x11PrimarySelectionWanted()) {
    const std::uint32_t primaryBefore = co_await ownerOf(ctx, owners, 1);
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
    if (err) {
      base::Logf("[clipboard] PRIMARY: %v", err);
    } else {
      co_await waitForNewOwner(ctx, owners, 1, primaryBefore, written.c_str(), "PRIMARY");
    }
  }
  if (watch != nullptr) co_await watch->RecordX11Answers(ctx, textSize, primary);
  co_return base::Error();
}

}  // namespace clipboard
