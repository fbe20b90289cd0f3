#include "main/startup.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/log.h"
#include "discovery/http.h"
#include "discovery/status.h"
#include "discovery/token.h"
#include "base/url.h"
#include "main/options.h"
#include "main/session.h"
#include "rtc/rtc.h"
#include "signalling/connection.h"
#include "signalling/message.h"
#include "signalling/pumps.h"
#include "base/writer.h"
#include "transfer/progress.h"

namespace gd {
namespace {

constexpr size_t kOutboxCapacity = 8;
constexpr size_t kIncomingCapacity = 1;

// The connection and its two queues. Allocated once and never freed: the
// pumps run detached and, like transfers still winding down, may use them
// until the process ends (see exitProcess).
struct Link {
  std::unique_ptr<Connection> conn;
  writer<clientMessage> outbox{kOutboxCapacity};
  Chan<clientMessage> incoming{kIncomingCapacity};
  Error readEnd;   // written by the reader loop before it closes incoming
  Error writeEnd;  // written by the writer loop before it raises outbox.done
};

}  // namespace

Result<GroupTarget> parseGroupArgument(const std::string& arg) {
  Result<Url> parsed = Url::parse(arg);
  if (!parsed.ok()) return parsed.error();
  Url url = parsed.take();
  GroupTarget t;
  t.token = url.queryValue("token");
  url.clearQuery();
  t.groupUrl = url.string();

  // The WebSocket client dials only ws and wss, so the HTTP schemes are
  // mapped to their WebSocket counterparts; any other scheme is kept and
  // fails at the dial.
  Url ws;
  ws.scheme = url.scheme == "http" ? "ws" : url.scheme == "https" ? "wss" : url.scheme;
  ws.host = url.host;
  ws.path = "/ws";
  t.fallbackEndpoint = ws.string();
  return t;
}

namespace {

// Every running transfer holds a few descriptors (its sockets, a file): the
// soft limit goes up to the hard one, so that the bounds of transfer/limits.h
// and not a default of 1024 decide. A failure leaves the limit as it was.
void raiseFileLimit() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur >= nofile.rlim_max) return;
  nofile.rlim_cur = nofile.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0)
    log::printf("setrlimit: %v", std::string(std::strerror(errno)));
}

// glibc gives each thread that allocates an arena of its own while there are
// fewer than eight per core, and memory freed into an arena stays there for
// the threads that use it next: each transfer's threads (its run, its pump,
// its peer connection's event thread) raise the high-water mark of arenas
// of their own, and with many transfers at once those marks add up to more
// than the transfers ever hold at one time. A few arenas keep the threads
// from queueing on one lock and let freed memory serve the next transfer.
// A count the user set in the environment stands. An allocator that is not
// glibc's (a sanitizer's, a preloaded one) refuses the setting: it has arenas
// of its own or none, and the run goes on unchanged, so nothing is logged.
constexpr int kMallocArenas = 4;

void limitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  ::mallopt(M_ARENA_MAX, kMallocArenas);
}

// While the status and the token are asked for, nothing has been sent to
// the session and no transfer exists, so an interrupt or termination ends
// the run as it would later with nothing cut short: status 0, no log line.
// Ending at once, from the handler, is what makes it prompt: a request can
// be in the middle of a wait of many seconds.
extern "C" void endDuringDiscovery(int) { ::_exit(0); }

