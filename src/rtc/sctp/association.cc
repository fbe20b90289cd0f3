#include "sctp/association.h"

#include <algorithm>
#include <cstring>

#include "sctp/crc32c.h"

namespace rtc::sctp {
namespace {

Outbound::Settings sendSettings(const Association::Settings& s) {
  Outbound::Settings o = s.send;
  o.mtu = s.mtu;
  // A peer whose window is closed answers only probes: three of them go
  // within the silence limit, so one or two lost do not end the association.
  o.maxProbeInterval = std::min(o.maxProbeInterval,
                                std::chrono::duration_cast<std::chrono::milliseconds>(kPeerSilenceLimit) / 3);
  return o;
}

PmtuSearch::Settings pmtuSettings(const Association::Settings& s) {
  PmtuSearch::Settings p = s.pmtu;
  p.base = s.mtu;
  return p;
}

// A probe's HEARTBEAT carries this mark and the probe's size as its
// heartbeat information, which the peer echoes.
constexpr uint32_t kProbeMark = 0x504d5455;
constexpr size_t kProbeInfo = 12;  // the parameter: type, length, mark, size
constexpr size_t kProbeHeartbeat = 4 + kProbeInfo;

// Gap blocks and duplicate TSNs (4 bytes each) that a SACK alone in a
// packet has room for.
size_t sackEntries(size_t mtu) { return (mtu - kCommonHeader - sackSize(0, 0)) / 4; }

// A SACK lists as many gap blocks as fit in its packet, then duplicates.
Reassembly::Settings receiveSettings(const Association::Settings& s) {
  Reassembly::Settings r = s.receive;
  r.maxGapBlocks = r.maxDuplicates = sackEntries(s.mtu);
  return r;
}

// The fields of an INIT or INIT-ACK that RFC 9260 3.3.2 and 3.3.3 bound,
// the tag aside: streams both ways, and an a_rwnd of a packet at least.
bool validInit(const Init& init) {
  return init.outboundStreams != 0 && init.inboundStreams != 0 && init.window >= 1500;
}

// A time as a HEARTBEAT carries it.
uint64_t stamp(Time t) { return uint64_t(t.time_since_epoch().count()); }

// Paced packets leave in bursts of at most this (see pacingSlack()).
constexpr uint64_t kMaxPacingBurst = 64 * 1024;

// Chunks the peer must answer: while one is unanswered we are waiting.
bool elicits(uint8_t type) {
  switch (type) {
    case kData:
    case kHeartbeat:
    case kInit:
    case kCookieEcho:
    case kShutdown:
    case kShutdownAck:
    case kReconfig:
      return true;
    default:
      return false;
  }
}

std::vector<std::byte> chunkBytes(uint8_t type, uint8_t flags, std::span<const std::byte> value = {}) {
  std::vector<std::byte> out;
  appendChunk(out, type, flags, value);
  return out;
}

}  // namespace

Association::Association(const Settings& settings, const Seeds& seeds, Sink& sink)
    : settings_(settings),
      seeds_(seeds),
      sink_(sink),
      outbound_(sendSettings(settings), settings.path, seeds.initialTsn, settings.budget),
      receiveShare_(settings.budget),
      receiveTarget_(initialWindow()),
      pmtu_(pmtuSettings(settings)),
      reconfigSequence_(seeds.initialTsn) {
  deliver_ = [this](uint16_t stream, uint32_t ppid, std::span<const std::byte> data) {
    sink_.message(stream, ppid, data);
  };
}

// --- the handshake

void Association::connect(Time now) {
  if (state_ != State::Closed) return;
  state_ = State::CookieWait;
  t1Rto_ = settings_.path.initialRto;
  t1Count_ = 0;
  sendInit(now);
}

void Association::sendInit(Time now) {
  InitParameters p{seeds_.tag, initialWindow(), settings_.streams, settings_.streams,
                   seeds_.initialTsn, settings_.zeroChecksum};
  out_.clear();
  appendInit(out_, kInit, p);
  std::vector<std::byte> chunk = out_;
  sendAlone(0, chunk);
  handshakeSent_ = now;
  t1_ = now + t1Rto_;
  if (silentSince_ == Time::max()) silentSince_ = now;
}

void Association::handleInit(const Init& init, Time now) {
  // RFC 9260 3.3.2: an INIT with a zero tag is discarded in silence; one
  // with no streams either way or an a_rwnd below 1500 is discarded and
  // answered with an ABORT under its own tag, the association as it was.
  if (init.tag == 0) return;
  if (!validInit(init)) {
    std::vector<std::byte> abort;
    appendCause(abort, kAbort, 0, kInvalidParameter);
    sendAlone(init.tag, abort);
    return;
  }
  if (state_ == State::ShutdownAckSent) return;
  if (!established()) peerTag_ = init.tag;  // for an ABORT with the T bit before we are up
  // Whatever the state, the answer has the parameters of our own INIT
  // (5.2.1, 5.2.2): our tag never changes, so a cookie that comes back
  // finds the association as it was.
  CookieState c;
  c.localTag = seeds_.tag;
  c.peerTag = init.tag;
  c.localInitialTsn = seeds_.initialTsn;
  c.peerInitialTsn = init.initialTsn;
  c.peerWindow = init.window;
  c.peerOutboundStreams = init.outboundStreams;
  c.peerInboundStreams = init.inboundStreams;
  c.peerForwardTsn = init.forwardTsn;
  c.peerReconfig = init.reconfig;
  c.peerZeroChecksum = init.zeroChecksum;
  c.expires = now + settings_.cookieLifetime;
  const std::vector<std::byte> cookie = makeCookie(seeds_.cookieKey, c);
  InitParameters p{seeds_.tag, initialWindow(), settings_.streams, settings_.streams,
                   seeds_.initialTsn, settings_.zeroChecksum};
  std::vector<std::byte> chunk;
  appendInit(chunk, kInitAck, p, cookie, init.unrecognized);
  sendAlone(init.tag, chunk);
}

void Association::setPeer(uint32_t tag, uint32_t initialTsn, uint32_t window, uint16_t outbound,
                          uint16_t inbound, bool zeroChecksum) {
  peerTag_ = tag;
  peerKnown_ = true;
  reassembly_.emplace(receiveSettings(settings_), initialTsn);
  reassembly_->setRoom(receiveShare_.resize(receiveTarget_, 0));
  advertised_ = initialWindow();  // our INIT's or INIT-ACK's a_rwnd
  takenSinceSack_ = 0;
  peerSequence_ = initialTsn;
  inboundStreams_ = std::min(settings_.streams, outbound);
  outbound_.setPeer(window, std::min(settings_.streams, inbound));
  peerZeroChecksum_ = zeroChecksum && settings_.zeroChecksum;
}

void Association::handleInitAck(const Init& init, Time now) {
  if (state_ != State::CookieWait) return;
  if (init.tag == 0 || !validInit(init)) {
    violation(kInvalidParameter, {}, now);
    return;
  }
  setPeer(init.tag, init.initialTsn, init.window, init.outboundStreams, init.inboundStreams, init.zeroChecksum);
  peerReconfig_ = init.reconfig;
  if (t1Count_ == 0) outbound_.onRttSample(now - handshakeSent_, now);
  handshakeSent_ = now;  // the COOKIE-ECHO leaves with this call's flush
  state_ = State::CookieEchoed;
  cookieEcho_.clear();
  appendChunk(cookieEcho_, kCookieEcho, 0, init.cookie);
  t1Rto_ = settings_.path.initialRto;
  t1Count_ = 0;
  t1_ = now + t1Rto_;
  controls_.insert(controls_.begin(), cookieEcho_);  // first in its packet
}

bool Association::handleCookieEcho(const Chunk& chunk, Time now) {
  const std::optional<CookieState> c = readCookie(seeds_.cookieKey, chunk.value);
  if (!c || c->localTag != seeds_.tag) {
    ++counts_.dropped;
    return false;
  }
  if (now > c->expires) {
    std::byte staleness[4];
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - c->expires).count();
    const uint32_t v = uint32_t(std::min<int64_t>(us, UINT32_MAX));
    staleness[0] = std::byte(v >> 24);
    staleness[1] = std::byte(v >> 16);
    staleness[2] = std::byte(v >> 8);
    staleness[3] = std::byte(v);
    std::vector<std::byte> error;
    appendCause(error, kError, 0, kStaleCookie, staleness);
    sendAlone(c->peerTag, error);
    return false;
  }
  if (established() || state_ == State::ShutdownAckSent) {
    // 5.2.4 case D: a cookie of this association again (its COOKIE-ACK was
    // lost, or both ends' handshakes crossed); any other tag would be a
    // restart, which an association over DTLS never sees.
    if (c->peerTag != peerTag_) return false;
    queueControl(chunkBytes(kCookieAck, 0));
    return true;
  }
  // Closed, CookieWait, CookieEchoed: cases B and D, and a passive open.
  if (!peerKnown_ || peerTag_ != c->peerTag)
    setPeer(c->peerTag, c->peerInitialTsn, c->peerWindow, c->peerOutboundStreams, c->peerInboundStreams,
            c->peerZeroChecksum);
  peerReconfig_ = c->peerReconfig;
  queueControl(chunkBytes(kCookieAck, 0));
  state_ = State::Established;
  t1_ = Time::max();
  cookieEcho_.clear();
  startSearch(now);
  sink_.notice(Notice::Connected);
  return true;
}

