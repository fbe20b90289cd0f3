// One SCTP association over DTLS (RFC 9260, RFC 8261): the handshake with
// its state cookie, INIT collisions (both ends of a data channel connect at
// once), verification tags, DATA both ways with the SACKs that acknowledge
// it, HEARTBEAT, SHUTDOWN, ABORT, FORWARD-TSN (RFC 3758, understood) and the
// stream resets of RFC 6525 that close one channel.
//
// Pure: no clock, no threads, no I/O. Every input carries the time; the
// owner asks nextTimeout() and calls onTimeout() when it is reached.
// Packets out, messages, notices, incoming resets and room to write go to
// the Sink as they happen, from inside the call that caused them; a Sink
// must not call back into the association (the owner collects what it is
// told and acts on it after the call returns).
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sctp/budget.h"
#include "sctp/chunk.h"
#include "sctp/cookie.h"
#include "sctp/outbound.h"
#include "sctp/path_control.h"
#include "sctp/pmtu.h"
#include "sctp/reassembly.h"

namespace rtc::sctp {

// A peer that answers nothing for this long while we wait for an answer
// (DATA, a HEARTBEAT, a stream reset, a SHUTDOWN outstanding) is gone: the
// association ends with Notice::Lost. An idle association sends a
// HEARTBEAT every Settings::heartbeatInterval (kHeartbeatInterval unless
// its owner says otherwise), so a vanished peer is found within
// kPeerSilenceLimit + that interval even when nothing is sent, and a live
// one is heard from at least that often. Those above the data channel rely
// on this to notice peers that vanished.
constexpr std::chrono::seconds kPeerSilenceLimit{30};
constexpr std::chrono::seconds kHeartbeatInterval{15};

class Association {
 public:
  struct Settings {
    uint16_t localPort = 5000, remotePort = 5000;
    uint16_t streams = 1024;  // outbound and inbound we offer
    size_t mtu = 1200;        // bytes of an SCTP packet that every path carries
    // How larger packets are searched for (its base is mtu), once the owner
    // has told setPathLimit() what the local side can send.
    PmtuSearch::Settings pmtu;
    Reassembly::Settings receive;  // a SACK lists the gap blocks and duplicates that fit in mtu
    PathSettings path;
    Outbound::Settings send;
    // A SACK waits at most this long for a second packet to acknowledge.
    Duration delayedAck = std::chrono::milliseconds(5);
    // While acknowledgements are held (holdAcks), one SACK covers at most
    // this many packets of DATA that arrived in order.
    int heldAckPackets = 16;
    Duration cookieLifetime = std::chrono::seconds(60);
    int maxInitRetransmits = 8;
    // An idle association's HEARTBEAT comes this long after the peer was
    // last heard.
    Duration heartbeatInterval = kHeartbeatInterval;
    // Offer RFC 9653's zero checksum (DTLS protects every packet).
    bool zeroChecksum = true;
    // Shared with other associations: the send buffer and the receive
    // window are taken from it. None: they are bounded by `send` and
    // `receive` alone, and the window is always receive.window.
    std::shared_ptr<Budget> budget;
  };
  // What the creator draws at random: our verification tag and first TSN
  // (never 0 for the tag), and the key our cookies are signed with.
  struct Seeds {
    uint32_t tag = 1;
    uint32_t initialTsn = 0;
    CookieKey cookieKey{};
  };
  enum class Notice { Connected, Lost };
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void packet(std::span<const std::byte> packet) = 0;
    // A whole message; the bytes are valid during the call.
    virtual void message(uint16_t stream, uint32_t ppid, std::span<const std::byte> data) = 0;
    virtual void notice(Notice notice) = 0;
    // The peer reset its outgoing stream.
    virtual void incomingReset(uint16_t stream) = 0;
    // send() refused bytes earlier and has room now.
    virtual void writable() = 0;
  };
  enum class State {
    Closed,  // before connect(): answers an INIT, takes a valid cookie
    CookieWait,
    CookieEchoed,
    Established,
    ShutdownPending,
    ShutdownSent,
    ShutdownReceived,
    ShutdownAckSent,
    Ended,  // lost, aborted or shut down: takes nothing more
  };

