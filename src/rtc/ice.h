// ICE on libnice: one agent with one stream and one component, trickle ICE,
// host candidates (127.0.0.1 added explicitly, with the lowest priority, so
// that two peers on one machine connect without any network), server
// reflexive and relayed candidates from the configured servers, and the
// relay-only policy. UPnP is off.
//
// Threads: the agent lives on its peer connection's GLib main context, run
// by the event thread; every callback comes on that thread, and every method
// but send() must be called there. send() is safe from any thread (libnice
// locks the agent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtc/dtls.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"

typedef struct _GMainContext GMainContext;
typedef struct _NiceAgent NiceAgent;

namespace rtc {

// One usable entry of an ICE server's "urls".
struct IceServerUrl {
  enum class Kind { Stun, Turn };
  Kind kind = Kind::Stun;
  bool secure = false;  // stuns:, turns:
  bool tcp = false;     // ?transport=tcp, or turns:
  std::string host;
  uint16_t port = 3478;
  std::string username;
  std::string credential;
};

// Reads a stun:/stuns:/turn:/turns: URL (RFC 7064, RFC 7065). A TURN URL
// needs a username and a credential.
Result<IceServerUrl> parseIceServerUrl(const std::string& url, const std::string& username,
                                       const std::string& credential);

class IceTransport {
 public:
  struct Callbacks {
    std::function<void(const sdp::Candidate&)> candidate;
    std::function<void()> gatheringDone;
    // true once a pair works, false when ICE has failed.
    std::function<void(bool)> connected;
    std::function<void(std::span<const std::byte>)> packet;
  };

  static Result<std::unique_ptr<IceTransport>> create(GMainContext* context,
                                                      std::vector<IceServerUrl> servers,
                                                      bool relayOnly, Callbacks callbacks);
  ~IceTransport();

  void setControlling(bool controlling);
  const std::string& ufrag() const { return ufrag_; }
  const std::string& pwd() const { return pwd_; }

  void gather();
  Error setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // Candidates of a kind we cannot use (TCP, unresolved host names) are
  // ignored without an error.
  Error addRemoteCandidate(const sdp::Candidate& candidate);
  void remoteGatheringDone();

  // libnice reads its socket until it would block, calling back for every
  // datagram, so under a steady stream nothing else on the loop would run.
  // Pausing from inside the packet callback ends that read loop; the
  // datagrams wait in the kernel until resumeReceive().
  void pauseReceive();
  void resumeReceive();

  // Puts datagrams on the wire, several per system call where possible.
  void send(const Datagrams& datagrams);

 private:
  IceTransport() = default;
  static void onCandidate(NiceAgent*, void* candidate, void* self);
  static void onGatheringDone(NiceAgent*, unsigned stream, void* self);
  static void onState(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
  static void onReceive(NiceAgent*, unsigned stream, unsigned component, unsigned size,
                        char* data, void* self);
  void enlargeSocketBuffers();

  Callbacks callbacks_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  GMainContext* context_ = nullptr;
  bool paused_ = false;
  bool relayOnly_ = false;
  bool gathering_ = false;
  bool connected_ = false;
  bool failed_ = false;
  std::string ufrag_, pwd_;
};

}  // namespace rtc