void Association::handleCookieAck(Time now) {
  if (state_ != State::CookieEchoed) return;
  if (t1Count_ == 0) outbound_.onRttSample(now - handshakeSent_, now);
  state_ = State::Established;
  t1_ = Time::max();
  cookieEcho_.clear();
  startSearch(now);
  sink_.notice(Notice::Connected);
}

// --- packets in

bool Association::verifyTag(const CommonHeader& header, const std::vector<Chunk>& chunks) const {
  const Chunk& first = chunks.front();
  if (first.type == kInit) return header.tag == 0;
  if (first.type == kAbort || first.type == kShutdownComplete) {
    if (first.flags & kTagReflected) return peerTag_ != 0 && header.tag == peerTag_;
  }
  return header.tag == seeds_.tag;
}

void Association::receive(std::span<const std::byte> packet, Time now) {
  if (state_ == State::Ended) return;
  ++counts_.packetsIn;
  CommonHeader header;
  if (!readPacket(packet, header, chunks_) || header.destinationPort != settings_.localPort ||
      header.sourcePort != settings_.remotePort) {
    ++counts_.dropped;
    return;
  }
  uint32_t sum;
  std::memcpy(&sum, packet.data() + 8, 4);
  const bool zeroTaken = sum == 0 && settings_.zeroChecksum && chunks_.front().type != kInit;
  if ((!zeroTaken && sum != packetChecksum(packet)) || !verifyTag(header, chunks_)) {
    ++counts_.dropped;
    return;
  }
  bool sackNow = false, data = false;
  unrecognized_.clear();
  for (size_t i = 0; i < chunks_.size() && state_ != State::Ended; ++i) {
    const Chunk& c = chunks_[i];
    switch (c.type) {
      case kInit:
      case kInitAck: {
        // They travel alone (RFC 9260 6.10).
        if (chunks_.size() != 1) {
          ++counts_.dropped;
          return;
        }
        const std::optional<Init> init = readInit(c);
        if (!init) {
          ++counts_.dropped;
          return;
        }
        if (c.type == kInit)
          handleInit(*init, now);
        else
          handleInitAck(*init, now);
        break;
      }
      case kCookieEcho:
        if (i != 0 || !handleCookieEcho(c, now)) {
          flush(now);
          return;
        }
        break;
      case kCookieAck:
        handleCookieAck(now);
        break;
      case kData:
        if (!established()) break;
        handleData(c, now, sackNow);
        data = true;
        break;
      case kSack:
        if (established()) handleSack(c, now);
        break;
      case kHeartbeat:
        if (peerKnown_) queueControl(chunkBytes(kHeartbeatAck, 0, c.value));
        break;
      case kHeartbeatAck:
        if (probeAnswered(c, now)) {
          followMtu();
          break;
        }
        handleHeartbeatAck(c, now);
        break;
      case kAbort:
        // In COOKIE-WAIT an ABORT says the peer has no association yet: a
        // data channel's peer connects as soon as its DTLS is up, and its
        // own INIT will come (our INIT keeps being sent until then).
        if (state_ == State::CookieWait) break;
        end(true);
        return;
      case kShutdown:
        if (established()) handleShutdown(c, now);
        break;
      case kShutdownAck:
        handleShutdownAck(now);
        break;
      case kShutdownComplete:
        if (state_ == State::ShutdownAckSent) {
          end(true);
          return;
        }
        break;
      case kError: {
        std::vector<Parameter> causes;
        if (state_ == State::CookieEchoed && readParameters(c.value, causes)) {
          for (const Parameter& cause : causes)
            if (cause.type == kStaleCookie) {
              // Our cookie echo came too late: start again.
              state_ = State::CookieWait;
              t1Rto_ = settings_.path.initialRto;
              t1Count_ = 0;
              std::erase(controls_, cookieEcho_);
              sendInit(now);
            }
        }
        break;
      }
      case kForwardTsn:
        if (established()) handleForwardTsn(c, now);
        break;
      case kReconfig:
        if (established()) handleReconfig(c, now);
        break;
      case kPad:
        break;
      default: {
        const Unknown u = unknownChunk(c.type);
        // RFC 9260 3.2 asks for each such chunk to be reported, and an
        // ERROR holds any number of causes (3.3.10): those of one packet
        // go in one ERROR, as many as fit in a packet, so a packet of tiny
        // unknown chunks is answered with one packet, not an ERROR each.
        if (u.report && peerKnown_ &&
            kChunkHeader + unrecognized_.size() + errorCauseSize(c.whole.size()) <= settings_.mtu - kCommonHeader)
          appendErrorCause(unrecognized_, kUnrecognizedChunk, c.whole);
        if (!u.skip) i = chunks_.size();
        break;
      }
    }
  }
  if (state_ == State::Ended) return;
  if (!unrecognized_.empty()) {
    std::vector<std::byte> error;
    appendChunk(error, kError, 0, unrecognized_);
    sendAlone(peerTag_, error);
  }
  if (data && reassembly_) {
    if (waitingReset_ && reassembly_->resetStreams(waitingReset_->streams, waitingReset_->lastTsn)) {
      for (uint16_t s : waitingReset_->streams) sink_.incomingReset(s);
      if (lastResult_ == ReconfigResult::InProgress) lastResult_ = ReconfigResult::Performed;
      waitingReset_.reset();
    }
    reassembly_->gaps(gaps_);
    if (!gaps_.empty()) sackNow = true;
    ++packetsUnacked_;
    if (sackNow || packetsUnacked_ >= (acksHeld_ ? settings_.heldAckPackets : 2))
      sackDue_ = true;
    else if (delayedAck_ == Time::max())
      delayedAck_ = now + settings_.delayedAck;
  }
  lastHeard_ = now;
  // A peer whose window is closed owes an answer only to what we send next.
  silentSince_ = outstanding() && !outbound_.peerWindowClosed() ? now : Time::max();
  flush(now);
}

