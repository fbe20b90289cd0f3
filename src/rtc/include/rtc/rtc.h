// rtc: a small WebRTC data-channel library (ICE on libnice, DTLS on OpenSSL;
// SCTP, SDP and DCEP are our own). The API follows the shape of the W3C
// RTCPeerConnection / RTCDataChannel interfaces, reduced to what a
// data-channel-only application needs. Nothing of libnice, OpenSSL or GLib
// is visible through this header.
//
// Threads
// -------
// Every PeerConnection owns one event thread. All handlers installed on a
// PeerConnection or on one of its DataChannels are called on that thread:
// onIceCandidate, onDataChannel, and a channel's onOpen, onMessage,
// onBufferedAmountLow, onError and onClose. Consequences the callers rely on:
//   * a channel's message events arrive one at a time, in order, on one thread;
//   * a channel's error and close events are delivered after the last message
//     event has returned; onClose fires exactly once per channel, also when
//     the peer connection is closed or the association is lost;
//   * a message is delivered from inside the transport's receive path and the
//     receive window reopens only when onMessage returns, so a slow consumer
//     slows the sender (no unbounded queue in between).
// A handler may block briefly (for instance on a bounded queue), which holds
// back that peer connection only.
//
// All public methods may be called from any thread, including from inside a
// handler. Dropping the last reference to a PeerConnection closes it, and may
// happen anywhere close() may, a handler of its own included: the connection's
// internals live on until its event thread has ended. After close() returns no
// handler of that peer connection is running or will run again, unless close()
// was called from a handler, in which case handlers stop once that handler
// returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rtc {

// Errors and results are the program's own (base/error.h, header-only): a
// failure's text passes through unchanged, and callers need no conversion.
using Error = gd::Error;
template <typename T>
using Result = gd::Result<T>;

struct IceServer {
  std::vector<std::string> urls;  // stun:, stuns:, turn:, turns: (RFC 7064/7065)
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { All, Relay };

// A peer connection that has received nothing from its peer for this long
// once it is up has lost the peer: its channels report an error and close.
// Our SCTP association sends a HEARTBEAT whenever it has sent nothing for a
// sixth of the limit, and a live peer answers each within a round trip, so
// an idle connection with a live peer hears from it several times within
// the limit; one whose peer has vanished (its host gone, its process
// frozen) would otherwise stay open for as long as its user waited. RFC 7675
// takes consent as lost after the same 30 s without an answer.
inline constexpr std::chrono::seconds kPeerSilenceTimeout{30};

// Memory that the peer connections given it share: each connection's SCTP
// association takes its send buffer and its receive window from it and
// gives them back as they drain. A connection short of budget takes fewer
// bytes from its channels (bufferedAmount grows, and onBufferedAmountLow
// comes later) and lets its peer send less; none drops data it has taken.
// Each association may hold a small part whatever the others hold, so
// every one keeps moving; one alone may use the whole budget, and while
// one is held below its fair part the others give back down to theirs.
// Thread-safe. Made by create() only.
class MemoryBudget {
 public:
  static std::shared_ptr<MemoryBudget> create(size_t bytes);
  virtual ~MemoryBudget() = default;
  virtual size_t capacity() const = 0;
  // Bytes the associations hold now.
  virtual size_t used() const = 0;
};

struct Configuration {
  std::vector<IceServer> iceServers;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::All;
  std::chrono::milliseconds peerSilenceTimeout = kPeerSilenceTimeout;
  // Shared with other peer connections; none: this one bounds its memory
  // by itself.
  std::shared_ptr<MemoryBudget> memoryBudget;
};

// RTCIceCandidateInit.
struct IceCandidate {
  std::string candidate;  // "candidate:" + RFC 8839 candidate-attribute value
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
};

enum class DataChannelState { Connecting, Open, Closing, Closed };

// One received message. The bytes are valid only during the onMessage call.
struct Message {
  std::span<const std::byte> data;
  bool binary = true;
};

class DataChannel {
 public:
  // send() called from a thread other than the event thread waits while
  // more than this is queued on its channel (bufferedAmount).
  static constexpr size_t kSendWaitAbove = 1 << 20;

  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual uint16_t id() const = 0;
  virtual DataChannelState readyState() const = 0;

  // Queues one message. Fails when the channel is not open, or when the
  // message is larger than the peer accepts. Called from a thread other
  // than the event thread, it waits while more than kSendWaitAbove is
  // queued on the channel, so a caller that never waits cannot grow memory.
  virtual Error send(std::span<const std::byte> data) = 0;  // binary
  virtual Error sendText(std::string_view text) = 0;        // text

  // Bytes accepted by send() and not yet handed to the transport.
  virtual size_t bufferedAmount() const = 0;
  virtual void setBufferedAmountLowThreshold(size_t bytes) = 0;

  virtual void onOpen(std::function<void()> handler) = 0;
  virtual void onMessage(std::function<void(const Message&)> handler) = 0;
  // Fires when bufferedAmount falls to or below the threshold after a send.
  virtual void onBufferedAmountLow(std::function<void()> handler) = 0;
  virtual void onError(std::function<void(const Error&)> handler) = 0;
  virtual void onClose(std::function<void()> handler) = 0;

  // Closes the channel by an SCTP stream reset; onClose follows.
  virtual void close() = 0;
};

class PeerConnection {
 public:
  // Fails with a short text, for instance for an unusable ICE server URL or
  // a "turn:"/"turns:" URL without username and credential.
  static Result<std::shared_ptr<PeerConnection>> create(const Configuration& config);

  virtual ~PeerConnection() = default;

  virtual Result<SessionDescription> createOffer() = 0;
  virtual Result<SessionDescription> createAnswer() = 0;
  // Setting the local description starts candidate gathering.
  virtual Error setLocalDescription(const SessionDescription& description) = 0;
  virtual Error setRemoteDescription(const SessionDescription& description) = 0;
  // The local description as set, with the candidates gathered so far.
  virtual std::optional<SessionDescription> localDescription() const = 0;

  // Called once per gathered candidate, then once with std::nullopt when
  // gathering has ended.
  virtual void onIceCandidate(
      std::function<void(const std::optional<IceCandidate>&)> handler) = 0;
  // Fails when no remote description is set or the candidate cannot be read.
  virtual Error addIceCandidate(const IceCandidate& candidate) = 0;

  // Ordered, reliable, negotiated in band (DCEP), empty protocol.
  virtual Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) = 0;
  // A channel opened by the peer; it is already open when the handler runs,
  // so send() works from the first call.
  virtual void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;

  // Releases the connection; every channel reports onClose, and the peer's
  // channels close too (SCTP ABORT/shutdown or DTLS close_notify).
  virtual void close() = 0;
};

// Diagnostics for debugging a path: when set, the library writes lines of
// its transports' inner state through `log` (SCTP's view of the path once a
// second while a channel sends, and its counters when an association ends),
// from its own threads. None by default. Set it before the first peer
// connection is made; it is read, never changed, after that.
void setDiagnosticLog(std::function<void(const std::string&)> log);

}  // namespace rtc
