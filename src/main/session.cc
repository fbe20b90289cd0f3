#include "main/session.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "signalling/connection.h"
#include "transfer/download_queue.h"
#include "transfer/limits.h"
#include "transfer/peer.h"
#include "transfer/protocol.h"
#include "transfer/receiver.h"
#include "transfer/registry.h"
#include "transfer/sender.h"

namespace gd {

namespace {

// Signals reach the session loop through a pipe: the handler only writes the
// signal number into it, and a thread of ours moves it into a queue that
// select() can wait on. The queue holds one signal; more add nothing.
int signalPipe[2] = {-1, -1};

Chan<int>& signalQueue() {
  // Never destroyed: the pipe thread may outlive the session.
  static Chan<int>* queue = new Chan<int>(1);
  return *queue;
}

extern "C" void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = ::write(signalPipe[1], &b, 1);  // non-blocking: a full pipe loses nothing we need
  (void)n;
  errno = saved;
}

void pumpSignals() {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(signalPipe[0], &b, 1);
    if (n == 1) {
      (void)signalQueue().trySend(b);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void subscribeSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
    log::printf("Signal subscription: %v", std::string(std::strerror(errno)));
    return;  // the signals keep their default effect
  }
  ::fcntl(signalPipe[1], F_SETFL, ::fcntl(signalPipe[1], F_GETFL) | O_NONBLOCK);
  std::thread(pumpSignals).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Once the loop has been left a further signal ends the process at once,
// should the shutdown itself hang.
void unsubscribeSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// A value from the server as the log shows it.
std::string shown(const std::optional<nlohmann::json>& v) { return text::printable(log::text(v)); }

clientMessage handshakeMessage() {
  clientMessage m;
  m.Type = "handshake";
  m.Version = {"2", "1"};
  m.Id = myId();
  return m;
}

clientMessage joinMessage(const SessionConfig& cfg) {
  clientMessage m;
  m.Type = "join";
  m.Kind = "join";
  m.Group = cfg.status.Name;
  m.Username = cfg.username;
  if (!cfg.token.empty()) {
    m.Token = cfg.token;
  } else if (!cfg.password.empty()) {
    m.Password = cfg.password;
  }
  return m;
}

// The exit status after an orderly shutdown.
// The send batch and receive tasks still running; each counts itself off
// after its last log line.
std::atomic<int> runningJobs{0};

void waitForJobsToEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (runningJobs.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Set by the send batch once every file's transfer has ended, successful
// or not (the failures are counted by transferFailed()).
std::atomic<bool> batchEnded{false};

// How the session loop was left.
enum class LoopEnd {
  Finished,        // the job is done
  Signal,          // the user asked
  ConnectionLost,  // the connection ended, or a message could not be read
  JoinRefused,     // "joined" of kind "fail"
  Removed,         // "joined" of kind "leave"
};

// Only the job done, or an end that the user asked for, is a success, and
// neither when a transfer failed or was cut short. The server ending the
// membership is one too, unless it leaves files of the send batch
// undelivered (the batch may not even have begun).
int exitStatus(LoopEnd end, bool sendMode) {
  if (end == LoopEnd::ConnectionLost || end == LoopEnd::JoinRefused || transferFailed()) return 1;
  if (end == LoopEnd::Removed && sendMode && !batchEnded.load()) return 1;
  return 0;
}

// The line that says why the connection is gone.
std::string connectionClosedLine(const Error* why) {
  if (!why || !*why) return "Connection closed";
  return "Connection closed: " + text::printable(why->text());
}

// "30 s", or "1500 ms" for a limit that is no whole number of seconds.
std::string shownLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// The state of one session loop. Job tasks get copies of what they need and
// the shared `finished`; none of them touches this object.
class sessionLoop {
 public:
  sessionLoop(writer<clientMessage>& outbox, Chan<clientMessage>& incoming,
              const SessionConfig& cfg, const Error* readEnd, const Error* writeEnd)
      : outbox_(outbox),
        incoming_(incoming),
        cfg_(cfg),
        readEnd_(readEnd),
        writeEnd_(writeEnd),
        joinDeadline_(std::chrono::steady_clock::now() + cfg.greetingTimeout),
        finished_(std::make_shared<Signal>()) {
    if (!cfg.sendMode) downloads_ = makeDownloadQueue();
  }

  // Ends every transfer with `peer` (all for ""), waiting invitations too.
  void abortAll(const std::string& peer) {
    if (downloads_) downloads_->drop(peer);
    abortTransfers(peer);
  }

  // Runs until the loop is left, and says how.
  LoopEnd run() {
    Chan<int>& signals = signalQueue();
    for (;;) {
      std::initializer_list<Selectable*> events = {finished_.get(), &signals, &incoming_, &outbox_.done};
      std::optional<size_t> next = joined_ ? select(events) : selectUntil(events, joinDeadline_);
      if (!next) {
        log::printf("Timed out waiting for the server to confirm the join (%v)", shownLimit(cfg_.greetingTimeout));
        return LoopEnd::ConnectionLost;
      }
      const size_t which = *next;
      if (which == 0) return LoopEnd::Finished;
      if (which == 3) {
        // Only a failed write ends the writer before the shutdown.
        log::line(connectionClosedLine(writeEnd_));
        return LoopEnd::ConnectionLost;
      }
      if (which == 1) {
        if (signals.tryRecv()) return LoopEnd::Signal;
        continue;
      }
      std::optional<clientMessage> m = incoming_.tryRecv();
      if (!m) {
        if (incoming_.ended()) {
          log::line(connectionClosedLine(readEnd_));
          return LoopEnd::ConnectionLost;
        }
        continue;
      }
      if (std::optional<LoopEnd> end = dispatch(*m)) return *end;
    }
  }

 private:
  // Handles one message; how the loop ends when it is to be left.
  std::optional<LoopEnd> dispatch(const clientMessage& m) {
    if (m.Type == "ping") {
      clientMessage pong;
      pong.Type = "pong";
      (void)outbox_.write(std::move(pong));
    } else if (m.Type == "user") {
      if (m.Kind == "add" || m.Kind == "change") {
        userAnnounced(m);
      } else if (m.Kind == "delete") {
        abortAll(m.Id);
      }
    } else if (m.Type == "joined") {
      joined_ = true;
      if (m.Kind == "fail") {
        log::printf("Couldn't join: %v", shown(m.Value));
        return LoopEnd::JoinRefused;
      }
      if (m.Kind == "join" || m.Kind == "change") {
        setRtcConfig(m.RTCConfiguration);
      } else if (m.Kind == "leave") {
        setRtcConfig(std::nullopt);
        return LoopEnd::Removed;
      }
    } else if (m.Type == "usermessage") {
      userMessage(m);
    }
    return std::nullopt;
  }

  void userAnnounced(const clientMessage& m) {
    if (m.Id == myId()) return;
    if (!cfg_.sendMode || sendStarted_) return;
    if (!m.Username || *m.Username != cfg_.to) return;
    sendStarted_ = true;
    startSendBatch(m.Id);
  }

  void userMessage(const clientMessage& m) {
    if (m.Dest != myId()) {
      log::print("Misdirected usermessage");
      return;
    }
    if (m.Kind == "error" || m.Kind == "warning") {
      log::printf("%v: %v", text::printable(m.Kind), shown(m.Value));
      return;
    }
    if (m.Kind != "filetransfer") {
      log::print("Unexpected usermessage", text::printable(m.Kind));
      return;
    }
    if (!m.Value || !m.Value->is_object()) {
      log::print("Unexpected type for value");
      return;
    }
    const nlohmann::json& value = *m.Value;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) {
      log::print("Unexpected type for type");
      return;
    }
    if (*type == "invite") {
      if (cfg_.sendMode) {
        auto id = value.find("id");
        (void)outbox_.write(
            transferEnvelope(m.Source, abortMessage(id == value.end() ? nlohmann::json() : *id)));
      } else {
        downloads_->offer(m.Source, value);
      }
      return;
    }
    // A message for a transfer that has just ended is routine (a peer's
    // last candidates often come after a small file is through): it is
    // dropped and the session goes on.
    if (downloads_ && downloads_->withdraw(m.Source, value)) return;
    if (Error err = gotMessage(m.Source, value)) log::printf("File transfer: %v", text::printable(err.text()));
  }

  void startSendBatch(const std::string& dest) {
    runningJobs.fetch_add(1);
    std::thread([&outbox = outbox_, dest, files = cfg_.files, persist = cfg_.persist,
                 finished = finished_] {
      sendFiles(outbox, dest, files);
      batchEnded.store(true);
      if (!persist) finished->raise();
      runningJobs.fetch_sub(1);
    }).detach();
  }

  // Each accepted invitation runs as a job; the queue decides when, and
  // without -persist raises finished once what it accepted has ended.
  std::shared_ptr<downloadQueue> makeDownloadQueue() {
    auto run = [&outbox = outbox_](const std::string& source, const nlohmann::json& invite) {
      runningJobs.fetch_add(1);
      if (Error err = receiveFile(outbox, source, invite)) reportReceiveFailure(err);
      runningJobs.fetch_sub(1);
    };
    auto refuse = [&outbox = outbox_](const std::string& source, const std::string& id, const std::string& text) {
      (void)outbox.write(transferEnvelope(source, rejectMessage(id, text)));
    };
    return std::make_shared<downloadQueue>(
        downloadQueueLimits{kMaxDownloads, kMaxDownloadsPerMember, kMaxQueuedInvitations, kMaxQueuedPerMember},
        cfg_.persist, run, refuse, [finished = finished_] { finished->raise(); });
  }

  writer<clientMessage>& outbox_;
  Chan<clientMessage>& incoming_;
  const SessionConfig& cfg_;
  const Error* readEnd_;  // why reading ended; valid once incoming has ended
  const Error* writeEnd_;  // why writing ended; valid once outbox.done is raised
  // Until the server has answered the join, it must do so by joinDeadline_.
  std::chrono::steady_clock::time_point joinDeadline_;
  bool joined_ = false;
  // Raised by the job tasks, at most once with effect; shared with them
  // since they may outlive the loop.
  std::shared_ptr<Signal> finished_;
  bool sendStarted_ = false;
  std::shared_ptr<downloadQueue> downloads_;  // receive mode only
};

}  // namespace

int runSession(Connection& c, writer<clientMessage>& outbox, Chan<clientMessage>& incoming,
               const SessionConfig& cfg, const Error* readEnd, const Error* writeEnd) {
  setMyId(makeId());
  (void)outbox.write(handshakeMessage());

  const auto handshakeDeadline = std::chrono::steady_clock::now() + cfg.greetingTimeout;
  std::optional<clientMessage> first;
  while (!first) {
    std::optional<size_t> which = selectUntil({&incoming, &outbox.done}, handshakeDeadline);
    if (!which) log::fatalf("Timed out waiting for the server's handshake (%v)", shownLimit(cfg.greetingTimeout));
    if (*which == 1) log::fatalLine(connectionClosedLine(writeEnd));
    first = incoming.tryRecv();
    if (!first && incoming.ended()) log::fatalLine(connectionClosedLine(readEnd));
  }
  if (first->Type != "handshake") log::fatalf("Unexpected message %v", text::printable(first->Type));

  (void)outbox.write(joinMessage(cfg));
  subscribeSignals();

  sessionLoop loop(outbox, incoming, cfg, readEnd, writeEnd);
  LoopEnd end = loop.run();
  unsubscribeSignals();

  loop.abortAll("");
  // The jobs whose transfers were told to end get a moment to wind down:
  // their peers then see the channels close, and a transfer cut short is
  // logged and counted in the exit status before the process ends.
  waitForJobsToEnd(std::chrono::seconds(2));
  outbox.ch.close();
  outbox.done.wait();
  c.close();
  return exitStatus(end, cfg.sendMode);
}

}  // namespace gd
