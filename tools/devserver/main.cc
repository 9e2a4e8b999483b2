// ferrypad-devserver: a paste server on this machine for trying the agent.
//
//   ferrypad-devserver [--listen 127.0.0.1:8788] [--port-file FILE] [--code CODE]
//                      [--ack-timeout-ms 60000]
//
// Prints the server address and the enrolment code on standard output, then logs on
// standard error until an interrupt or terminate signal.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "shared/base/context.h"
#include "shared/base/env.h"
#include "shared/base/error.h"
#include "shared/base/log.h"
#include "shared/base/task.h"
#include "tools/devserver/devserver.h"

namespace {

constexpr const char* kUsage =
    "usage: ferrypad-devserver [--listen HOST:PORT] [--port-file FILE] [--code CODE]\n"
    "                          [--ack-timeout-ms MS]\n"
    "\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:8788; port 0 picks a free one)\n"
    "  --port-file FILE     write the port to FILE once listening\n"
    "  --code CODE          the enrolment code to accept (default: a random one)\n"
    "  --ack-timeout-ms MS  how long POST /paste waits for the terminal's ack (default 60000)\n"
    "\n"
    "Push a text:  curl --data-binary @file http://127.0.0.1:PORT/paste[?terminal_id=ID]\n";

// Waits for SIGINT or SIGTERM and then cancels ctx, the context that main hands to Serve. If ctx
// ends some other way first, the OnDone callback cancels the wait, so this coroutine does not
// linger.
asio::awaitable<void> stopOnSignal(base::Context ctx) {
  asio::signal_set signals(base::Io(), SIGINT, SIGTERM);
  // The callback holds a reference to signals, so sub is declared after it: locals are destroyed
  // in reverse order and sub goes first.
  auto sub = ctx.OnDone([&signals] { signals.cancel(); });
  // as_tuple turns a cancelled wait into an error code instead of an exception. The code is not
  // looked at, because both outcomes lead to the same Cancel.
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  ctx.Cancel();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  devserver::options opts;
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument and moves i past it, so the loop does not read it as an option.
    // Whatever follows is taken, even text that starts with dashes; with nothing left the program
    // exits with 2.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", name, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      opts.listen = value("--listen");
    } else if (arg == "--port-file") {
      portFile = value("--port-file");
    } else if (arg == "--code") {
      opts.code = value("--code");
      if (opts.code.empty()) {
        std::fprintf(stderr, "--code must not be empty\n");
        return 2;
      }
    } else if (arg == "--ack-timeout-ms") {
      // Text that does not parse, 0 and negative numbers all end here with status 2.
      auto ms = base::ParseInt64(value("--ack-timeout-ms"));
      if (!ms || *ms <= 0) {
        std::fprintf(stderr, "--ack-timeout-ms wants a positive number of milliseconds\n");
        return 2;
      }
      opts.ackTimeout = std::chrono::milliseconds(*ms);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  // Listening comes before the port file and the printed lines, because with port 0 the real port
  // is known only afterwards.
  auto [server, err] = devserver::pasteServer::Listen(opts);
  if (err) {
    base::Logln(err);
    return 1;
  }
  if (!portFile.empty()) {
    // Written whole under another name first, so that a script polling for the file never
    // reads half a number.
    std::string tmp = portFile + ".tmp";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename below.
    std::ofstream(tmp) << server->Port() << "\n";
    if (std::rename(tmp.c_str(), portFile.c_str()) != 0) {
      base::Logf("write %s: %s", portFile, base::OSErrorText(errno));
      return 1;
    }
  }
  std::printf("ferrypad-devserver listening on %s\n", server->BaseURL().c_str());
  std::printf("enrolment code: %s\n", server->Code().c_str());
  std::printf("push a text:    curl --data-binary @FILE %s/paste\n", server->BaseURL().c_str());
  // Standard output is buffered in full when it is a pipe or a file, and RunSync blocks next;
  // without the flush a reader would wait for the address.
  std::fflush(stdout);

  base::Context ctx = base::Context::Background().WithCancel();
  base::Spawn(stopOnSignal(ctx));
  base::RunSync(server->Serve(ctx));
  return 0;
}
