// Test-process harness: starts a program as a child process with its own
// arguments and extra environment, captures its standard output and standard
// error into temporary files, and lets a test wait for a line, wait for the
// exit, or send a signal. A Process that is destroyed while its child still
// runs kills the child (SIGKILL, by its PID) and reaps it, so a failing test
// never leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace gd::test {

using namespace std::chrono_literals;

// The directory that holds groupdrop and groupdrop-testserver: the compile
// definition GROUPDROP_BIN_DIR, overridden by the environment variable of the
// same name.
std::string binDir();
// binDir() + "/" + name.
std::string binPath(const std::string& name);

enum class Stream { Out, Err };

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` is meaningful
  int code = -1;
  int signal = 0;       // when not exited: the signal that ended it
  bool operator==(const ExitStatus&) const = default;
  static ExitStatus ofCode(int c) { return {true, c, 0}; }
  static ExitStatus ofSignal(int s) { return {false, -1, s}; }
};
std::string describe(const ExitStatus& s);  // "exit 0", "signal 9"

// One line of a child's output and its index (0-based) among the lines.
struct Line {
  std::string text;  // without the line feed
  size_t index = 0;
};

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  std::vector<std::string> unsetEnv;                    // removed
  std::string cwd;                                      // empty: the test's own
  std::string stdinFile = "/dev/null";                  // the child's stdin
};

class Process {
 public:
  // Starts `program` (a path; not looked up in PATH) with `args` (argv[1..]).
  static Result<std::unique_ptr<Process>> start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options = {});
  ~Process();  // SIGKILL and reap when still running; removes the capture files
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& program() const { return program_; }

  // Waits until a complete line (ended by a line feed; after the exit also a
  // last unterminated one) with index >= fromLine contains `substring`, or
  // matches `pattern` (std::regex_search), and returns the first such line.
  // Returns nullopt on timeout, or as soon as the child has ended without
  // having written such a line.
  std::optional<Line> waitForLine(Stream s, const std::string& substring,
                                  std::chrono::milliseconds timeout, size_t fromLine = 0);
  std::optional<Line> waitForLineMatching(Stream s, const std::regex& pattern,
                                          std::chrono::milliseconds timeout, size_t fromLine = 0);

  // Waits for the child to end; nullopt on timeout (the child keeps running).
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // The status once the child has been reaped by wait() or running().
  std::optional<ExitStatus> status() const { return status_; }
  // The process's peak resident set once it has ended and been waited for
  // (0 before that, and after kill()).
  long peakRssKiB() const { return peakRssKiB_; }
  bool running();  // reaps the child if it has ended

  // Sends a signal to the child (nothing once it has been reaped).
  void signal(int sig);
  // SIGKILL and reap; returns the status.
  ExitStatus kill();

  // Everything the child has written so far.
  std::string text(Stream s) const;
  std::string out() const { return text(Stream::Out); }
  std::string err() const { return text(Stream::Err); }
  std::vector<std::string> lines(Stream s) const;
  // Paths of the capture files (kept after the test with GD_KEEP_TEST_OUTPUT=1).
  const std::string& capturePath(Stream s) const { return s == Stream::Out ? outPath_ : errPath_; }

 private:
  Process() = default;
  template <typename Match>
  std::optional<Line> waitFor(Stream s, Match match, std::chrono::milliseconds timeout,
                              size_t fromLine);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  long peakRssKiB_ = 0;
  std::string program_;
  std::string outPath_, errPath_;
};

// A running groupdrop-testserver. Its first stdout line is its base URL.
class TestServer {
 public:
  // Starts binPath("groupdrop-testserver") with `args` and waits for its URL.
  static Result<std::unique_ptr<TestServer>> start(const std::vector<std::string>& args = {},
                                                   std::chrono::milliseconds timeout = 20s);

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT/"
  int port() const { return port_; }
  bool tls() const { return tls_; }
  // url() + "group/" + name + "/"
  std::string groupUrl(const std::string& name) const;
  // "ws://127.0.0.1:PORT/ws" (wss with --tls)
  std::string wsUrl() const;
  Process& process() { return *process_; }

  // The admin interface.
  // [{id, username, group, joined}, ...]: every connection past its handshake.
  Result<nlohmann::json> members();
  // Every event so far (from index `since`): received messages {from, username,
  // raw (the exact payload), msg (parsed; absent when not JSON)}, close frames
  // {from, close} (1005 for a close frame without a code), HTTP requests
  // {from:"http", method, target}, token requests {from:"auth", raw, msg,
  // contentType}.
  Result<std::vector<nlohmann::json>> log(size_t since = 0);
  // Sends `text` as it is to the member with that id (binary frame on request).
  Error send(const std::string& id, const std::string& text, bool binary = false);
  // Raw bytes under the WebSocket framing, `times` times over.
  Error sendRaw(const std::string& id, const std::string& bytes, size_t times = 1);
  Error sendTo(const std::string& username, const std::string& group, const std::string& text);
  // Ends that member's connection: a close frame with `code`, or with drop
  // the TCP connection without a close frame.
  Error kick(const std::string& id, int code = 1000, bool drop = false);

  // Polls members() until a joined member with that username (and group,
  // when not empty) is there; returns its entry.
  std::optional<nlohmann::json> waitForMember(const std::string& username, const std::string& group,
                                              std::chrono::milliseconds timeout);
  // Polls log() until an entry satisfies `pred`; returns it.
  template <typename Pred>
  std::optional<nlohmann::json> waitForLog(Pred pred, std::chrono::milliseconds timeout);

  // One request to the server's own HTTP interface: status code and body.
  struct HttpReply {
    long code = 0;
    std::string body;
  };
  Result<HttpReply> http(const std::string& method, const std::string& target,
                         const std::string& body = "", const std::string& contentType = "");

 private:
  TestServer() = default;
  std::unique_ptr<Process> process_;
  std::string url_;
  int port_ = 0;
  bool tls_ = false;
};

// Sleeps in short steps until `pred()` holds; false on timeout.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

template <typename Pred>
std::optional<nlohmann::json> TestServer::waitForLog(Pred pred, std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> found;
  size_t seen = 0;
  eventually(
      [&] {
        auto entries = log(seen);
        if (!entries.ok()) return false;
        for (auto& e : entries.value()) {
          if (pred(e)) {
            found = e;
            return true;
          }
        }
        seen += entries.value().size();
        return false;
      },
      timeout);
  return found;
}

}  // namespace gd::test
