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

#include "impl/binding_responder.h"
#include "impl/dtls.h"
#include "impl/ice_sender.h"
#include "impl/ice_server_url.h"
#include "impl/sdp.h"
#include "impl/udp_batch.h"
#include "rtc/rtc.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;
typedef struct _GSocket GSocket;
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
    // Around the datagrams of one read of our own socket (true before the
    // first, false after the last): they arrived together.
    std::function<void(bool)> batch;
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
  // datagrams wait in the kernel until resumeReceive(). (Our own reading
  // of the socket, below, ends after the batch it is in.)
  void pauseReceive();
  void resumeReceive();

  // Queues datagrams for the wire, in order (IceSender::send).
  void send(const Datagrams& datagrams, bool now = true) { sender_->send(datagrams, now); }
  // Wakes the sending thread for whatever is queued.
  void flush() { sender_->flush(); }
  // The largest UDP payload the selected pair carries as far as this host
  // knows (its route to the peer), 0 for a relayed pair or none.
  size_t pathMtu();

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
  // The selected pair's socket (a new reference) and peer address when the
  // pair is a plain UDP one, not relayed; null otherwise.
  GSocket* directPair(sockaddr_storage* to, socklen_t* length);

  // Once ICE is done (READY) on a plain UDP pair, we read the pair's socket
  // ourselves instead of libnice, many datagrams per system call
  // (udp_batch.h): DTLS from the peer goes to the packet callback, the
  // peer's checks are answered (binding_responder.h). Anything else (a
  // datagram from another address, STUN we do not answer, most often the
  // answer to a check of libnice's still in flight when ICE was done)
  // gives the socket back to libnice for kDirectRetryMs, then we read it
  // again; that datagram is lost, and its sender's retransmission reaches
  // libnice meanwhile. libnice's own reading
  // is detached meanwhile (as while paused): it reads the pair's other
  // sockets again once the socket is given back.
  void startDirectReceive();
  void stopDirectReceive(bool forAWhile);
  void watchDirect(bool on);  // our source on the socket, while not paused
  void readDirect();
  void attachLibnice(bool on);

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
  bool ready_ = false;        // ICE is done: READY
  bool controlling_ = false;
  std::string ufrag_, pwd_, remoteUfrag_;

  GSocket* directSocket_ = nullptr;  // ours while we read it; a reference of our own
  sockaddr_storage directPeer_{};
  socklen_t directPeerLength_ = 0;
  GSource* directSource_ = nullptr;
  GSource* directRetry_ = nullptr;  // while libnice has the socket back for a while
  UdpBatchReceiver receiver_;
  std::unique_ptr<BindingResponder> responder_;
  std::vector<std::byte> answer_;

  // Made last in create() and released first: it uses the agent.
  std::unique_ptr<IceSender> sender_;
};

}  // namespace rtc