void Association::handleData(const Chunk& chunk, Time now, bool& sackNow) {
  const std::optional<DataChunk> d = readData(chunk);
  if (!d) {
    violation(kProtocolViolation, "DATA too short", now);
    return;
  }
  if (d->payload.empty()) {
    std::byte tsn[4] = {std::byte(d->tsn >> 24), std::byte(d->tsn >> 16), std::byte(d->tsn >> 8),
                        std::byte(d->tsn)};
    violation(kNoUserData, std::string_view(reinterpret_cast<const char*>(tsn), 4), now);
    return;
  }
  if (d->stream >= inboundStreams_) {
    violation(kInvalidStream, {}, now);
    return;
  }
  const uint32_t expected = reassembly_->cumulativeTsn() + 1;
  switch (reassembly_->onData(*d, deliver_)) {
    case Reassembly::Verdict::Accepted:
      receivedInPeriod_ += d->payload.size();
      takenSinceSack_ += d->payload.size();
      if (d->tsn != expected) sackNow = true;
      break;
    case Reassembly::Verdict::Refused:
      ++counts_.refused;
      sackNow = true;
      break;
    case Reassembly::Verdict::Duplicate:
      sackNow = true;
      break;
    case Reassembly::Verdict::Violation:
      violation(kProtocolViolation, "DATA contradicts the message", now);
      return;
  }
  if (d->immediate) sackNow = true;
}

