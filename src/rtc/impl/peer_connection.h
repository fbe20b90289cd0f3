// The peer connection: ICE, DTLS and SCTP of one session, the negotiation
// that sets them up, and the channels.
//
// Threads. The ICE agent, the DTLS handshake, received packets, DCEP and
// every handler run on the event thread (event_loop.h). Public methods
// called on another thread are run there and waited for; on the event thread
// they run at once. Two exceptions take the short path from the caller's
// thread: sendMessage() (the channels' send, see send_queue.h) and
// bufferedAmount. Members below are for the event thread alone unless their
// comment says otherwise.
//
// Lifetime. The event thread holds a shared_ptr to this object until it
// ends; teardown() releases SCTP, DTLS and ICE on the event thread, fires
// the channels' close events, and stops the loop.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "impl/data_channel.h"
#include "impl/dtls.h"
#include "impl/event_loop.h"
#include "impl/ice.h"
#include "impl/sctp_transport.h"
#include "impl/sdp.h"
#include "impl/send_queue.h"
#include "rtc/rtc.h"

typedef struct _GSource GSource;

namespace rtc {
namespace sctp {
class Budget;
}

class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  static Result<std::shared_ptr<PeerConnectionImpl>> create(const Configuration& config);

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
  Error sendMessage(DataChannelImpl& channel, uint32_t ppid, std::span<const std::byte> data) {
    return sendQueue_.send(channel, ppid, data);
  }
  void closeChannel(std::shared_ptr<DataChannelImpl> channel);

  bool onEventThread() const { return loop_.onThread(); }

 private:
  PeerConnectionImpl();

  void teardown();
  void flushOutput();  // sends the batched datagrams

  // --- layers (event thread) ---
  Error start(const Configuration& config);
  Result<SessionDescription> describe(SdpType type);
  void maybeStartDtls();
  void onIcePacket(std::span<const std::byte> packet);
  void onIceConnected(bool ok);
  void onDtlsEvent(DtlsTransport::Event event, const Error& error);
  void armDtlsTimer();
  // From the association's start on: fails the connection once the peer
  // has sent nothing for silenceLimit_.
  void startSilenceWatch();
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

  EventLoop loop_;
  bool tornDown_ = false;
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
  std::chrono::milliseconds silenceLimit_ = kPeerSilenceTimeout;
  std::shared_ptr<sctp::Budget> budget_;  // shared with other connections, or none
  std::chrono::steady_clock::time_point lastHeard_;  // the peer's last datagram
  GSource* silenceTimer_ = nullptr;
  std::string sessionId_;
  std::function<void(const std::optional<IceCandidate>&)> onIceCandidate_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::map<uint16_t, std::shared_ptr<DataChannelImpl>> channels_;    // by stream id
  std::vector<std::shared_ptr<DataChannelImpl>> pendingChannels_;   // no id yet
  uint16_t nextStream_ = 0;  // next stream id to try, halved
  std::atomic<bool> drainScheduled_{false};  // any thread

  // Holds the association's transport, which is released before ICE.
  SendQueue sendQueue_;
  // Held while one SCTP packet is encrypted and queued on the ICE transport,
  // so the queue holds records in sequence-number order, and while a batch
  // is flushed. Taken inside the SCTP transport's sendPacket and at the end of a
  // BatchScope; only the DTLS lock and the ICE transport's queue lock are
  // taken under it.
  std::mutex wireMutex_;
  // The ICE transport as threads other than the event thread reach it (a
  // sender's packets and its batch's flush): written under wireMutex_ on the
  // event thread, read under it anywhere. Invariant: teardown clears it
  // before it releases ICE, so no other thread is inside the transport, nor
  // can enter it, once it is destroyed.
  IceTransport* wire_ = nullptr;
};

}  // namespace rtc
