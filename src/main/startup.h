// Start-up: from the command line to an open signalling connection with both
// pumps running, then the session loop. Every failure before the session
// loop is fatal (a log line, then exit status 1 at once, no clean-up).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "discovery/http.h"
#include "main/session.h"
#include "signalling/pumps.h"

namespace gd {

// The group argument with its query taken apart.
struct GroupTarget {
  // The group URL serialised again with an empty query; every other part
  // (scheme, user information, host and port, path, fragment) as given.
  std::string groupUrl;
  // The first value of the "token" query parameter, form-decoded; empty
  // when there is none.
  std::string token;
  // Where to dial when the status document names no endpoint: the group
  // URL's scheme (http mapped to ws, https to wss; ws and wss kept), its host
  // with its port, and the path "/ws", nothing else.
  std::string fallbackEndpoint;
};

// Parses the first positional argument. The error is the URL parser's.
Result<GroupTarget> parseGroupArgument(const std::string& arg);

// The time limits of a run. The program runs with the defaults; tests give
// shorter ones to see each limit end what it should without waiting for it.
struct Timeouts {
  HttpLimits http;
  std::chrono::milliseconds greeting = kGreetingTimeout;  // main/session.h
  std::chrono::milliseconds write = kWriteDeadline;       // signalling/pumps.h
  TransferSettings transfer;                              // transfer/context.h
};

// The whole program: argv[0] is the program's path as invoked. Returns the
// exit status: 0 after "-h" or an orderly end of the session, 1 after the
// usage text or a failed run, 2 after a malformed option. Fatal start-up
// failures do not return.
int runProgram(const std::vector<std::string>& argv, const Timeouts& timeouts = {});

// Ends the process with `status`, without running static destructors or
// exit handlers. By the time the session loop has returned, the pumps and
// any transfer still winding down may be blocked in threads we cannot join
// (a read on a dead socket, a peer connection's teardown), and they still
// touch process-wide state (the transfer registry, the logger, the heap
// objects of the connection). Destroying that state under them would be
// undefined, and waiting for them could hang the exit, so the process ends
// here, after flushing the C streams. Log lines are written unbuffered and
// received files are completed by their own tasks, so nothing is lost.
[[noreturn]] void exitProcess(int status);

}  // namespace gd
