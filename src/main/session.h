// The session loop: greets the server, joins the group, dispatches every
// message the server sends until the job is done or the membership ends, and
// shuts down in a fixed order.
#pragma once

#include <string>
#include <vector>

#include "base/chan.h"
#include "json/group_status.h"
#include "signalling/message.h"
#include "base/writer.h"

namespace gd {

class Connection;

// What start-up hands over to the session.
struct SessionConfig {
  bool sendMode = false;
  std::vector<std::string> files;  // the send list, as given on the command line
  std::string username, password, to, token;
  bool persist = false;
  groupStatus status;  // its Name is the group joined
};

// Runs the session on an open connection whose two pumps already run
// (writerLoop on `outbox`, readerLoop on `incoming`), and returns the exit
// status once the shutdown is complete: 0 when the job is done or the user
// ended the run (SIGINT, SIGTERM); 1 when the connection ended or a message
// could not be read, the server refused the join, a transfer failed or was
// cut short, or the server removed us before the send batch was through. A
// failure before the server's handshake is fatal (status 1 at once).
// `readEnd`, when given, is where readerLoop leaves the failure that ended
// reading; the log line "Connection closed: ..." shows it.
//
// The shutdown ends every transfer, closes the outbox, waits for writerLoop
// to send its close frame, and then closes `c` itself: the caller need not
// close it again (a second close must be harmless). `outbox` and `incoming`
// must stay alive until the process ends, since transfer tasks still winding
// down may write to the outbox after the return; those writes get EOF.
int runSession(Connection& c, writer<clientMessage>& outbox, Chan<clientMessage>& incoming,
               const SessionConfig& cfg, const Error* readEnd = nullptr);

}  // namespace gd
