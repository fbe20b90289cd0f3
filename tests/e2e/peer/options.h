// The scripted peer's command line. It plays one side of one transfer; the
// options choose the side and the way it departs from the protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gd::testpeer {

enum class Role { Up, Down };

// What the uploader does once it has sent its bytes (all of the file, or
// --send-bytes of them), or on the test's cue (SIGUSR1).
enum class AfterSend {
  Wait,    // nothing: wait for "done", "reject" or the channel's close
  Close,   // close its peer connection
  Cancel,  // send "cancel" (with --cancel-value, when given)
  Leave,   // leave the group: close the WebSocket, keep the peer connection
};

// How the downloader answers the invitation.
enum class Answer { Accept, Reject, Abort };

struct Options {
  std::string wsUrl;
  std::string group;
  std::string username = "testpeer";
  Role role = Role::Up;
  // The whole run's limit, so that a test never hangs on a peer.
  int timeoutSeconds = 60;
  // After its part, the peer stays until the other member has left the
  // group, at most this long: what the other side still sends is observed.
  int lingerSeconds = 30;

  // Uploader.
  std::string to;                      // the downloader's user name
  std::string file;                    // the bytes to send
  std::optional<nlohmann::json> name;  // announced "name"; default: the file's last element
  std::optional<nlohmann::json> size;  // announced "size"; default: the file's length
  std::optional<uint64_t> sendBytes;   // send only this many bytes
  AfterSend afterSend = AfterSend::Wait;
  AfterSend onCue = AfterSend::Wait;
  std::optional<nlohmann::json> cancelValue;  // "value" of the "cancel"; none: left out
  std::optional<std::string> answerSdp;       // the answer's "sdp" instead of our own

  // Downloader.
  Answer answer = Answer::Accept;
  std::optional<nlohmann::json> rejectValue;  // "value" of the "reject"; none: left out
  std::string out;                            // where the received bytes go; empty: nowhere
  std::string done = "done";                  // sent at the announced size; empty: never
  bool doneBinary = false;
  std::optional<uint64_t> closeAfter;  // close the peer connection at this many bytes
};

// Parses argv[1..]; on failure returns nullopt with the reason in `error`.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

}  // namespace gd::testpeer
