#include "rtc/peer_connection.h"

#include <glib.h>
#include <openssl/rand.h>

#include "rtc/dcep.h"

namespace rtc {

// The peer connection whose SCTP calls this thread is inside. Datagrams
// produced meanwhile wait in the ICE transport's queue (in sequence order)
// and leave together, several per system call, when the outermost scope ends
// (or its batch is full).
struct OutputBatch {
  PeerConnectionImpl* owner = nullptr;
};

namespace {

thread_local OutputBatch tBatch;
thread_local Datagrams tSingle;  // one encrypted packet on its way to the queue

class BatchScope {
 public:
  explicit BatchScope(PeerConnectionImpl* pc) {
    if (!tBatch.owner) {
      tBatch.owner = pc;
      outer_ = true;
    }
  }
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

 private:
  bool outer_ = false;
};

std::string randomDigits(size_t n) {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += char('0' + bytes[i % sizeof bytes] % 10);
  if (out[0] == '0') out[0] = '1';
  return out;
}

}  // namespace

// The batch is flushed through the owner's ICE transport, which outlives
// every SCTP call (it is released after the association).
struct BatchFlush {
  static void flush(PeerConnectionImpl* pc);
};

BatchScope::~BatchScope() {
  if (!outer_) return;
  PeerConnectionImpl* pc = tBatch.owner;
  BatchFlush::flush(pc);
  tBatch.owner = nullptr;
}

// ---------------------------------------------------------------------------
// Public handle

namespace {

class PeerConnectionHandle : public PeerConnection {
 public:
  explicit PeerConnectionHandle(std::shared_ptr<PeerConnectionImpl> impl) : impl_(std::move(impl)) {}
  ~PeerConnectionHandle() override { impl_->close(); }

  Result<SessionDescription> createOffer() override { return impl_->createOffer(); }
  Result<SessionDescription> createAnswer() override { return impl_->createAnswer(); }
  Error setLocalDescription(const SessionDescription& d) override {
    return impl_->setLocalDescription(d);
  }
  Error setRemoteDescription(const SessionDescription& d) override {
    return impl_->setRemoteDescription(d);
  }
  std::optional<SessionDescription> localDescription() const override {
    return impl_->localDescription();
  }
  void onIceCandidate(std::function<void(const std::optional<IceCandidate>&)> h) override {
    impl_->onIceCandidate(std::move(h));
  }
  Error addIceCandidate(const IceCandidate& c) override { return impl_->addIceCandidate(c); }
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label) override {
    return impl_->createDataChannel(label);
  }
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h) override {
    impl_->onDataChannel(std::move(h));
  }
  void close() override { impl_->close(); }

 private:
  std::shared_ptr<PeerConnectionImpl> impl_;
};

}  // namespace

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const Configuration& config) {
  auto impl = PeerConnectionImpl::create(config);
  if (!impl.ok()) return impl.error();
  return std::shared_ptr<PeerConnection>(std::make_shared<PeerConnectionHandle>(impl.value()));
}

// ---------------------------------------------------------------------------
// Event loop

Result<std::shared_ptr<PeerConnectionImpl>> PeerConnectionImpl::create(const Configuration& config) {
  for (const IceServer& server : config.iceServers) {
    if (server.urls.empty()) return Error("ICE server without URLs");
    for (const std::string& url : server.urls) {
      auto parsed = parseIceServerUrl(url, server.username, server.credential);
      if (!parsed.ok()) return parsed.error();
    }
  }
  auto certificate = Certificate::generate();
  if (!certificate.ok()) return certificate.error();

  std::shared_ptr<PeerConnectionImpl> pc(new PeerConnectionImpl);
  pc->certificate_ = certificate.value();
  pc->sessionId_ = randomDigits(16);
  pc->context_ = g_main_context_new();
  pc->loop_ = g_main_loop_new(pc->context_, FALSE);
  pc->thread_ = std::thread([self = pc] { self->run(); });
  pc->threadId_ = pc->thread_.get_id();
  Error error = pc->call<Error>([&] { return pc->start(config); }, Error("peer connection closed"));
  if (error) {
    pc->close();
    return error;
  }
  return pc;
}

