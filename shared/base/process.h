// The one way this program starts another program.
//
// Run starts cmd.program without a shell (a name without '/' is looked up on PATH when the
// run starts), with the inherited environment plus cmd.extraEnv appended last, only
// descriptors 0, 1 and 2 (stdin from cmd.input then closed; stdout and stderr on one pipe, in
// arrival order), and waits for it on the event loop. The run is over when the started
// process exits: what is already in the output pipe is then taken with a short drain and the
// pipe is closed, because xclip and wl-copy leave a background server holding it.
//
// Failures (Error kinds): ctx already ended -> ctx.Err(), nothing started; program not found
// -> notFound ("exec: \"name\": executable file not found in $PATH"); cannot start ->
// startFailed (the OS text); non-zero exit -> exited ("exit status N"); ctx ends during the
// run -> SIGKILL to the started process only (never its process group) and killed
// ("signal: killed"). output is filled in every case.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace base {

struct Command {
  std::string program;                // a path, or a bare name looked up on PATH
  std::vector<std::string> args;      // without the program name
  std::string input;                  // written to stdin, which is then closed
  std::vector<std::string> extraEnv;  // "NAME=value", appended after the inherited variables
};

struct RunResult {
  std::string output;  // stdout and stderr together, in arrival order
  Error err;
};

asio::awaitable<RunResult> Run(const Context& ctx, Command cmd);

// The full path of an executable file called name on PATH, or "" when there is none.
// A name containing '/' is checked as it is.
std::string LookPath(std::string_view name);

}  // namespace base
