// ICE on libnice: one agent with one stream and one component, trickle ICE,
// host candidates (127.0.0.1 added explicitly, with the lowest priority, so
// that two peers on one machine connect without any network), server
// reflexive and relayed candidates from the configured servers, and the
// relay-only policy. UPnP is off.
//
// Threads: the agent lives on its peer connection's GLib main context, run
// by the event thread; every callback comes on that thread, and every method
// but send() and flush() must be called there. Those two are safe from any
// thread: they hand the datagrams to the transport's sending thread
// (ice_sender.h). The owner keeps other threads out of those two before it
// destroys the transport.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "impl/dtls.h"
#include "impl/ice_sender.h"
#include "impl/ice_server_url.h"
#include "impl/sdp.h"
#include "rtc/rtc.h"

typedef struct _GMainContext GMainContext;
typedef struct _NiceAgent NiceAgent;

namespace rtc {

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
  // Releases the relays' allocations first, running the context for at most
  // half a second.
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

  // Queues datagrams for the wire, in order (IceSender::send).
  void send(const Datagrams& datagrams, bool now = true) { sender_->send(datagrams, now); }
  // Wakes the sending thread for whatever is queued.
  void flush() { sender_->flush(); }
  // The rate the sending thread keeps to (IceSender::setPacing).
  void setPacing(uint64_t bytesPerSecond) { sender_->setPacing(bytesPerSecond); }

 private:
  IceTransport() = default;
  static void onCandidate(NiceAgent*, void* candidate, void* self);
  static void onGatheringDone(NiceAgent*, unsigned stream, void* self);
  static void onState(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
  static void onReceive(NiceAgent*, unsigned stream, unsigned component, unsigned size,
                        char* data, void* self);
  void enlargeSocketBuffers();
  void releaseRelays();
  void updateDirectPath();
  static void onSelectedPair(NiceAgent*, unsigned stream, unsigned component, void* local,
                             void* remote, void* self);

  Callbacks callbacks_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  GMainContext* context_ = nullptr;
  bool paused_ = false;
  bool relayOnly_ = false;
  bool relays_ = false;  // a TURN server was given
  bool gathering_ = false;
  bool connected_ = false;
  bool failed_ = false;
  std::string ufrag_, pwd_;

  // Made last in create() and released first: it uses the agent.
  std::unique_ptr<IceSender> sender_;
};

}  // namespace rtc
