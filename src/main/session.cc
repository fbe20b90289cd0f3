#include "main/session.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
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
#include "transfer/context.h"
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

clientMessage handshakeMessage(const std::string& myId) {
  clientMessage m;
  m.Type = "handshake";
  m.Version = {"2", "1"};
  m.Id = myId;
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

// What the session's job tasks (the send batch, the downloads) share with
// it. Shared with the tasks, which may outlive the session.
class Jobs {
 public:
  // A job starts; it ends itself with end() after its last log line.
  void start() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    idle_.notify_all();
  }
  // Waits until no job runs, for at most `timeout`.
  void waitForNone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

  // Set by the send batch once every file's transfer has ended, successful
  // or not (the failures are counted by the transfer context).
  std::atomic<bool> batchEnded{false};

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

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
int exitStatus(LoopEnd end, bool sendMode, bool transferFailed, bool batchEnded) {
  if (end == LoopEnd::ConnectionLost || end == LoopEnd::JoinRefused || transferFailed) return 1;
  if (end == LoopEnd::Removed && sendMode && !batchEnded) return 1;
  return 0;
}

// The line that says why the connection is gone.
std::string connectionClosedLine(const Error* why) {
  if (!why || !*why) return "Connection closed";
  return "Connection closed: " + text::printable(why->text());
}

// The state of one session loop. Job tasks get copies of what they need and
// the shared `finished`, `jobs` and transfer context; none of them touches
// this object.
class sessionLoop {
 public:
  sessionLoop(std::shared_ptr<TransferContext> ctx, std::shared_ptr<Jobs> jobs, Chan<clientMessage>& incoming,
              const SessionConfig& cfg, const Error* readEnd, const Error* writeEnd)
      : ctx_(std::move(ctx)),
        jobs_(std::move(jobs)),
        outbox_(ctx_->outbox),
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
    abortTransfers(ctx_->transfers, peer);
  }

  // Runs until the loop is left, and says how.
  LoopEnd run() {
    Chan<int>& signals = signalQueue();
    for (;;) {
      std::initializer_list<Selectable*> events = {finished_.get(), &signals, &incoming_, &outbox_.done};
      std::optional<size_t> next = joined_ ? select(events) : selectUntil(events, joinDeadline_);
      if (!next) {
        log::printf("Timed out waiting for the server to confirm the join (%v)", text::duration(cfg_.greetingTimeout));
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
        ctx_->rtcConfig.set(m.RTCConfiguration);
      } else if (m.Kind == "leave") {
        ctx_->rtcConfig.set(std::nullopt);
        return LoopEnd::Removed;
      }
    } else if (m.Type == "usermessage") {
      userMessage(m);
    }
    return std::nullopt;
  }

  void userAnnounced(const clientMessage& m) {
    if (m.Id == ctx_->myId) return;
    if (!cfg_.sendMode || sendStarted_) return;
    if (!m.Username || *m.Username != cfg_.to) return;
    sendStarted_ = true;
    startSendBatch(m.Id);
  }

  void userMessage(const clientMessage& m) {
    if (m.Dest != ctx_->myId) {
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
    // The one place where a transfer message is read: everything after
    // takes the record.
    Result<transferMessage> decoded = decodeTransferMessage(m.Value ? *m.Value : nlohmann::json());
    if (!decoded.ok()) {
      log::line(decoded.error().text());
      return;
    }
    const transferMessage& value = decoded.value();
    if (value.type == "invite") {
      if (cfg_.sendMode) {
        (void)outbox_.write(transferEnvelope(ctx_->myId, m.Source, abortMessage(value.rawId)));
      } else {
        downloads_->offer(m.Source, value);
      }
      return;
    }
    // A message for a transfer that has just ended is routine (a peer's
    // last candidates often come after a small file is through): it is
    // dropped and the session goes on.
    if (downloads_ && downloads_->withdraw(m.Source, value)) return;
    if (Error err = gotMessage(ctx_->transfers, m.Source, value))
      log::printf("File transfer: %v", text::printable(err.text()));
  }

  void startSendBatch(const std::string& dest) {
    jobs_->start();
    std::thread([ctx = ctx_, jobs = jobs_, dest, files = cfg_.files, persist = cfg_.persist, finished = finished_] {
      sendFiles(*ctx, dest, files);
      jobs->batchEnded.store(true);
      if (!persist) finished->raise();
      jobs->end();
    }).detach();
  }

  // Each accepted invitation runs as a job; the queue decides when, and
  // without -persist raises finished once what it accepted has ended.
  std::shared_ptr<downloadQueue> makeDownloadQueue() {
    auto run = [ctx = ctx_, jobs = jobs_](const std::string& source, const transferMessage& invite) {
      jobs->start();
      if (Error err = receiveFile(*ctx, source, invite)) reportReceiveFailure(*ctx, err);
      jobs->end();
    };
    auto refuse = [ctx = ctx_](const std::string& source, const std::string& id, const std::string& text) {
      (void)ctx->outbox.write(transferEnvelope(ctx->myId, source, rejectMessage(id, text)));
    };
    auto failed = [ctx = ctx_](const Error& err) { reportReceiveFailure(*ctx, err); };
    return std::make_shared<downloadQueue>(
        downloadQueueLimits{kMaxDownloads, kMaxDownloadsPerMember, kMaxQueuedInvitations, kMaxQueuedPerMember},
        cfg_.persist, run, refuse, failed, [finished = finished_] { finished->raise(); });
  }

  const std::shared_ptr<TransferContext> ctx_;
  const std::shared_ptr<Jobs> jobs_;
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
  // The transfers' shared state, kept alive by the job tasks that may
  // outlive the session.
  auto ctx = std::make_shared<TransferContext>(outbox, makeId(), cfg.outputDir, osFileSystem(), cfg.transfer);
  auto jobs = std::make_shared<Jobs>();
  (void)outbox.write(handshakeMessage(ctx->myId));

  const auto handshakeDeadline = std::chrono::steady_clock::now() + cfg.greetingTimeout;
  std::optional<clientMessage> first;
  while (!first) {
    std::optional<size_t> which = selectUntil({&incoming, &outbox.done}, handshakeDeadline);
    if (!which) log::fatalf("Timed out waiting for the server's handshake (%v)", text::duration(cfg.greetingTimeout));
    if (*which == 1) log::fatalLine(connectionClosedLine(writeEnd));
    first = incoming.tryRecv();
    if (!first && incoming.ended()) log::fatalLine(connectionClosedLine(readEnd));
  }
  if (first->Type != "handshake") log::fatalf("Unexpected message %v", text::printable(first->Type));

  (void)outbox.write(joinMessage(cfg));
  subscribeSignals();

  sessionLoop loop(ctx, jobs, incoming, cfg, readEnd, writeEnd);
  LoopEnd end = loop.run();
  unsubscribeSignals();

  loop.abortAll("");
  // The jobs whose transfers were told to end get a moment to wind down:
  // their peers then see the channels close, and a transfer cut short is
  // logged and counted in the exit status before the process ends.
  jobs->waitForNone(std::chrono::seconds(2));
  outbox.ch.close();
  outbox.done.wait();
  c.close();
  return exitStatus(end, cfg.sendMode, ctx->failures() > 0, jobs->batchEnded.load());
}

}  // namespace gd
