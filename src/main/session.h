// The session loop: greets the server, joins the group, dispatches every
// message the server sends until the job is done or the membership ends, and
// shuts down in a fixed order.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/chan.h"
#include "json/group_status.h"
#include "signalling/message.h"
#include "base/writer.h"
#include "transfer/context.h"

namespace gd {

class Connection;

// The server's handshake must come this long after ours, and some "joined"
// this long after the join: a server that is up answers both within a round
// trip, and one that has accepted the connection and then says nothing would
// otherwise hold the user in a session that never starts. (Waiting in the
// group, for the -to member or for invitations, has no limit.)
inline constexpr std::chrono::seconds kGreetingTimeout{30};

// What start-up hands over to the session.
struct SessionConfig {
  bool sendMode = false;
  std::vector<std::string> files;  // the send list, as given on the command line
  std::string username, password, to, token;
  bool persist = false;
  std::string outputDir = ".";  // where received files are created (-o)
  groupStatus status;  // its Name is the group joined
  std::chrono::milliseconds greetingTimeout = kGreetingTimeout;
  TransferSettings transfer;
};

// Runs the session on an open connection whose two pumps already run
// (writerLoop on `outbox`, readerLoop on `incoming`), and returns the exit
// status once the shutdown is complete: 0 when the job is done or the user
// ended the run (SIGINT, SIGTERM); 1 when the connection ended or a message
// could not be read, the server refused the join, a transfer failed or was
// cut short, or the server removed us before the send batch was through. A
// failure before the server's handshake is fatal (status 1 at once).
// `readEnd`, when given, is where readerLoop leaves the failure that ended
// reading, and `writeEnd` where writerLoop leaves a failed write; the log
// line "Connection closed: ..." shows it. A failed write ends the session as
// a lost connection does: nothing could be sent to the server any more.
// Without the server's handshake within the greeting limit the run is fatal
// (status 1); without a "joined" within it after the join, it shuts down
// with status 1.
//
// The shutdown ends every transfer, closes the outbox, waits for writerLoop
// to send its close frame, and then closes `c` itself: the caller need not
// close it again (a second close must be harmless). `outbox` and `incoming`
// must stay alive until the process ends, since transfer tasks still winding
// down may write to the outbox after the return; those writes get EOF.
int runSession(Connection& c, writer<clientMessage>& outbox, Chan<clientMessage>& incoming,
               const SessionConfig& cfg, const Error* readEnd = nullptr, const Error* writeEnd = nullptr);

}  // namespace gd
