// The agent speaks to its server through net::Conn (shared/net/conn.h); these are its names
// for it inside the program.
#pragma once

#include "shared/net/conn.h"

namespace agent {
using net::Conn;
using net::Message;
using net::MessageType;
}  // namespace agent
