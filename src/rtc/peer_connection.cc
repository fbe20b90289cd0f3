#include "impl/peer_connection.h"

#include <glib.h>
#include <openssl/rand.h>

#include "base/text.h"
#include "impl/dcep.h"
#include "sctp/transport.h"

namespace rtc {

namespace {

thread_local Datagrams tSingle;  // one encrypted packet on its way to the ICE queue

std::string randomDigits(size_t n) {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += char('0' + bytes[i % sizeof bytes] % 10);
  if (out[0] == '0') out[0] = '1';
  return out;
}

}  // namespace

PeerConnectionImpl::PeerConnectionImpl() : loop_([this] { flushOutput(); }), sendQueue_(loop_) {}

Result<std::shared_ptr<PeerConnectionImpl>> PeerConnectionImpl::create(const Configuration& config) {
  for (const IceServer& server : config.iceServers) {
    if (server.urls.empty()) return Error("ICE server without URLs");
    for (const std::string& url : server.urls) {
      auto parsed = parseIceServerUrl(url, server.username, server.credential);
      if (!parsed.ok()) return parsed.error();
    }
  }
  auto certificate = Certificate::shared();
  if (!certificate.ok()) return certificate.error();

  std::shared_ptr<PeerConnectionImpl> pc(new PeerConnectionImpl);
  pc->certificate_ = certificate.value();
  pc->sessionId_ = randomDigits(16);
  pc->loop_.start(pc);
  Error error = pc->loop_.call<Error>([&] { return pc->start(config); }, Error("peer connection closed"));
  if (error) {
    pc->close();
    return error;
  }
  return pc;
}

void PeerConnectionImpl::close() {
  sendQueue_.markClosing();
  if (onEventThread()) {
    // From a handler: tear down once it has returned.
    loop_.post([this] { teardown(); });
    return;
  }
  loop_.call<bool>([this] { teardown(); return true; }, true);
  loop_.join();
}

void PeerConnectionImpl::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  for (GSource** timer : {&dtlsTimer_, &silenceTimer_}) {
    if (!*timer) continue;
    g_source_destroy(*timer);
    g_source_unref(*timer);
    *timer = nullptr;
  }
  std::unique_ptr<SctpTransport> sctp = sendQueue_.detach();
  // The peer learns at once: ABORT, then close_notify.
  if (sctp) sctp->abort();
  sctp.reset();
  if (dtls_) dtls_->shutdown();
  flushOutput();
  closeAllChannels();
  {
    // A sender may still be ending its batch scope with a flush.
    std::lock_guard lock(wireMutex_);
    wire_ = nullptr;
  }
  dtls_.reset();
  ice_.reset();
  onIceCandidate_ = nullptr;
  onDataChannel_ = nullptr;
  loop_.quit();
}

void PeerConnectionImpl::flushOutput() {
  // Any thread: the end of a sender's batch scope comes after the send
  // queue's lock is released, so nothing keeps teardown from running now.
  std::lock_guard lock(wireMutex_);
  if (wire_) wire_->flush();
}

// ---------------------------------------------------------------------------
// Signalling

Error PeerConnectionImpl::start(const Configuration& config) {
  silenceLimit_ = config.peerSilenceTimeout;
  budget_ = std::dynamic_pointer_cast<sctp::Budget>(config.memoryBudget);
  std::vector<IceServerUrl> servers;
  for (const IceServer& server : config.iceServers)
    for (const std::string& url : server.urls) {
      auto parsed = parseIceServerUrl(url, server.username, server.credential);
      if (parsed.ok()) servers.push_back(parsed.value());
    }
  IceTransport::Callbacks callbacks;
  callbacks.candidate = [this](const sdp::Candidate& c) {
    std::string text = sdp::writeCandidate(c);
    localCandidates_.push_back(text);
    if (onIceCandidate_) {
      IceCandidate candidate;
      candidate.candidate = text;
      candidate.sdpMid = local_ ? local_->mid : std::string("0");
      candidate.sdpMLineIndex = 0;
      candidate.usernameFragment = ice_->ufrag();
      onIceCandidate_(candidate);
    }
  };
  callbacks.gatheringDone = [this] {
    if (gatheringDone_) return;
    gatheringDone_ = true;
    if (onIceCandidate_) onIceCandidate_(std::nullopt);
  };
  callbacks.connected = [this](bool ok) { onIceConnected(ok); };
  callbacks.packet = [this](std::span<const std::byte> p) { onIcePacket(p); };
  callbacks.batch = [this](bool start) {
    if (tornDown_) return;
    if (SctpTransport* sctp = sendQueue_.transport()) sctp->holdAcks(start);
  };
  auto ice = IceTransport::create(loop_.context(), std::move(servers),
                                  config.iceTransportPolicy == IceTransportPolicy::Relay,
                                  std::move(callbacks));
  if (!ice.ok()) return ice.error();
  ice_ = std::move(ice.value());
  std::lock_guard lock(wireMutex_);
  wire_ = ice_.get();
  return {};
}