PeerConnectionImpl::~PeerConnectionImpl() {
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) {
    if (onEventThread())
      thread_.detach();
    else
      thread_.join();
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

void PeerConnectionImpl::run() {
  g_main_context_push_thread_default(context_);
  // Everything this thread sends belongs to this peer connection: its
  // datagrams collect in the batch until the loop has read all that is
  // waiting (or the batch is full), then leave together.
  tBatch.owner = this;
  static GSourceFuncs flushFuncs = {
      nullptr, nullptr,
      [](GSource* source, GSourceFunc, gpointer self) -> gboolean {
        g_source_set_ready_time(source, -1);
        BatchFlush::flush(static_cast<PeerConnectionImpl*>(self));
        return G_SOURCE_CONTINUE;
      },
      nullptr, nullptr, nullptr};
  flushSource_ = g_source_new(&flushFuncs, sizeof(GSource));
  g_source_set_callback(flushSource_, nullptr, this, nullptr);
  g_source_set_ready_time(flushSource_, -1);
  g_source_attach(flushSource_, context_);
  g_main_loop_run(loop_);
  g_source_destroy(flushSource_);
  g_source_unref(flushSource_);
  flushSource_ = nullptr;
  tBatch.owner = nullptr;
  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(tasksMutex_);
    loopEnded_ = true;
    rest.swap(tasks_);
  }
  // Tasks posted before the loop ended still run, so that no caller of
  // call() waits for ever; they find the connection torn down.
  for (auto& task : rest) task();
  g_main_context_pop_thread_default(context_);
}

bool PeerConnectionImpl::post(std::function<void()> task, bool urgent) {
  bool wake;
  {
    std::lock_guard lock(tasksMutex_);
    if (loopEnded_) return false;
    wake = tasks_.empty();
    tasks_.push_back(std::move(task));
    if (urgent) tasksPending_ = true;
  }
  if (wake) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
          static_cast<PeerConnectionImpl*>(self)->runTasks();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  return true;
}

void PeerConnectionImpl::scheduleFlush() {
  if (flushSource_) g_source_set_ready_time(flushSource_, 0);
}

void PeerConnectionImpl::runTasks() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(tasksMutex_);
    now.swap(tasks_);
    tasksPending_ = false;
  }
  for (auto& task : now) task();
}