  Association(const Settings& settings, const Seeds& seeds, Sink& sink);

  void connect(Time now);
  void receive(std::span<const std::byte> packet, Time now);
  // As SctpTransport::send: bytes taken, 0 when full (writable follows),
  // -1 when the association cannot send.
  ptrdiff_t send(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool last, Time now);
  // Resets our outgoing stream once what was given for it has been sent.
  void resetStream(uint16_t stream, Time now);
  // While held, DATA that arrives in order is acknowledged every
  // Settings::heldAckPackets packets and when the hold ends, rather than
  // every second packet: the owner holds acknowledgements over a batch of
  // packets read at once, so a fast sender's batch costs the peer one SACK
  // instead of one per two packets (RFC 9260 6.2's every-second-packet rule
  // is a SHOULD; out-of-order DATA, duplicates and the I bit are still
  // answered at once, and a packet left alone at the end still waits at
  // most Settings::delayedAck).
  void holdAcks(bool hold, Time now);
  // Ends the association once everything sent is acknowledged.
  void shutdown(Time now);
  // Sends ABORT (user initiated) and ends; no notice.
  void abort(Time now);

  // The largest SCTP packet the local side can send on the path now (what
  // the interface carries less the headers below SCTP): path MTU discovery
  // searches below it, from the base again when it is called anew (a new
  // path). Nothing is searched before it is called.
  void setPathLimit(size_t bytes, Time now);
  // The size of packets now.
  size_t mtu() const { return outbound_.mtu(); }

  Time nextTimeout() const;
  void onTimeout(Time now);

  State state() const { return state_; }
  // Our packets leave with a zero checksum (both ends offered RFC 9653's).
  bool zeroChecksum() const { return peerZeroChecksum_; }
  size_t buffered() const { return outbound_.buffered(); }
  const Outbound& outbound() const { return outbound_; }
  // Bytes the receiving side holds (out of order, or parts of a message).
  size_t held() const { return reassembly_ ? reassembly_->held() : 0; }
  // The receive window now (before what is held is taken off it).
  size_t receiveRoom() const { return reassembly_ ? reassembly_->room() : 0; }

  struct Counts {
    uint64_t packetsIn = 0, packetsOut = 0, dropped = 0, sacksOut = 0;
    uint64_t refused = 0;  // DATA chunks the receive window had no room for
  };
  const Counts& counts() const { return counts_; }

 private:
  bool established() const {
    return state_ == State::Established || state_ == State::ShutdownPending ||
           state_ == State::ShutdownSent || state_ == State::ShutdownReceived;
  }
  bool verifyTag(const CommonHeader& header, const std::vector<Chunk>& chunks) const;
  void handleInit(const Init& init, Time now);
  void handleInitAck(const Init& init, Time now);
  // False when the packet must not be read further.
  bool handleCookieEcho(const Chunk& chunk, Time now);
  void handleCookieAck(Time now);
  void handleData(const Chunk& chunk, Time now, bool& sackNow);
  void handleSack(const Chunk& chunk, Time now);
  void handleHeartbeatAck(const Chunk& chunk, Time now);
  void handleShutdown(const Chunk& chunk, Time now);
  void handleShutdownAck(Time now);
  void handleForwardTsn(const Chunk& chunk, Time now);
  void handleReconfig(const Chunk& chunk, Time now);
  void handleResetRequest(const ReconfigParameter& p, Time now);
  void handleReconfigResponse(const ReconfigParameter& p, Time now);
  // Becomes established with the peer the cookie or INIT-ACK describes.
  void establish(const CookieState& peer, Time now);
  void setPeer(uint32_t tag, uint32_t initialTsn, uint32_t window, uint16_t outbound, uint16_t inbound,
               bool zeroChecksum);

  // Ends with ABORT carrying `cause`, and Notice::Lost.
  void violation(uint16_t cause, std::string_view why, Time now);
  void end(bool notify);