void Association::handleSack(const Chunk& chunk, Time now) {
  const std::optional<Sack> s = readSack(chunk);
  if (!s) {
    violation(kProtocolViolation, "SACK length", now);
    return;
  }
  if (outbound_.onSack(*s, now) == Outbound::SackVerdict::Violation) {
    violation(kProtocolViolation, "SACK beyond the TSNs sent", now);
    return;
  }
  maybeShutdown(now);
}

// RFC 9260 8.3: the answer to the heartbeat we wait for measures the RTT,
// once. It must echo that heartbeat's nonce and send time unchanged (the
// RTT is taken from our own record of the time, never from the peer's
// bytes). A copy of that answer, or one to a heartbeat sent before it (it
// went unanswered for an RTO, so its answer came late or was lost), gives
// no sample; any answer shows the peer is there.
void Association::handleHeartbeatAck(const Chunk& chunk, Time now) {
  const std::optional<HeartbeatInfo> info = readHeartbeatAck(chunk);
  if (heartbeatTimed_ && info && info->nonce == heartbeatNonce_ && info->sent == stamp(heartbeatSent_)) {
    heartbeatTimed_ = false;
    outbound_.onRttSample(now - heartbeatSent_, now);
  }
  heartbeatOut_ = false;
  heartbeatAt_ = Time::max();
}

void Association::handleShutdown(const Chunk& chunk, Time now) {
  const std::optional<uint32_t> cum = readShutdown(chunk);
  if (!cum) {
    violation(kProtocolViolation, "SHUTDOWN length", now);
    return;
  }
  if (outbound_.onCumulativeAck(*cum, now) == Outbound::SackVerdict::Violation) {
    violation(kProtocolViolation, "SHUTDOWN beyond the TSNs sent", now);
    return;
  }
  if (state_ == State::Established || state_ == State::ShutdownPending) state_ = State::ShutdownReceived;
  if (state_ == State::ShutdownSent) {
    // Both ends shut down at once (RFC 9260 9.2).
    queueControl(chunkBytes(kShutdownAck, 0));
    state_ = State::ShutdownAckSent;
    t2_ = now + outbound_.path().rto();
    return;
  }
  maybeShutdown(now);
}