Result<SessionDescription> PeerConnectionImpl::describe(SdpType type) {
  sdp::Description d;
  d.sessionId = sessionId_;
  d.iceUfrag = ice_->ufrag();
  d.icePwd = ice_->pwd();
  d.fingerprint = certificate_->fingerprint();
  d.sctpPort = 5000;
  d.maxMessageSize = SctpTransport::kMaxMessageSize;
  if (type == SdpType::Offer) {
    d.setup = sdp::Setup::ActPass;
  } else {
    d.mid = remote_->mid;
    // The answerer takes the client role unless the offer insists.
    d.setup = remote_->setup == sdp::Setup::Active ? sdp::Setup::Passive : sdp::Setup::Active;
  }
  return SessionDescription{type, sdp::write(d, type)};
}

Result<SessionDescription> PeerConnectionImpl::createOffer() {
  return loop_.call<Result<SessionDescription>>(
      [this]() -> Result<SessionDescription> {
        if (tornDown_) return Error("peer connection closed");
        if (remote_ && !local_) return Error("cannot offer with a remote offer set");
        return describe(SdpType::Offer);
      },
      Error("peer connection closed"));
}

Result<SessionDescription> PeerConnectionImpl::createAnswer() {
  return loop_.call<Result<SessionDescription>>(
      [this]() -> Result<SessionDescription> {
        if (tornDown_) return Error("peer connection closed");
        if (!remote_ || remoteType_ != SdpType::Offer) return Error("no remote offer to answer");
        return describe(SdpType::Answer);
      },
      Error("peer connection closed"));
}

Error PeerConnectionImpl::setLocalDescription(const SessionDescription& description) {
  return loop_.call<Error>(
      [&]() -> Error {
        if (tornDown_) return Error("peer connection closed");
        if (local_) return Error("local description already set");
        if (description.type == SdpType::Answer && (!remote_ || remoteType_ != SdpType::Offer))
          return Error("no remote offer to answer");
        if (description.type == SdpType::Offer && remote_)
          return Error("cannot offer with a remote offer set");
        auto parsed = sdp::parse(description.sdp);
        if (!parsed.ok()) return parsed.error();
        if (parsed.value().iceUfrag != ice_->ufrag() ||
            parsed.value().fingerprint != certificate_->fingerprint())
          return Error("not a description of this peer connection");
        local_ = parsed.value();
        local_->candidates.clear();
        localType_ = description.type;
        ice_->setControlling(description.type == SdpType::Offer);
        ice_->gather();
        maybeStartDtls();
        return {};
      },
      Error("peer connection closed"));
}

