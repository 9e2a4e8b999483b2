// Makes sure the X server knows the UTF8_STRING atom before xsel serves a text.
//
// xsel looks the atom up without creating it. Every desktop's toolkits create it at once, but
// on a bare X server (a plain window manager with xterm, Xvfb) nobody may have yet: xsel then
// offers the text as STRING only, and xterm reads those UTF-8 bytes as Latin-1. One
// InternAtom request fixes that.
#include <chrono>

#include "shared/clipboard/internal.h"
#include "shared/clipboard/x11_conn.h"

namespace clipboard {

asio::awaitable<void> ensureUtf8StringAtom(base::Context ctx) {
  base::Context attempt = ctx.WithTimeout(std::chrono::seconds(1));
  std::unique_ptr<X11Conn> conn = co_await X11Conn::Open(attempt);
  if (conn && co_await conn->Send(attempt, x11InternAtom("UTF8_STRING", false))) co_await conn->Next(attempt);
  attempt.Cancel();
}

}  // namespace clipboard
