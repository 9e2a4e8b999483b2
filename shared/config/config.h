// The agent's identity and server address, persisted in agent.json. Everything here runs
// during startup on the main thread, before any task starts; afterwards the record is only
// read. Failures are returned with the system's own text (e.g. "open <path>: permission
// denied").
#pragma once

#include <string>

#include "shared/base/error.h"

namespace config {

struct agentConfig {
  std::string ServerURL;
  std::string TerminalID;
  std::string Secret;
  bool Registered = false;
};

// $HOME/.config/ferrypad, or the relative .config/ferrypad without a home directory.
std::string configDir();
// configDir() joined with agent.json.
std::string ConfigPath();
// Loads path, or creates and saves a fresh identity when it does not exist (logging the
// enrolment hint). A stored empty address is replaced in memory by defaultServerURL without
// its trailing '/'. Any other read failure and any content that does not decode is an error;
// nothing is created then. Refused with an error that names the path and the fix ("refusing
// to use <path>: ..."): a file that is not a regular file (a FIFO, a device), and a file or a
// directory below the home (the working directory without one) that belongs to another
// user than this one or root, or that group or others may write to.
base::Result<agentConfig> loadOrInitConfig(const std::string& path, const std::string& defaultServerURL);
// Decodes the file's content as stored (no default address applied).
base::Result<agentConfig> DecodeConfig(std::string_view content);
// Replaces the file's content atomically: a temporary file beside the target is written,
// flushed to disk and renamed over it, and the directory is flushed, so a crash or a full
// disk leaves either the old or the new content. An existing file keeps its permission bits
// (and, where allowed, its owner); a new file gets 0600 less the umask. When path is a
// symbolic link, the file it points to is replaced and the link stays. Does not create the
// directory.
base::Error saveConfig(const std::string& path, const agentConfig& cfg);
// The exact bytes saveConfig writes.
std::string EncodeConfig(const agentConfig& cfg);
// Replaces the legacy local default address by the production address (unless
// FERRYPAD_SERVER is set); true when it did.
bool migrateLegacyServerURL(agentConfig& cfg);
// True when newURL names another server than oldURL (scheme or host:port differ).
bool serverHostChanged(const std::string& oldURL, const std::string& newURL);

}  // namespace config