void setDiscoverySignals(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Process-wide settings, fixed before any request is made and any other
// task exists; read-only afterwards.
void setUpProcess(const Options& opt, const Timeouts& timeouts) {
  log::setDebug(opt.debug);
  // With -debug the data channel's own account of the path joins the log.
  if (opt.debug) rtc::setDiagnosticLog([](const std::string& line) { log::line(line); });
  raiseFileLimit();
  limitMallocArenas();
  Progress::enableDisplay();
  HttpOptions http;
  http.insecure = opt.insecure;
  setHttpOptions(http);
  setHttpLimits(timeouts.http);
  // A peer that goes away must show as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

// What the group's server says before we connect: its status, the token to
// join with (empty when the password is to serve), and the WebSocket
// endpoint. A failure ends the run.
struct Discovered {
  groupStatus status;
  std::string token;
  std::string endpoint;
};

Discovered discover(const Options& opt) {
  Result<GroupTarget> target = parseGroupArgument(opt.positional[0]);
  if (!target.ok()) log::fatalf("Parse group: %v", target.error());
  const std::string& groupUrl = target.value().groupUrl;

  setDiscoverySignals(endDuringDiscovery);
  Result<groupStatus> status = getGroupStatus(groupUrl);
  if (!status.ok()) log::fatalf("Get group status: %v", status.error());

  // A token in the URL stands; otherwise the authorisation server, if the
  // group has one, may give one. An empty answer leaves the join to carry
  // the password.
  std::string token = target.value().token;
  if (token.empty() && !status.value().AuthServer.empty()) {
    Result<std::string> t = getToken(status.value().AuthServer, groupUrl, opt.username, opt.password);
    if (!t.ok()) log::fatalf("Get token: %v", t.error());
    token = t.take();
  }
  // Until the session subscribes to them, the signals have their default
  // effect again.
  setDiscoverySignals(SIG_DFL);

  std::string endpoint = status.value().Endpoint;
  if (endpoint.empty()) {
    log::print("Warning: endpoint not found, perhaps the server is very old?");
    endpoint = target.value().fallbackEndpoint;
  }
  return {status.take(), std::move(token), std::move(endpoint)};
}

}  // namespace

int runProgram(const std::vector<std::string>& argv, const Timeouts& timeouts) {
  const std::string argv0 = argv.empty() ? std::string() : argv[0];
  ParseOutcome parsed =
      parseOptions(std::vector<std::string>(argv.empty() ? argv.end() : argv.begin() + 1, argv.end()));
  switch (parsed.kind) {
    case ParseOutcome::Help:
      log::raw(usageText(argv0));
      return 0;
    case ParseOutcome::Malformed:
      log::raw(parsed.line + "\n" + usageText(argv0));
      return 2;
    case ParseOutcome::Ok:
      break;
  }
  const Options& opt = parsed.options;
  if (opt.positional.empty()) {
    log::raw(usageText(argv0));
    return 1;
  }

  // One positional argument receives; more send the files that follow.
  const bool sendMode = opt.positional.size() >= 2;
  if (!sendMode && !opt.to.empty()) log::fatalf("No files to send");
  if (sendMode && opt.to.empty()) log::fatalf("Need destination username for sending");

  setUpProcess(opt, timeouts);
  DialOptions dial;
  dial.insecure = opt.insecure;
  Discovered found = discover(opt);

  Result<std::unique_ptr<Connection>> conn = Connection::dial(found.endpoint, dial);
  if (!conn.ok()) log::fatalf("Connect to server: %v", conn.error());
  // Closed below once the session returns; fatal ends leave it to the
  // operating system.
  Link* link = new Link;
  link->conn = conn.take();

  // The pumps are detached: neither can be made to return on demand (a
  // read on a socket the server keeps open), and the process ends through
  // exitProcess without waiting for them.
  std::thread([link, write = timeouts.write] { writerLoop(*link->conn, link->outbox, write, &link->writeEnd); })
      .detach();
  std::thread([link] { readerLoop(*link->conn, link->incoming, &link->readEnd); }).detach();

  SessionConfig cfg;
  cfg.sendMode = sendMode;
  cfg.files.assign(opt.positional.begin() + 1, opt.positional.end());
  cfg.username = opt.username;
  cfg.password = opt.password;
  cfg.to = opt.to;
  cfg.token = std::move(found.token);
  cfg.persist = opt.persist;
  cfg.outputDir = opt.outputDir;
  cfg.status = std::move(found.status);
  cfg.greetingTimeout = timeouts.greeting;
  cfg.transfer = timeouts.transfer;
  int code = runSession(*link->conn, link->outbox, link->incoming, cfg, &link->readEnd, &link->writeEnd);
  // The session's shutdown has closed the connection as its last step;
  // closing is idempotent, and start-up owns the connection, so it makes
  // sure here.
  link->conn->close();
  return code;
}

void exitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace gd
