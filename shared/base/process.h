// The one way this program starts another program.
//
// Run starts cmd.program without a shell (a name without '/' is looked up on PATH when the
// run starts; relative PATH entries are skipped), with the inherited environment plus
// cmd.extraEnv appended last (an extra entry replaces an inherited one of the same name),
// and only descriptors 0, 1 and 2: stdin is fed from cmd.input asynchronously and then
// closed, stdout and stderr share one pipe (arrival order). The child starts with the
// default SIGPIPE action and an empty signal mask, in this process's process group.
//
// The run is over when the started process exits: what is already in the output pipe is
// then taken (non-blocking reads until the pipe is empty) and the pipe is closed without
// waiting for end of file, because xclip and wl-copy leave a background server holding it.
// The first Run ignores SIGPIPE for the whole process: a tool that exits without reading its
// input is an ordinary run. Every child is reaped.
//
// Failures (Error kinds): ctx already ended -> ctx.Err(), nothing started; program not found
// -> notFound ("exec: \"name\": executable file not found in $PATH"); cannot start ->
// startFailed ("fork/exec PATH: <OS text>"); non-zero exit -> exited ("exit status N");
// ctx ends during the run -> SIGKILL to the started process only (never its process group)
// and killed ("signal: killed", with ctx.Err() as its cause); ended by another signal ->
// killed ("signal: terminated" etc., as Go names them). If the awaiting coroutine itself is
// cancelled, the process is killed and reaped in the background. output is filled in every
// case; of a longer output only the first and the last 32 KiB are kept (also while the tool
// runs), joined by a line "[... N bytes of output left out ...]". Runs on the thread of Io();
// must be awaited there.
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

asio::awaitable<RunResult> Run(Context ctx, Command cmd);

// The full path of an executable file called name on PATH, or "" when there is none.
// A name containing '/' is checked as it is.
std::string LookPath(std::string_view name);

}  // namespace base
