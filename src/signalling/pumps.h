// The two tasks between the WebSocket connection and the rest of the client.
// readerLoop turns each incoming message into a clientMessage for the session
// loop; writerLoop writes what the outbox holds and, once the outbox is
// closed and drained, ends the WebSocket with a normal closure. Neither looks
// at what the messages mean. With -debug both log every message ("<- ",
// "-> ") and their failure ("ReadJSON: ", "WriteJSON: "); otherwise nothing.
#pragma once

#include <chrono>

#include "base/chan.h"
#include "signalling/connection.h"
#include "signalling/message.h"
#include "base/writer.h"

namespace gd {

// Each data message's time to be written, counted from just before its write.
inline constexpr std::chrono::milliseconds kWriteDeadline{10000};
// The final close frame's time.
inline constexpr std::chrono::milliseconds kCloseDeadline{100};
// The close code of the final close frame: normal closure.
inline constexpr uint16_t kNormalClosure = 1000;

// Reads until a read (or the decoding of a message) fails, then closes
// incoming. Waits while incoming is full, so a slow consumer slows reading.
// When `ended` is given, the failure is stored there before incoming is
// closed, so whoever sees incoming end can read it and tell the user why.
void readerLoop(Connection& c, Chan<clientMessage>& incoming, Error* ended = nullptr);

// Writes outbox's messages in queue order until a write fails, or until the
// queue is closed and empty, then writes the close frame 1000; raises
// outbox.done on the way out either way. writeDeadline is there for tests;
// the program uses the default. When `ended` is given, a failed write is
// stored there before done is raised, so whoever sees done raised before
// closing the queue knows the connection is lost, and why.
void writerLoop(Connection& c, writer<clientMessage>& outbox,
                std::chrono::milliseconds writeDeadline = kWriteDeadline, Error* ended = nullptr);

}  // namespace gd