void Association::handleShutdownAck(Time) {
  if (state_ != State::ShutdownSent && state_ != State::ShutdownAckSent) return;
  std::vector<std::byte> complete = chunkBytes(kShutdownComplete, 0);
  sendAlone(peerTag_, complete);
  end(true);
}

void Association::maybeShutdown(Time now) {
  if (!outbound_.idle()) return;
  if (state_ == State::ShutdownPending) {
    std::vector<std::byte> c;
    appendShutdown(c, reassembly_->cumulativeTsn());
    queueControl(std::move(c));
    state_ = State::ShutdownSent;
    t2_ = now + outbound_.path().rto();
  } else if (state_ == State::ShutdownReceived) {
    queueControl(chunkBytes(kShutdownAck, 0));
    state_ = State::ShutdownAckSent;
    t2_ = now + outbound_.path().rto();
  }
}

void Association::handleForwardTsn(const Chunk& chunk, Time now) {
  const std::optional<ForwardTsn> f = readForwardTsn(chunk);
  if (!f) {
    violation(kProtocolViolation, "FORWARD-TSN length", now);
    return;
  }
  reassembly_->onForwardTsn(f->newCumulativeTsn, f->skipped, deliver_);
  sackDue_ = true;
}

// --- stream resets

void Association::handleReconfig(const Chunk& chunk, Time now) {
  if (!readReconfig(chunk, reconfig_)) {
    ++counts_.dropped;
    return;
  }
  const std::vector<ReconfigParameter> params = std::move(reconfig_);
  for (const ReconfigParameter& p : params) {
    if (p.type == kReconfigResponse) {
      handleReconfigResponse(p, now);
    } else if (p.type == kOutgoingResetRequest) {
      handleResetRequest(p, now);
    } else {
      // Requests we do not perform (incoming reset, SSN/TSN reset, new streams).
      ReconfigResult result = ReconfigResult::Denied;
      if (p.requestSequence == peerSequence_) {
        ++peerSequence_;
        lastResult_ = result;
      } else if (p.requestSequence == peerSequence_ - 1) {
        result = lastResult_;
      } else {
        result = ReconfigResult::BadSequence;
      }
      std::vector<std::byte> c;
      ReconfigAnswer a{p.requestSequence, result};
      appendReconfig(c, nullptr, &a);
      queueControl(std::move(c));
    }
  }
}

void Association::handleResetRequest(const ReconfigParameter& asked, Time) {
  // RFC 6525 4.1: a request that lists no stream resets every stream.
  ReconfigParameter p = asked;
  if (p.streams.empty())
    for (uint16_t s = 0; s < inboundStreams_; ++s) p.streams.push_back(s);
  ReconfigResult result;
  auto attempt = [&](const ReconfigParameter& r) {
    if (reassembly_->resetStreams(r.streams, r.lastTsn)) {
      for (uint16_t s : r.streams) sink_.incomingReset(s);
      waitingReset_.reset();
      return ReconfigResult::Performed;
    }
    // RFC 6525 5.2.2: TSNs up to the sender's last are still missing.
    waitingReset_ = r;
    return ReconfigResult::InProgress;
  };
  if (p.requestSequence == peerSequence_ - 1) {
    // Sent again: the same answer, unless it was waiting and can be done now.
    if (lastResult_ == ReconfigResult::InProgress && waitingReset_) lastResult_ = attempt(*waitingReset_);
    result = lastResult_;
  } else if (p.requestSequence != peerSequence_) {
    result = ReconfigResult::BadSequence;
  } else {
    ++peerSequence_;
    result = lastResult_ = attempt(p);
  }
  std::vector<std::byte> c;
  ReconfigAnswer a{p.requestSequence, result};
  appendReconfig(c, nullptr, &a);
  queueControl(std::move(c));
}

void Association::handleReconfigResponse(const ReconfigParameter& p, Time now) {
  if (!request_ || p.requestSequence != request_->sequence) return;
  switch (p.result) {
    case ReconfigResult::Performed:
    case ReconfigResult::NothingToDo:
      outbound_.reset(request_->streams);
      request_.reset();
      reconfigAt_ = Time::max();
      break;
    case ReconfigResult::InProgress:
      reconfigAt_ = now + outbound_.path().rto();  // asked again then
      break;
    default:
      outbound_.resume(request_->streams);
      request_.reset();
      reconfigAt_ = Time::max();
      break;
  }
}

