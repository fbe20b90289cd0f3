// ICE on libnice: one agent with one stream and one component, trickle ICE,
// host candidates (127.0.0.1 added explicitly, with the lowest priority, so
// that two peers on one machine connect without any network), server
// reflexive and relayed candidates from the configured servers, and the
// relay-only policy. UPnP is off.
//
// Threads: the agent lives on its peer connection's GLib main context, run
// by the event thread; every callback comes on that thread, and every method
// but send() must be called there. send() is safe from any thread: it hands
// the datagrams to the transport's sending thread, which puts everything of
// this transport on the wire in the order send() was called. On loopback a
// send system call also runs the receiving side's kernel path, so doing it
// there takes about half the per-packet cost off the event thread.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rtc/dtls.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"

typedef struct _GMainContext GMainContext;
typedef struct _NiceAgent NiceAgent;
typedef struct _GSocket GSocket;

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

  // Queues datagrams for the wire, in order; the sending thread puts them
  // out several per system call. Unless `now`, the sending thread is woken
  // only once a batch is full or at flush(), so that datagrams produced one
  // at a time still leave together. Memory stays bounded: on the direct
  // path (below) the caller waits while kMaxPending bytes or more are
  // queued; on libnice's path datagrams beyond kMaxQueued are dropped.
  void send(const Datagrams& datagrams, bool now = true);
  // Wakes the sending thread for whatever is queued.
  void flush();
  static constexpr size_t kMaxPending = 256 * 1024;
  static constexpr size_t kMaxQueued = 4 * 1024 * 1024;

 private:
  IceTransport() = default;
  static void onCandidate(NiceAgent*, void* candidate, void* self);
  static void onGatheringDone(NiceAgent*, unsigned stream, void* self);
  static void onState(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
  static void onReceive(NiceAgent*, unsigned stream, unsigned component, unsigned size,
                        char* data, void* self);
  void enlargeSocketBuffers();
  void sendLoop();
  // `direct` is the selected pair's socket, or null for libnice's path.
  void transmit(const Datagrams& datagrams, GSocket* direct);
  bool transmitDirect(const Datagrams& datagrams, int fd);
  void updateDirectPath();
  static void onSelectedPair(NiceAgent*, unsigned stream, unsigned component, void* local,
                             void* remote, void* self);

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

  // The sending thread's queue. Invariant: the thread runs from create()
  // until the destructor has asked it to stop and it has sent what was
  // queued before; of the agent it uses only the send call (which locks the
  // agent), and the selected pair's socket (below).
  std::mutex sendMutex_;
  std::condition_variable sendWake_;  // the sending thread waits for work
  std::condition_variable sendRoom_;  // send() waits for room
  Datagrams pending_;          // guarded by sendMutex_
  bool senderWaiting_ = false;  // guarded by sendMutex_
  bool stopSending_ = false;    // guarded by sendMutex_
  bool sendingThroughAgent_ = false;  // guarded by sendMutex_: in libnice's send
  std::thread sender_;
  // Once the selected pair is a plain UDP one (not relayed), the sending
  // thread writes to its socket itself with sendmmsg: libnice's send takes
  // the agent lock, which its receive path on the event thread needs too.
  // A relayed pair needs libnice's TURN framing and goes through libnice.
  // Guarded by sendMutex_; the socket is held by a reference of our own.
  GSocket* directSocket_ = nullptr;
  sockaddr_storage directTo_{};
  socklen_t directToLength_ = 0;
};

}  // namespace rtc