template <typename R>
R PeerConnectionImpl::call(std::function<R()> task, R ifClosed) {
  if (onEventThread()) return task();
  std::mutex m;
  std::condition_variable cv;
  std::optional<R> result;
  bool posted = post([&] {
    R r = task();
    std::lock_guard lock(m);
    result = std::move(r);
    cv.notify_one();
  });
  if (!posted) return ifClosed;
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

void PeerConnectionImpl::close() {
  closing_ = true;
  if (onEventThread()) {
    // From a handler: tear down once it has returned.
    post([this] { teardown(); });
    return;
  }
  call<bool>([this] { teardown(); return true; }, true);
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void PeerConnectionImpl::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  closing_ = true;
  if (dtlsTimer_) {
    g_source_destroy(dtlsTimer_);
    g_source_unref(dtlsTimer_);
    dtlsTimer_ = nullptr;
  }
  std::unique_ptr<SctpTransport> sctp;
  {
    std::lock_guard lock(sendMutex_);
    sctp = std::move(sctp_);
    sctpUp_ = false;
    for (Outgoing& o : queue_) o.channel->buffered() -= o.accounted;
    queue_.clear();
  }
  sendSpace_.notify_all();
  // The peer learns at once: ABORT, then close_notify.
  if (sctp) sctp->abort();
  sctp.reset();
  if (dtls_) dtls_->shutdown();
  BatchFlush::flush(this);
  closeAllChannels();
  dtls_.reset();
  ice_.reset();
  onIceCandidate_ = nullptr;
  onDataChannel_ = nullptr;
  g_main_loop_quit(loop_);
}

// ---------------------------------------------------------------------------
// Signalling

Error PeerConnectionImpl::start(const Configuration& config) {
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
  auto ice = IceTransport::create(context_, std::move(servers),
                                  config.iceTransportPolicy == IceTransportPolicy::Relay,
                                  std::move(callbacks));
  if (!ice.ok()) return ice.error();
  ice_ = std::move(ice.value());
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
  return call<Result<SessionDescription>>(
      [this]() -> Result<SessionDescription> {
        if (tornDown_) return Error("peer connection closed");
        if (remote_ && !local_) return Error("cannot offer with a remote offer set");
        return describe(SdpType::Offer);
      },
      Error("peer connection closed"));
}

Result<SessionDescription> PeerConnectionImpl::createAnswer() {
  return call<Result<SessionDescription>>(
      [this]() -> Result<SessionDescription> {
        if (tornDown_) return Error("peer connection closed");
        if (!remote_ || remoteType_ != SdpType::Offer) return Error("no remote offer to answer");
        return describe(SdpType::Answer);
      },
      Error("peer connection closed"));
}

Error PeerConnectionImpl::setLocalDescription(const SessionDescription& description) {
  return call<Error>(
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
  return call<Error>(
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
        std::string algorithm = d.fingerprintAlgorithm;
        for (char& c : algorithm) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (algorithm != "sha-256") return Error("unsupported fingerprint algorithm");
        if (description.type == SdpType::Answer && d.setup == sdp::Setup::ActPass)
          return Error("answer with a=setup:actpass");
        if (Error e = ice_->setRemoteCredentials(d.iceUfrag, d.icePwd)) return e;
        remote_ = d;
        remoteType_ = description.type;
        {
          std::lock_guard lock(sendMutex_);
          remoteMaxMessage_ = d.maxMessageSize == 0 ? SIZE_MAX : d.maxMessageSize;
        }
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
  return call<Out>(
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
  call<bool>([&] {
    if (!tornDown_) onIceCandidate_ = std::move(handler);
    return true;
  }, true);
}

void PeerConnectionImpl::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  call<bool>([&] {
    if (!tornDown_) onDataChannel_ = std::move(handler);
    return true;
  }, true);
}

Error PeerConnectionImpl::addIceCandidate(const IceCandidate& candidate) {
  return call<Error>(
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
  return call<Out>(
      [&]() -> Out {
        if (tornDown_ || failed_) return Error("peer connection closed");
        auto channel = std::make_shared<DataChannelImpl>(weak_from_this(), label, "",
                                                         DataChannelState::Connecting);
        pendingChannels_.push_back(channel);
        if (sctpUp_) openPendingChannels();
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
    if (sctp_) sctp_->handlePacket(record);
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
  g_source_attach(dtlsTimer_, context_);
}

void PeerConnectionImpl::onIcePacket(std::span<const std::byte> packet) {
  if (packet.empty() || !dtls_ || tornDown_) return;
  const unsigned first = std::to_integer<unsigned>(packet[0]);
  if (first < 20 || first > 63) return;  // not DTLS (RFC 7983)
  BatchScope scope(this);
  Error error;
  auto event = dtls_->handleDatagram(packet, &error);
  if (event != DtlsTransport::Event::None) onDtlsEvent(event, error);
  else if (!dtls_->connected()) armDtlsTimer();
  if (drainScheduled_.load(std::memory_order_relaxed)) drain();
  if (tasksPending_.load(std::memory_order_relaxed) && ice_) {
    // Let the loop run the waiting tasks, then read on.
    ice_->pauseReceive();
    post([this] {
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
        post([this, stream, ppid, copy = std::move(copy)] {
          if (!tornDown_) onSctpMessage(stream, ppid, copy);
        });
      };
      callbacks.notice = [this](SctpTransport::Notice n) {
        if (onEventThread()) {
          onSctpNotice(n);
          return;
        }
        post([this, n] {
          if (!tornDown_) onSctpNotice(n);
        });
      };
      callbacks.incomingReset = [this](uint16_t stream) {
        if (onEventThread()) {
          onIncomingReset(stream);
          return;
        }
        post([this, stream] {
          if (!tornDown_) onIncomingReset(stream);
        });
      };
      callbacks.writable = [this] { scheduleDrain(); };
      auto sctp = SctpTransport::create(5000, remote_->sctpPort, std::move(callbacks));
      if (!sctp.ok()) {
        fail(sctp.error());
        return;
      }
      {
        std::lock_guard lock(sendMutex_);
        sctp_ = std::move(sctp.value());
      }
      if (Error e = sctp_->connect()) fail(e);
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

void BatchFlush::flush(PeerConnectionImpl* pc) {
  if (pc->ice_) pc->ice_->flush();
}

void PeerConnectionImpl::onSctpPacket(std::span<const std::byte> packet) {
  if (!dtls_) return;
  // Records must reach the wire in the order of their DTLS sequence numbers:
  // a record that falls more than the peer's replay window (64) behind is
  // dropped there. Packets come from several threads, so encrypting and
  // queueing happen under one lock; the ICE transport's sending thread does
  // the batching into system calls.
  std::lock_guard lock(wireMutex_);
  tSingle.clear();
  if (!dtls_->encrypt(packet, tSingle) || !ice_) return;
  // Inside a batch scope of ours the scope's end (or, on the event thread,
  // the loop's flush source) wakes the sending thread; elsewhere (the timer
  // thread) the datagram leaves at once.
  const bool batched = tBatch.owner == this;
  ice_->send(tSingle, !batched);
  if (batched && onEventThread()) scheduleFlush();
}

void PeerConnectionImpl::onSctpNotice(SctpTransport::Notice notice) {
  if (notice == SctpTransport::Notice::Connected) {
    {
      std::lock_guard lock(sendMutex_);
      sctpUp_ = true;
    }
    openPendingChannels();
  } else {
    {
      std::lock_guard lock(sendMutex_);
      sctpUp_ = false;
    }
    closeAllChannels();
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
    if (Error e = queueMessage(channel, channel->id(), dcep::kPpidControl, message, 0)) {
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
    if (queueMessage(channel, stream, dcep::kPpidControl, ack, 0)) return;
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
  {
    std::lock_guard lock(sendMutex_);
    for (auto q = queue_.begin(); q != queue_.end();) {
      // A message already partly handed to usrsctp must be finished.
      if (q->channel == channel && q->offset == 0) {
        channel->buffered() -= q->accounted;
        q = queue_.erase(q);
      } else {
        ++q;
      }
    }
    if (!channel->resetSent && sctp_) {
      channel->resetSent = true;
      sctp_->resetStream(stream);
    }
  }
  sendSpace_.notify_all();
  channel->fireClose();
}

void PeerConnectionImpl::closeChannel(std::shared_ptr<DataChannelImpl> channel) {
  post([this, channel] {
    if (tornDown_ || channel->readyState() == DataChannelState::Closed) return;
    auto pending = std::find(pendingChannels_.begin(), pendingChannels_.end(), channel);
    if (pending != pendingChannels_.end()) {
      pendingChannels_.erase(pending);
      channel->fireClose();
      return;
    }
    channel->closeRequested = true;
    channel->setState(DataChannelState::Closing);
    sendSpace_.notify_all();
    std::lock_guard lock(sendMutex_);
    if (channel->buffered().load() == 0 && !channel->resetSent && sctp_) {
      channel->resetSent = true;
      sctp_->resetStream(channel->id());
    }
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
  channels_.clear();
  pendingChannels_.clear();
  {
    std::lock_guard lock(sendMutex_);
    for (Outgoing& o : queue_) o.channel->buffered() -= o.accounted;
    queue_.clear();
  }
  for (auto& channel : all) channel->setState(DataChannelState::Closed);
  sendSpace_.notify_all();
  for (auto& channel : all) channel->fireClose();
}

// ---------------------------------------------------------------------------
// Sending

Error PeerConnectionImpl::sendMessage(DataChannelImpl& channel, uint32_t ppid,
                                      std::span<const std::byte> data) {
  if (closing_) return Error("peer connection closed");
  if (channel.readyState() != DataChannelState::Open) return Error("data channel not open");
  {
    std::lock_guard lock(sendMutex_);
    if (data.size() > remoteMaxMessage_) return Error("message too large");
  }
  if (Error e = queueMessage(channel.shared_from_this(), channel.id(), ppid, data, data.size()))
    return e;
  if (!onEventThread() && channel.buffered().load() > kHighWater) {
    std::unique_lock lock(sendMutex_);
    ++sendWaiters_;
    sendSpace_.wait(lock, [&] {
      return channel.buffered().load() <= kHighWater ||
             channel.readyState() != DataChannelState::Open || closing_.load();
    });
    --sendWaiters_;
  }
  return {};
}

Error PeerConnectionImpl::queueMessage(std::shared_ptr<DataChannelImpl> channel, uint16_t stream,
                                       uint32_t ppid, std::span<const std::byte> data,
                                       size_t accounted) {
  // An empty message travels as one byte under its own PPID (RFC 8831).
  static const std::byte kZero[1] = {std::byte(0)};
  std::span<const std::byte> payload = data.empty() ? std::span<const std::byte>(kZero) : data;
  BatchScope scope(this);  // flushed after the lock below is released
  std::lock_guard lock(sendMutex_);
  if (!sctp_ || !sctpUp_) return Error("not connected");
  size_t offset = 0;
  if (queue_.empty()) {
    while (offset < payload.size()) {
      const size_t part = std::min(SctpTransport::kMaxPart, payload.size() - offset);
      ptrdiff_t n = sctp_->send(stream, ppid, payload.subspan(offset, part),
                                offset + part == payload.size());
      if (n < 0) return Error("send failed");
      if (n == 0) break;
      offset += size_t(n);
    }
    if (offset == payload.size()) return {};
  }
  Outgoing o;
  o.channel = std::move(channel);
  o.stream = stream;
  o.ppid = ppid;
  o.data.assign(payload.begin() + ptrdiff_t(offset), payload.end());
  o.accounted = accounted;
  o.channel->buffered() += accounted;
  queue_.push_back(std::move(o));
  return {};
}

void PeerConnectionImpl::scheduleDrain() {
  if (drainScheduled_.exchange(true)) return;
  // On the event thread the packet path drains when its packet is done.
  post([this] {
    if (!tornDown_ && drainScheduled_) drain();
  }, false);
}

void PeerConnectionImpl::drain() {
  drainScheduled_ = false;
  std::vector<std::shared_ptr<DataChannelImpl>> low;
  bool waiters;
  {
    BatchScope scope(this);
    std::lock_guard lock(sendMutex_);
    waiters = sendWaiters_ > 0;
    if (!sctp_) return;
    while (!queue_.empty()) {
      Outgoing& o = queue_.front();
      const size_t part = std::min(SctpTransport::kMaxPart, o.data.size() - o.offset);
      ptrdiff_t n = sctp_->send(o.stream, o.ppid, std::span(o.data).subspan(o.offset, part),
                                o.offset + part == o.data.size());
      if (n == 0) break;
      if (n > 0) {
        o.offset += size_t(n);
        if (o.offset < o.data.size()) continue;
      }
      // Sent whole, or failed: either way it leaves the queue.
      const size_t before = o.channel->buffered().fetch_sub(o.accounted);
      const size_t after = before - o.accounted;
      const size_t threshold = o.channel->threshold();
      if (o.accounted && before > threshold && after <= threshold) low.push_back(o.channel);
      if (after == 0 && o.channel->closeRequested && !o.channel->resetSent) {
        o.channel->resetSent = true;
        sctp_->resetStream(o.stream);
      }
      queue_.pop_front();
    }
  }
  if (waiters) sendSpace_.notify_all();  // a futex call per drain otherwise
  for (auto& channel : low) channel->fireBufferedAmountLow();
}

}  // namespace rtc