void Association::maybeSendReset(Time now) {
  if (request_ || state_ != State::Established || !outbound_.resetWanted()) return;
  std::vector<uint16_t> streams = outbound_.takeResettable();
  if (streams.empty()) return;
  request_ = Request{reconfigSequence_++, std::move(streams), outbound_.lastTsn()};
  std::vector<std::byte> c;
  OutgoingReset r{request_->sequence, peerSequence_ - 1, request_->lastTsn, request_->streams};
  appendReconfig(c, &r, nullptr);
  queueControl(std::move(c));
  reconfigAt_ = now + outbound_.path().rto();
}

void Association::resetStream(uint16_t stream, Time now) {
  if (state_ != State::Established) return;
  outbound_.requestReset(stream);
  flush(now);
}

// --- sending

ptrdiff_t Association::send(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool last,
                            Time now) {
  if (state_ != State::Established) return -1;
  const ptrdiff_t n = outbound_.accept(stream, ppid, data, last);
  if (n > 0) flush(now);
  return n;
}

void Association::holdAcks(bool hold, Time now) {
  acksHeld_ = hold;
  if (hold || packetsUnacked_ < 2) return;
  sackDue_ = true;
  flush(now);
}

void Association::shutdown(Time now) {
  if (state_ != State::Established) return;
  state_ = State::ShutdownPending;
  maybeShutdown(now);
  flush(now);
}

void Association::abort(Time) {
  if (state_ == State::Ended || state_ == State::Closed) return;
  std::vector<std::byte> c;
  const bool reflected = !peerKnown_;
  appendCause(c, kAbort, reflected ? kTagReflected : 0, kUserAbort);
  sendAlone(reflected ? seeds_.tag : peerTag_, c);
  end(false);
}

void Association::violation(uint16_t cause, std::string_view why, Time) {
  std::vector<std::byte> c;
  const bool reflected = !peerKnown_;
  appendCause(c, kAbort, reflected ? kTagReflected : 0, cause,
              std::as_bytes(std::span(why.data(), why.size())));
  sendAlone(reflected ? seeds_.tag : peerTag_, c);
  end(true);
}

void Association::end(bool notify) {
  state_ = State::Ended;
  t1_ = t2_ = reconfigAt_ = delayedAck_ = heartbeatAt_ = silentSince_ = Time::max();
  controls_.clear();
  if (notify) sink_.notice(Notice::Lost);
}

void Association::queueControl(std::vector<std::byte> chunk) { controls_.push_back(std::move(chunk)); }

void Association::sendAlone(uint32_t tag, std::span<const std::byte> chunks, bool) {
  std::vector<std::byte> p;
  startPacket(p, CommonHeader{settings_.localPort, settings_.remotePort, tag});
  p.insert(p.end(), chunks.begin(), chunks.end());
  finishPacket(p, false);
  ++counts_.packetsOut;
  sink_.packet(p);
}

void Association::sendPacket(std::vector<std::byte>& packet, bool ackEliciting, Time now) {
  finishPacket(packet, peerZeroChecksum_ && state_ != State::CookieEchoed);
  ++counts_.packetsOut;
  if (ackEliciting && silentSince_ == Time::max()) silentSince_ = now;
  sink_.packet(packet);
}

void Association::flush(Time now) {
  if (state_ == State::Ended || state_ == State::Closed) return;
  if (!peerKnown_) {
    controls_.clear();  // nothing can go out before we know the peer's tag
    return;
  }
  maybeSendReset(now);
  if (outbound_.takeWritable()) sink_.writable();
  if (established()) sendProbe(now);
  const bool dataState = state_ == State::Established || state_ == State::ShutdownPending ||
                         state_ == State::ShutdownReceived;
  auto dataDue = [&] {
    return dataState && outbound_.sendable() && (outbound_.probeDue() || outbound_.nextSendTime() <= now);
  };
  std::vector<std::byte> sack;
  for (;;) {
    startPacket(out_, CommonHeader{settings_.localPort, settings_.remotePort, peerTag_});
    bool eliciting = false;
    sack.clear();
    if (sackDue_ && reassembly_) {
      updateReceiveRoom(now);
      reassembly_->gaps(gaps_);
      reassembly_->takeDuplicates(duplicates_);
      duplicates_.resize(std::min(duplicates_.size(), sackEntries(settings_.mtu) - gaps_.size()));
      advertised_ = reassembly_->receiveWindow();
      takenSinceSack_ = 0;
      appendSack(sack, reassembly_->cumulativeTsn(), uint32_t(advertised_), gaps_, duplicates_);
      sackDue_ = false;
      packetsUnacked_ = 0;
      delayedAck_ = Time::max();
      ++counts_.sacksOut;
    }
    size_t taken = 0;
    for (; taken < controls_.size(); ++taken) {
      const auto& c = controls_[taken];
      if (out_.size() > kCommonHeader && out_.size() + c.size() + sack.size() > outbound_.mtu()) break;
      out_.insert(out_.end(), c.begin(), c.end());
      eliciting |= elicits(uint8_t(c[0]));
    }
    controls_.erase(controls_.begin(), controls_.begin() + ptrdiff_t(taken));
    out_.insert(out_.end(), sack.begin(), sack.end());
    if (dataDue() && outbound_.fill(out_, now) > 0) eliciting = true;
    if (out_.size() == kCommonHeader) break;
    sendPacket(out_, eliciting, now);
    if (controls_.empty() && !dataDue()) break;
  }
}