Error PeerConnectionImpl::setRemoteDescription(const SessionDescription& description) {
  return loop_.call<Error>(
      [&]() -> Error {
        if (tornDown_) return Error("peer connection closed");
        if (remote_) return Error("remote description already set");
        if (description.type == SdpType::Offer && local_)
          return Error("an offer cannot answer an offer");
        if (description.type == SdpType::Answer && (!local_ || localType_ != SdpType::Offer))
          return Error("an answer needs a local offer");
        auto parsed = sdp::parse(description.sdp);
        if (!parsed.ok()) return parsed.error();
        sdp::Description& d = parsed.value();
        if (gd::text::lower(d.fingerprintAlgorithm) != "sha-256")
          return Error("unsupported fingerprint algorithm");
        if (description.type == SdpType::Answer && d.setup == sdp::Setup::ActPass)
          return Error("answer with a=setup:actpass");
        if (Error e = ice_->setRemoteCredentials(d.iceUfrag, d.icePwd)) return e;
        remote_ = d;
        remoteType_ = description.type;
        sendQueue_.setRemoteMaxMessage(d.maxMessageSize == 0 ? SIZE_MAX : d.maxMessageSize);
        for (const std::string& text : d.candidates) {
          auto c = sdp::parseCandidate(text);
          if (c.ok()) ice_->addRemoteCandidate(c.value());
        }
        if (d.endOfCandidates) ice_->remoteGatheringDone();
        maybeStartDtls();
        return {};
      },
      Error("peer connection closed"));
}

std::optional<SessionDescription> PeerConnectionImpl::localDescription() {
  using Out = std::optional<SessionDescription>;
  return loop_.call<Out>(
      [this]() -> Out {
        if (!local_) return std::nullopt;
        sdp::Description d = *local_;
        d.candidates = localCandidates_;
        d.endOfCandidates = gatheringDone_;
        return SessionDescription{localType_, sdp::write(d, localType_)};
      },
      std::nullopt);
}

void PeerConnectionImpl::onIceCandidate(
    std::function<void(const std::optional<IceCandidate>&)> handler) {
  loop_.call<bool>([&] {
    if (!tornDown_) onIceCandidate_ = std::move(handler);
    return true;
  }, true);
}

void PeerConnectionImpl::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  loop_.call<bool>([&] {
    if (!tornDown_) onDataChannel_ = std::move(handler);
    return true;
  }, true);
}

Error PeerConnectionImpl::addIceCandidate(const IceCandidate& candidate) {
  return loop_.call<Error>(
      [&]() -> Error {
        if (tornDown_) return Error("peer connection closed");
        if (!remote_) return Error("no remote description");
        if (candidate.candidate.empty()) {
          ice_->remoteGatheringDone();
          return {};
        }
        auto parsed = sdp::parseCandidate(candidate.candidate);
        if (!parsed.ok()) return parsed.error();
        return ice_->addRemoteCandidate(parsed.value());
      },
      Error("peer connection closed"));
}

Result<std::shared_ptr<DataChannel>> PeerConnectionImpl::createDataChannel(const std::string& label) {
  using Out = Result<std::shared_ptr<DataChannel>>;
  return loop_.call<Out>(
      [&]() -> Out {
        if (tornDown_ || failed_) return Error("peer connection closed");
        auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), label, "",
                                                         DataChannelState::Connecting);
        pendingChannels_.push_back(channel);
        if (sendQueue_.connected()) openPendingChannels();
        return std::shared_ptr<DataChannel>(channel);
      },
      Error("peer connection closed"));
}

// ---------------------------------------------------------------------------
// ICE and DTLS

void PeerConnectionImpl::maybeStartDtls() {
  if (dtls_ || !local_ || !remote_ || failed_) return;
  DtlsTransport::Role role;
  if (localType_ == SdpType::Answer)
    role = local_->setup == sdp::Setup::Passive ? DtlsTransport::Role::Server
                                                : DtlsTransport::Role::Client;
  else
    role = remote_->setup == sdp::Setup::Active ? DtlsTransport::Role::Server
                                                : DtlsTransport::Role::Client;
  DtlsTransport::Callbacks callbacks;
  callbacks.send = [this](const Datagrams& d) {
    if (ice_) ice_->send(d);
  };
  callbacks.receive = [this](std::span<const std::byte> record) {
    if (SctpTransport* sctp = sendQueue_.transport()) sctp->handlePacket(record);
  };
  auto dtls = DtlsTransport::create(certificate_, role, remote_->fingerprint, std::move(callbacks));
  if (!dtls.ok()) {
    fail(dtls.error());
    return;
  }
  dtls_ = std::move(dtls.value());
  if (iceConnected_ && role == DtlsTransport::Role::Client) {
    dtls_->start();
    armDtlsTimer();
  }
}

