// The peer connection: ICE, DTLS and SCTP of one session, and its channels.
//
// Threads. Each PeerConnectionImpl runs one event thread with its own GLib
// main context; the ICE agent, the DTLS handshake, received packets, DCEP and
// every handler run there. Public methods called on another thread are run
// on the event thread and waited for (call()); on the event thread they run
// at once. Two exceptions take the short path from the caller's thread:
// sendMessage() (the channels' send) and bufferedAmount.
//
// Sending. One queue per association (`queue_`, guarded by `sendMutex_`)
// holds what usrsctp could not take yet; a send with an empty queue goes
// straight into usrsctp on the caller's thread. The queue is refilled on the
// event thread after usrsctp reports send space. A send from outside the
// event thread waits while its channel has more than kHighWater bytes
// queued, so an unpaced sender is held back instead of growing memory.
//
// Locks, in the only order they are taken: sendMutex_, then usrsctp's own,
// then wireMutex_, then the DTLS lock, then the ICE transport's queue lock (a
// leaf). libnice is called with none of ours held.
//
// Lifetime. The event thread holds a shared_ptr to this object until it
// ends; teardown() releases SCTP, DTLS and ICE on the event thread, fires
// the channels' close events, and stops the loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/rtc.h"
#include "rtc/sctp.h"
#include "rtc/sdp.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace rtc {

class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  // Bytes a channel may have queued before a send from another thread waits.
  static constexpr size_t kHighWater = DataChannel::kSendWaitAbove;

  static Result<std::shared_ptr<PeerConnectionImpl>> create(const Configuration& config);
  ~PeerConnectionImpl();

  Result<SessionDescription> createOffer();
  Result<SessionDescription> createAnswer();
  Error setLocalDescription(const SessionDescription& description);
  Error setRemoteDescription(const SessionDescription& description);
  std::optional<SessionDescription> localDescription();
  void onIceCandidate(std::function<void(const std::optional<IceCandidate>&)> handler);
  Error addIceCandidate(const IceCandidate& candidate);
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label);
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  void close();

  // For DataChannelImpl.
  Error sendMessage(DataChannelImpl& channel, uint32_t ppid, std::span<const std::byte> data);
  void closeChannel(std::shared_ptr<DataChannelImpl> channel);

  bool onEventThread() const { return std::this_thread::get_id() == threadId_; }

 private:
  PeerConnectionImpl() = default;

  // --- event loop ---
  void run();
  // False once the loop has ended. An urgent task also makes the packet
  // path yield to the loop (see onIcePacket); internal work does not.
  bool post(std::function<void()> task, bool urgent = true);
  void scheduleFlush();  // event thread: send the batched datagrams soon
  template <typename R>
  R call(std::function<R()> task, R ifClosed);
  void runTasks();
  void teardown();

  // --- layers (event thread) ---
  Error start(const Configuration& config);
  Result<SessionDescription> describe(SdpType type);
  void maybeStartDtls();
  void onIcePacket(std::span<const std::byte> packet);
  void onIceConnected(bool ok);
  void onDtlsEvent(DtlsTransport::Event event, const Error& error);
  void armDtlsTimer();
  void onSctpPacket(std::span<const std::byte> packet);  // any thread
  void onSctpMessage(uint16_t stream, uint32_t ppid, std::span<const std::byte> data);
  void onSctpNotice(SctpTransport::Notice notice);
  void onIncomingReset(uint16_t stream);
  void onControl(uint16_t stream, std::span<const std::byte> data);
  void openPendingChannels();
  bool assignId(DataChannelImpl& channel);
  void fail(const Error& error);
  void closeAllChannels();
  void scheduleDrain();  // any thread
  void drain();
  Error queueMessage(std::shared_ptr<DataChannelImpl> channel, uint16_t stream, uint32_t ppid,
                     std::span<const std::byte> data, size_t accounted);

  friend struct BatchFlush;

  // --- event loop state ---
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex joinMutex_;  // guards joining thread_
  std::thread thread_;
  std::thread::id threadId_;
  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;  // guarded by tasksMutex_
  bool loopEnded_ = false;                   // guarded by tasksMutex_
  std::atomic<bool> tasksPending_{false};
  std::atomic<bool> closing_{false};
  bool tornDown_ = false;  // event thread only
  GSource* flushSource_ = nullptr;  // ready while datagrams wait in the batch

  // --- event thread only ---
  std::shared_ptr<Certificate> certificate_;
  std::unique_ptr<IceTransport> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::optional<sdp::Description> local_;
  SdpType localType_ = SdpType::Offer;
  std::optional<sdp::Description> remote_;
  SdpType remoteType_ = SdpType::Offer;
  std::vector<std::string> localCandidates_;
  bool gatheringDone_ = false;
  bool iceConnected_ = false;
  bool failed_ = false;
  GSource* dtlsTimer_ = nullptr;
  std::string sessionId_;
  std::function<void(const std::optional<IceCandidate>&)> onIceCandidate_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::map<uint16_t, std::shared_ptr<DataChannelImpl>> channels_;    // by stream id
  std::vector<std::shared_ptr<DataChannelImpl>> pendingChannels_;   // no id yet
  std::atomic<bool> drainScheduled_{false};
  uint16_t nextStream_ = 0;  // next stream id to try, halved

  // --- shared with sending threads, guarded by sendMutex_ ---
  struct Outgoing {
    std::shared_ptr<DataChannelImpl> channel;
    uint16_t stream;
    uint32_t ppid;
    std::vector<std::byte> data;
    size_t offset = 0;
    size_t accounted = 0;  // bytes counted in the channel's bufferedAmount
  };
  std::mutex sendMutex_;
  std::condition_variable sendSpace_;
  std::deque<Outgoing> queue_;
  int sendWaiters_ = 0;  // senders blocked in sendMessage
  std::unique_ptr<SctpTransport> sctp_;  // written under sendMutex_ on the event thread
  // Held while one SCTP packet is encrypted and queued on the ICE transport,
  // so the queue holds records in sequence-number order. Taken inside
  // usrsctp's output callback; only the DTLS lock and the ICE transport's
  // queue lock are taken under it.
  std::mutex wireMutex_;
  bool sctpUp_ = false;
  size_t remoteMaxMessage_ = 65536;
};

}  // namespace rtc