// --- the receive window

namespace {
// A period of measurement lasts a round trip, and at least this: a
// receiver's own round trip can be far shorter than the sender's loop of
// data and SACKs through busy event threads, and the window must cover the
// latter.
constexpr Duration kMinReceivePeriod = std::chrono::milliseconds(10);
// The share is asked again when the window it should have differs from what
// it holds by this much (or the budget is pressed).
constexpr size_t kReceiveGrain = 64 * 1024;
}  // namespace

uint32_t Association::initialWindow() const {
  const size_t window = settings_.receive.window;
  return uint32_t(settings_.budget ? std::min(window, settings_.budget->floor()) : window);
}

// With a budget the window follows what the peer sends: four times the
// bytes that arrived in the last period, within the budget's floor and
// Settings::receive.window. A period ends early once the peer has sent half
// the window, so a peer held back by the window finds it at least twice as
// large within a round trip (faster than a sender's window grows in its
// startup); one that sends little leaves room in the budget for others.
// The share never gives back what is held.
void Association::updateReceiveRoom(Time now) {
  if (!settings_.budget) return;
  const Duration period = std::max<Duration>(outbound_.path().smoothedRtt(), kMinReceivePeriod);
  if (now - receivePeriod_ >= period || 2 * receivedInPeriod_ >= reassembly_->room()) {
    receiveTarget_ = std::clamp(4 * receivedInPeriod_, size_t(initialWindow()), settings_.receive.window);
    receivePeriod_ = now;
    receivedInPeriod_ = 0;
  }
  // Everything the peer sends after a SACK fits in that SACK's a_rwnd (what
  // was in flight when it left included): the window narrows only as that
  // arrives, or what the peer was allowed to send would be refused.
  const size_t held = reassembly_->held();
  const size_t promised = held + (advertised_ > takenSinceSack_ ? advertised_ - takenSinceSack_ : 0);
  const size_t want = std::max(receiveTarget_, promised);
  const size_t current = receiveShare_.held();
  if (want > current || want + kReceiveGrain < current || receiveShare_.pressed())
    reassembly_->setRoom(receiveShare_.resize(want, held));
}

// --- path MTU discovery

void Association::setPathLimit(size_t bytes, Time now) {
  pathLimit_ = bytes;
  startSearch(now);
  flush(now);
}

void Association::startSearch(Time now) {
  if (pathLimit_ == 0 || state_ != State::Established) return;
  pmtu_.start(pathLimit_, now);
  followMtu();
}

void Association::followMtu() {
  if (outbound_.mtu() != pmtu_.mtu()) outbound_.setMtu(pmtu_.mtu());
}

// RFC 8899 6.2.1.2: a HEARTBEAT and a PAD chunk (RFC 4820, a type a peer
// that does not know it skips), outside the congestion control and not
// waited for as a HEARTBEAT is: a probe too large for the path is lost by
// design. The PAD comes first: a receiver that cuts a record short to its
// buffer (DTLS drops the rest of a record that does not fit) then loses
// the HEARTBEAT, and no answer confirms a size that did not arrive whole.
void Association::sendProbe(Time now) {
  const size_t size = pmtu_.probeDue();
  if (size == 0) return;
  startPacket(out_, CommonHeader{settings_.localPort, settings_.remotePort, peerTag_});
  const std::vector<std::byte> padding(size - kCommonHeader - 4 - kProbeHeartbeat);
  appendChunk(out_, kPad, 0, padding);
  std::vector<std::byte> info;
  put16(info, 1);  // heartbeat info
  put16(info, uint16_t(kProbeInfo));
  put32(info, kProbeMark);
  put32(info, uint32_t(size));
  appendChunk(out_, kHeartbeat, 0, info);
  sendPacket(out_, false, now);
  pmtu_.onProbeSent(now, outbound_.path().rto());
}

bool Association::probeAnswered(const Chunk& ack, Time now) {
  const std::span<const std::byte> v = ack.value;
  if (v.size() != kProbeInfo || read16(v.data()) != 1 || read16(v.data() + 2) != kProbeInfo ||
      read32(v.data() + 4) != kProbeMark)
    return false;
  pmtu_.onProbeAcked(read32(v.data() + 8), now);
  return true;
}

