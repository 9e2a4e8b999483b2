// KDE's clipboard service, Klipper, over D-Bus with a qdbus tool.
#include <string_view>

#include "shared/base/env.h"
#include "shared/base/process.h"
#include "shared/base/strings.h"
#include "shared/clipboard/internal.h"

namespace clipboard {

std::string findQdbus() {
  for (std::string_view name : {"qdbus-qt6", "qdbus6", "qdbus"}) {
    std::string path = base::LookPath(name);
    if (!path.empty()) return path;
  }
  return {};
}

bool kdeLikely() {
  // The variables first: looking qdbus up costs a file check per PATH entry and name, on
  // every write of a desktop that is not KDE.
  const bool kde = base::Contains(base::ToLower(base::Getenv("XDG_CURRENT_DESKTOP")), "kde") ||
                   base::Getenv("KDE_FULL_SESSION") == "true";
  return kde && !findQdbus().empty();
}

asio::awaitable<base::Error> setClipboardKDE(base::Context ctx, std::string text) {
  std::string qdbus = findQdbus();
  if (qdbus.empty()) co_return base::Error::Make("qdbus not in PATH");
  // One argument of the command line: 128 KiB and more fail to start (E2BIG), which the
  // automatic choice turns into a fallback to the next backend.
  base::Command cmd{std::move(qdbus),
                    {"org.kde.klipper", "/klipper", "org.kde.klipper.klipper.setClipboardContents", std::move(text)},
                    {},
                    {}};
  base::RunResult r = co_await base::Run(ctx, std::move(cmd));
  if (r.err) co_return base::Errorf("klipper setClipboardContents: %w: %s", r.err, base::TrimSpace(r.output));
  co_return base::Error();
}

}  // namespace clipboard
