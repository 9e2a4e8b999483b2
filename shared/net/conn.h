// Conn: one WebSocket connection as a message-based client sees it. The agent's real one
// (shared/net/ws_conn.cc) wraps Beast; tests use an in-memory fake
// (shared/testsupport/fake_conn.h). Everything runs on the event loop's thread.
//
// Control frames are handled inside ReadMessage: a server ping is answered with a pong
// carrying the same data; a pong calls the pong handler; a close frame is echoed with its
// code and the read then fails. Close() may be called at any time, from any task, any
// number of times; it makes a pending read or write fail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace net {

enum class MessageType { text = 1, binary = 2 };

struct Message {
  MessageType type = MessageType::text;
  std::string data;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // The next complete data message, or the read error. Fails at the read deadline.
  virtual asio::awaitable<base::Result<Message>> ReadMessage() = 0;
  // Writes one complete message; fails at the write deadline (which then ends the
  // connection). A failed write leaves the connection broken for writing: later writes
  // fail at once with the same error.
  virtual asio::awaitable<base::Error> WriteMessage(MessageType type, std::string data) = 0;

  virtual void SetReadDeadline(base::Clock::time_point t) = 0;
  virtual void SetWriteDeadline(base::Clock::time_point t) = 0;
  // Called for every pong received, inside ReadMessage.
  virtual void SetPongHandler(std::function<void()> handler) = 0;
  virtual void Close() = 0;
};

}  // namespace net