// --- timers

bool Association::outstanding() const {
  switch (state_) {
    case State::Closed:
    case State::Ended:
      return false;
    case State::Established:
      return !outbound_.idle() || heartbeatOut_ || request_.has_value();
    default:
      return true;
  }
}

Time Association::nextTimeout() const {
  if (state_ == State::Ended || state_ == State::Closed) return Time::max();
  Time t = std::min({t1_, t2_, reconfigAt_, delayedAck_});
  if (silentSince_ != Time::max()) t = std::min(t, silentSince_ + kPeerSilenceLimit);
  if (established()) {
    t = std::min({t, outbound_.nextTimeout(), pmtu_.nextTimeout()});
    if (heartbeatOut_)
      t = std::min(t, heartbeatAt_);
    else if (outbound_.idle())
      t = std::min(t, lastHeard_ + settings_.heartbeatInterval);
    if (outbound_.sendable() && !outbound_.probeDue()) t = std::min(t, outbound_.nextSendTime() + pacingSlack());
  }
  return t;
}

// Paced packets leave in small bursts rather than one per wakeup: the
// wakeup waits until a burst is allowed, half the pacing credit or
// kMaxPacingBurst at the pacing rate, whichever is less. The credit lets
// the burst out whole.
Duration Association::pacingSlack() const {
  const uint64_t rate = outbound_.path().pacingRate();
  const Duration half = std::chrono::duration_cast<Duration>(settings_.path.pacingCredit) / 2;
  if (rate == 0) return half;
  const Duration burst = std::chrono::nanoseconds(int64_t(kMaxPacingBurst * 1'000'000'000ull / rate));
  return std::min(half, burst);
}

void Association::onTimeout(Time now) {
  if (state_ == State::Ended || state_ == State::Closed) return;
  if (silentSince_ != Time::max() && now >= silentSince_ + kPeerSilenceLimit) {
    if (outstanding()) {
      if (peerKnown_) violation(kProtocolViolation, "no answer", now);
      else end(true);
      return;
    }
    silentSince_ = Time::max();
  }
  if (t1_ <= now) {
    if (++t1Count_ > settings_.maxInitRetransmits) {
      end(true);
      return;
    }
    t1Rto_ = std::min<Duration>(2 * t1Rto_, settings_.path.maxRto);
    if (state_ == State::CookieWait) {
      sendInit(now);
    } else if (state_ == State::CookieEchoed) {
      controls_.insert(controls_.begin(), cookieEcho_);
      t1_ = now + t1Rto_;
    } else {
      t1_ = Time::max();
    }
  }
  if (t2_ <= now) {
    t2_ = now + outbound_.path().rto();
    if (state_ == State::ShutdownSent) {
      std::vector<std::byte> c;
      appendShutdown(c, reassembly_->cumulativeTsn());
      queueControl(std::move(c));
    } else if (state_ == State::ShutdownAckSent) {
      queueControl(chunkBytes(kShutdownAck, 0));
    } else {
      t2_ = Time::max();
    }
  }
  if (reconfigAt_ <= now) {
    reconfigAt_ = Time::max();
    if (request_ && state_ == State::Established) {
      std::vector<std::byte> c;
      OutgoingReset r{request_->sequence, peerSequence_ - 1, request_->lastTsn, request_->streams};
      appendReconfig(c, &r, nullptr);
      queueControl(std::move(c));
      reconfigAt_ = now + outbound_.path().rto();
    }
  }
  if (delayedAck_ <= now) sackDue_ = true;
  if (established()) {
    if (outbound_.nextTimeout() <= now) {
      const uint64_t timeouts = outbound_.path().counts().timeouts;
      outbound_.onTimeout(now);
      if (outbound_.path().counts().timeouts != timeouts) pmtu_.onRetransmitTimeout(now);
    }
    if (pmtu_.nextTimeout() <= now) pmtu_.onTimeout(now);
    followMtu();
    const bool due = heartbeatOut_ ? heartbeatAt_ <= now : outbound_.idle() && lastHeard_ + settings_.heartbeatInterval <= now;
    if (due) {
      std::vector<std::byte> c;
      heartbeatSent_ = now;
      appendHeartbeat(c, HeartbeatInfo{++heartbeatNonce_, stamp(now)});
      queueControl(std::move(c));
      heartbeatOut_ = heartbeatTimed_ = true;
      heartbeatAt_ = now + std::max<Duration>(outbound_.path().rto(), std::chrono::seconds(1));
    }
  }
  flush(now);
}

}  // namespace rtc::sctp