  void sendInit(Time now);
  // Path MTU discovery: starts the search once both the path's limit and
  // the peer are known; sends the probe that is due; takes a probe's
  // HEARTBEAT-ACK (false when the chunk answers another HEARTBEAT); and
  // gives packets the size the search allows.
  void startSearch(Time now);
  void sendProbe(Time now);
  bool probeAnswered(const Chunk& ack, Time now);
  void followMtu();
  // A control chunk for the next packet.
  void queueControl(std::vector<std::byte> chunk);
  // Sends what is due: control chunks, a SACK, DATA.
  void flush(Time now);
  void sendPacket(std::vector<std::byte>& packet, bool ackEliciting, Time now);
  // One packet now with `chunks` in it, under `tag`, outside the flow (an
  // answer to an INIT, an ABORT).
  void sendAlone(uint32_t tag, std::span<const std::byte> chunks, bool reflected = false);
  void appendSackChunk(std::vector<std::byte>& packet);
  // The a_rwnd of our INIT and INIT-ACK.
  uint32_t initialWindow() const;
  // With a budget: the receive window for the next SACK (see the .cc).
  void updateReceiveRoom(Time now);
  void maybeSendReset(Time now);
  void maybeShutdown(Time now);
  bool outstanding() const;
  Duration pacingSlack() const;

  const Settings settings_;
  const Seeds seeds_;
  Sink& sink_;
  State state_ = State::Closed;
  uint32_t peerTag_ = 0;
  bool peerKnown_ = false;
  bool peerZeroChecksum_ = false;
  bool peerReconfig_ = false;
  uint16_t inboundStreams_ = 0;
  Outbound outbound_;
  std::optional<Reassembly> reassembly_;
  Budget::Share receiveShare_;
  size_t receiveTarget_ = 0;       // the window the share is asked for
  Time receivePeriod_{};           // start of the period being measured
  size_t receivedInPeriod_ = 0;    // payload bytes taken in it
  size_t advertised_ = 0;          // the a_rwnd of the last SACK
  size_t takenSinceSack_ = 0;      // payload bytes taken since it left
  Reassembly::Deliver deliver_;

  // Handshake and shutdown retransmission (T1, T2).
  Time t1_ = Time::max(), t2_ = Time::max();
  Duration t1Rto_{};
  int t1Count_ = 0;
  // When the INIT or COOKIE-ECHO in flight first left: its answer, when it
  // was not sent again (t1Count_ 0), measures the RTT.
  Time handshakeSent_{};
  std::vector<std::byte> cookieEcho_;  // the COOKIE-ECHO chunk while in CookieEchoed

  // SACKs.
  bool sackDue_ = false;
  bool acksHeld_ = false;
  int packetsUnacked_ = 0;
  Time delayedAck_ = Time::max();

  PmtuSearch pmtu_;
  size_t pathLimit_ = 0;  // 0: not known yet

  // Liveness.
  Time silentSince_ = Time::max();  // waiting for the peer since then
  Time lastHeard_{};
  Time heartbeatAt_ = Time::max();  // next heartbeat (idle, or again while unanswered)
  bool heartbeatOut_ = false;
  uint64_t heartbeatNonce_ = 0;  // of the last heartbeat sent
  Time heartbeatSent_{};         // when it left
  bool heartbeatTimed_ = false;  // its answer has not measured the RTT yet

  // Stream resets: ours.
  uint32_t reconfigSequence_;  // of our next request
  struct Request {
    uint32_t sequence;
    std::vector<uint16_t> streams;
    uint32_t lastTsn;
  };
  std::optional<Request> request_;
  Time reconfigAt_ = Time::max();
  // The peer's: the sequence number of its next request, its last one's
  // result, and one that waits for TSNs.
  uint32_t peerSequence_ = 0;
  ReconfigResult lastResult_ = ReconfigResult::Performed;
  std::optional<ReconfigParameter> waitingReset_;

  std::vector<std::vector<std::byte>> controls_;
  std::vector<Chunk> chunks_;  // scratch for receive()
  std::vector<std::byte> unrecognized_;  // scratch for receive(): the causes of its ERROR
  std::vector<std::byte> out_;  // scratch for packets
  std::vector<Reassembly::Gap> gaps_;
  std::vector<uint32_t> duplicates_;
  std::vector<ReconfigParameter> reconfig_;
  Counts counts_;
};

}  // namespace rtc::sctp