void PeerConnectionImpl::onIceConnected(bool ok) {
  if (!ok) {
    fail(Error("ICE failed"));
    return;
  }
  iceConnected_ = true;
  if (dtls_ && dtls_->role() == DtlsTransport::Role::Client) {
    dtls_->start();
    armDtlsTimer();
  }
}

void PeerConnectionImpl::armDtlsTimer() {
  if (dtlsTimer_ || !dtls_ || dtls_->connected()) return;
  dtlsTimer_ = g_timeout_source_new(10);
  g_source_set_callback(
      dtlsTimer_,
      [](gpointer raw) -> gboolean {
        auto* self = static_cast<PeerConnectionImpl*>(raw);
        if (!self->dtls_ || self->dtls_->connected() || self->failed_) {
          g_source_unref(self->dtlsTimer_);
          self->dtlsTimer_ = nullptr;
          return G_SOURCE_REMOVE;
        }
        Error error;
        auto event = self->dtls_->handleTimeout(&error);
        if (event != DtlsTransport::Event::None) self->onDtlsEvent(event, error);
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(dtlsTimer_, loop_.context());
}

void PeerConnectionImpl::startSilenceWatch() {
  lastHeard_ = std::chrono::steady_clock::now();
  // Looked at eight times per limit: a silence ends the connection at most
  // an eighth of the limit late.
  silenceTimer_ = g_timeout_source_new(guint(std::max<int64_t>(1, silenceLimit_.count() / 8)));
  g_source_set_callback(
      silenceTimer_,
      [](gpointer raw) -> gboolean {
        auto* self = static_cast<PeerConnectionImpl*>(raw);
        if (self->failed_) return G_SOURCE_CONTINUE;
        if (std::chrono::steady_clock::now() - self->lastHeard_ < self->silenceLimit_) return G_SOURCE_CONTINUE;
        self->fail(Error("no packet from the peer for " + gd::text::duration(self->silenceLimit_)));
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(silenceTimer_, loop_.context());
}

void PeerConnectionImpl::onIcePacket(std::span<const std::byte> packet) {
  lastHeard_ = std::chrono::steady_clock::now();
  if (packet.empty() || !dtls_ || tornDown_) return;
  const unsigned first = std::to_integer<unsigned>(packet[0]);
  if (first < 20 || first > 63) return;  // not DTLS (RFC 7983)
  BatchScope scope(loop_);
  Error error;
  auto event = dtls_->handleDatagram(packet, &error);
  if (event != DtlsTransport::Event::None) onDtlsEvent(event, error);
  else if (!dtls_->connected()) armDtlsTimer();
  if (drainScheduled_.load(std::memory_order_relaxed)) drain();
  if (loop_.tasksWaiting() && ice_) {
    // Let the loop run the waiting tasks, then read on.
    ice_->pauseReceive();
    loop_.post([this] {
      if (ice_) ice_->resumeReceive();
    });
  }
}

void PeerConnectionImpl::onDtlsEvent(DtlsTransport::Event event, const Error& error) {
  switch (event) {
    case DtlsTransport::Event::Connected: {
      SctpTransport::Callbacks callbacks;
      callbacks.sendPacket = [this](std::span<const std::byte> p) { onSctpPacket(p); };
      callbacks.message = [this](uint16_t stream, uint32_t ppid, std::span<const std::byte> d) {
        if (onEventThread()) {
          onSctpMessage(stream, ppid, d);
          return;
        }
        std::vector<std::byte> copy(d.begin(), d.end());
        loop_.post([this, stream, ppid, copy = std::move(copy)] {
          if (!tornDown_) onSctpMessage(stream, ppid, copy);
        });
      };
      callbacks.notice = [this](SctpTransport::Notice n) {
        if (onEventThread()) {
          onSctpNotice(n);
          return;
        }
        loop_.post([this, n] {
          if (!tornDown_) onSctpNotice(n);
        });
      };
      callbacks.incomingReset = [this](uint16_t stream) {
        if (onEventThread()) {
          onIncomingReset(stream);
          return;
        }
        loop_.post([this, stream] {
          if (!tornDown_) onIncomingReset(stream);
        });
      };
      callbacks.writable = [this] { scheduleDrain(); };
      // Heartbeats keep a live peer heard from several times per silence
      // limit even when neither side sends.
      auto sctp = sctp::Transport::create(5000, remote_->sctpPort, loop_.context(), silenceLimit_ / 6,
                                          budget_, std::move(callbacks));
      if (!sctp.ok()) {
        fail(sctp.error());
        return;
      }
      sendQueue_.attach(std::move(sctp.value()));
      if (Error e = sendQueue_.transport()->connect()) fail(e);
      // Larger packets than every path carries are searched for up to what
      // this host's route to the peer takes in one record.
      const size_t udp = ice_ ? ice_->pathMtu() : 0;
      const size_t overhead = dtls_->recordOverhead();
      if (udp > overhead && overhead > 0)
        sendQueue_.transport()->setPathLimit(std::min(udp - overhead, DtlsTransport::kMaxPacket));
      startSilenceWatch();
      break;
    }
    case DtlsTransport::Event::Failed:
      fail(error);
      break;
    case DtlsTransport::Event::Closed:
      // close_notify: the peer is gone.
      closeAllChannels();
      break;
    case DtlsTransport::Event::None:
      break;
  }
}

// ---------------------------------------------------------------------------
// SCTP and DCEP

void PeerConnectionImpl::onSctpPacket(std::span<const std::byte> packet) {
  if (!dtls_) return;
  // Records must reach the wire in the order of their DTLS sequence numbers:
  // a record that falls more than the peer's replay window (64) behind is
  // dropped there. Packets come from several threads, so encrypting and
  // queueing happen under one lock; the ICE transport's sending thread does
  // the batching into system calls.
  std::lock_guard lock(wireMutex_);
  tSingle.clear();
  if (!dtls_->encrypt(packet, tSingle) || !wire_) return;
  // Inside a batch scope of ours the scope's end (or, on the event thread,
  // the loop's flush source) wakes the sending thread; elsewhere (the timer
  // thread) the datagram leaves at once.
  const bool batched = BatchScope::current() == &loop_;
  wire_->send(tSingle, !batched);
  if (batched && onEventThread()) loop_.scheduleFlush();
}

void PeerConnectionImpl::onSctpNotice(SctpTransport::Notice notice) {
  if (notice == SctpTransport::Notice::Connected) {
    sendQueue_.setConnected(true);
    openPendingChannels();
  } else {
    // The channels are closed before sends fail for want of a connection:
    // a sender that sees its send fail finds its channel closed, and leaves
    // the report to the close.
    closeAllChannels();
    sendQueue_.setConnected(false);
  }
}

bool PeerConnectionImpl::assignId(DataChannelImpl& channel) {
  // RFC 8832: the DTLS client takes even stream ids, the server odd ones.
  // Ids go round rather than lowest first: a stream just reset may still
  // have its reset in flight at the peer.
  const uint16_t parity = dtls_ && dtls_->role() == DtlsTransport::Role::Client ? 0 : 1;
  for (int tries = 0; tries < 512; ++tries) {
    const uint16_t id = uint16_t((nextStream_ * 2 + parity) % 1024);
    nextStream_ = (nextStream_ + 1) % 512;
    if (!channels_.count(id)) {
      channel.setId(id);
      return true;
    }
  }
  return false;
}

void PeerConnectionImpl::openPendingChannels() {
  auto pending = std::move(pendingChannels_);
  pendingChannels_.clear();
  for (auto& channel : pending) {
    if (!assignId(*channel)) {
      channel->fireError(Error("no free stream id"));
      channel->fireClose();
      continue;
    }
    channels_[channel->id()] = channel;
    dcep::Open open;
    open.label = channel->label();
    open.protocol = channel->protocol();
    auto message = dcep::encodeOpen(open);
    if (Error e = sendQueue_.queue(channel, channel->id(), dcep::kPpidControl, message, 0)) {
      channels_.erase(channel->id());
      channel->fireError(e);
      channel->fireClose();
    }
  }
}

void PeerConnectionImpl::onSctpMessage(uint16_t stream, uint32_t ppid,
                                       std::span<const std::byte> data) {
  if (ppid == dcep::kPpidControl) {
    onControl(stream, data);
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  std::shared_ptr<DataChannelImpl> channel = it->second;
  bool binary;
  switch (ppid) {
    case dcep::kPpidString:
    case dcep::kPpidStringPartial:
      binary = false;
      break;
    case dcep::kPpidStringEmpty:
      binary = false;
      data = {};
      break;
    case dcep::kPpidBinary:
    case dcep::kPpidBinaryPartial:
      binary = true;
      break;
    case dcep::kPpidBinaryEmpty:
      binary = true;
      data = {};
      break;
    default:
      return;  // not a data channel payload
  }
  if (channel->readyState() == DataChannelState::Connecting) {
    // Data before the ACK also means the peer took the channel.
    channel->setState(DataChannelState::Open);
    channel->fireOpen();
  }
  channel->fireMessage(Message{data, binary});
}

void PeerConnectionImpl::onControl(uint16_t stream, std::span<const std::byte> data) {
  auto type = dcep::messageType(data);
  if (!type.ok()) return;
  if (type.value() == dcep::kOpen) {
    auto open = dcep::decodeOpen(data);
    if (!open.ok() || channels_.count(stream)) return;
    auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), open.value().label,
                                                     open.value().protocol,
                                                     DataChannelState::Open);
    channel->setId(stream);
    channels_[stream] = channel;
    auto ack = dcep::encodeAck();
    if (sendQueue_.queue(channel, stream, dcep::kPpidControl, ack, 0)) return;
    if (onDataChannel_) onDataChannel_(channel);
  } else if (type.value() == dcep::kAck) {
    auto it = channels_.find(stream);
    if (it != channels_.end() && it->second->readyState() == DataChannelState::Connecting) {
      it->second->setState(DataChannelState::Open);
      it->second->fireOpen();
    }
  }
}

void PeerConnectionImpl::onIncomingReset(uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  std::shared_ptr<DataChannelImpl> channel = it->second;
  channels_.erase(it);
  sendQueue_.dropChannel(channel);
  channel->fireClose();
}

void PeerConnectionImpl::closeChannel(std::shared_ptr<DataChannelImpl> channel) {
  loop_.post([this, channel] {
    if (tornDown_ || channel->readyState() == DataChannelState::Closed) return;
    auto pending = std::find(pendingChannels_.begin(), pendingChannels_.end(), channel);
    if (pending != pendingChannels_.end()) {
      pendingChannels_.erase(pending);
      channel->fireClose();
      return;
    }
    channel->closeRequested = true;
    channel->setState(DataChannelState::Closing);
    sendQueue_.closeWhenSent(*channel);
  });
}

void PeerConnectionImpl::fail(const Error& error) {
  if (failed_) return;
  failed_ = true;
  std::vector<std::shared_ptr<DataChannelImpl>> all(pendingChannels_);
  for (auto& [id, channel] : channels_) all.push_back(channel);
  for (auto& channel : all) channel->fireError(error);
  closeAllChannels();
}

void PeerConnectionImpl::closeAllChannels() {
  std::vector<std::shared_ptr<DataChannelImpl>> all;
  for (auto& [id, channel] : channels_) all.push_back(channel);
  for (auto& channel : pendingChannels_) all.push_back(channel);
  for (auto& channel : all) channel->setState(DataChannelState::Closed);
  channels_.clear();
  pendingChannels_.clear();
  sendQueue_.clear();
  sendQueue_.wakeSenders();
  for (auto& channel : all) channel->fireClose();
}

// ---------------------------------------------------------------------------
// Sending

void PeerConnectionImpl::scheduleDrain() {
  if (drainScheduled_.exchange(true)) return;
  // On the event thread the packet path drains when its packet is done.
  loop_.post([this] {
    if (!tornDown_ && drainScheduled_) drain();
  }, false);
}

void PeerConnectionImpl::drain() {
  drainScheduled_ = false;
  for (auto& channel : sendQueue_.drain()) channel->fireBufferedAmountLow();
}

}  // namespace rtc
