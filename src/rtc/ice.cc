#include "impl/ice.h"

#include <agent.h>
#include <glib-unix.h>
#include <interfaces.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/text.h"
#include "impl/diagnostics.h"

namespace rtc {
namespace {

// Kernel buffers sized for a full-speed transfer: the sender's bursts must
// not overflow the receiver's socket before its event thread reads them.
// The receive buffer holds a whole SCTP window (at most 6 MiB, see sctp.cc)
// of datagrams, which the kernel charges about 2 KiB each: they pile up
// whenever the thread that reads them is busy (a disk write, CPU lost on a
// loaded machine), and every one lost halves the window.
constexpr int kSocketBuffer = 16 * 1024 * 1024;

// Releasing the relays' allocations at close: one refresh with lifetime 0
// per allocation, retried once, and never more than kReleaseWait of the
// close. The retry timing makes libnice give up within the wait, so its
// close completes (and the agent is freed) even when a server is gone.
constexpr unsigned kReleaseTimeoutMs = 100;  // then 200 ms for the retry
constexpr unsigned kReleaseRetries = 1;
constexpr unsigned kReleaseWaitMs = 500;
// How long libnice reads the selected pair's socket again after we found
// something of its own there (most often the answer to a check of its own
// still in flight when ICE was done), before we read it again: long enough
// for libnice's retransmission of that check to be answered.
constexpr unsigned kDirectRetryMs = 1000;

constexpr unsigned kCheckIntervalMs = 5;

// Datagrams one wakeup reads from our socket at most before the loop runs
// its other sources (timers, tasks, the flush of what the batch answered).
constexpr size_t kMaxDirectRead = 64;

// libnice's log goes to our stderr only when its debugging is asked for
// (NICE_DEBUG, G_MESSAGES_DEBUG): otherwise its warnings about the network
// (an unreachable server, a refused allocation) reach a user of the
// program, to whom they say nothing. Criticals (a call we got wrong) stay.
void quietLibnice() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool debugging = g_getenv("NICE_DEBUG") || g_getenv("G_MESSAGES_DEBUG");
    if (debugging) return;
    for (const char* domain : {"libnice", "libnice-stun", "libnice-socket"})
      g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                               G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

// Resolves a host to an IP literal; numeric addresses pass through.
std::string resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  char text[NI_MAXHOST];
  std::string out;
  if (getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST) == 0)
    out = text;
  freeaddrinfo(result);
  return out;
}

const char* typeName(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

socklen_t lengthOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The MTU of the route to `to` (the interface's, or less where ICMP has
// told the kernel so), less the IP and UDP headers: asked of a socket
// connected to it, which sends nothing.
size_t udpPayloadTo(const sockaddr_storage& to, socklen_t length) {
  const bool v6 = to.ss_family == AF_INET6;
  const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t size = sizeof mtu;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) == 0 &&
                  getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &size) == 0;
  ::close(fd);
  const size_t headers = (v6 ? 40 : 20) + 8;
  return ok && size_t(mtu) > headers ? size_t(mtu) - headers : 0;
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port &&
         std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

}  // namespace

Result<std::unique_ptr<IceTransport>> IceTransport::create(GMainContext* context,
                                                           std::vector<IceServerUrl> servers,
                                                           bool relayOnly, Callbacks callbacks) {
  quietLibnice();
  std::unique_ptr<IceTransport> t(new IceTransport);
  t->callbacks_ = std::move(callbacks);
  t->relayOnly_ = relayOnly;
  t->context_ = context;
  t->agent_ = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!t->agent_) return Error("cannot make an ICE agent");
  // Checks go out at the smallest interval Ta that ICE allows (5 ms; libnice
  // names it its "pacing timer") rather than libnice's 20 ms: each side's
  // first check waits for a tick, and with one pair per side those ticks are
  // most of a small file's transfer.
  g_object_set(t->agent_, "upnp", FALSE, "ice-tcp", FALSE, "force-relay", relayOnly ? TRUE : FALSE,
               "stun-initial-timeout", 200u, "stun-max-retransmissions", 5u, "stun-pacing-timer",
               kCheckIntervalMs, nullptr);

  // Adding any local address stops libnice from finding them itself. The
  // loopback address is added only where there is no other, so that two
  // clients on a host with no network still connect: libnice ranks host
  // candidates by their place in its list of addresses, where loopback comes
  // last and so gets the highest priority, and a peer would then check our
  // 127.0.0.1 (its own loopback) before our real addresses, check
  // intervals lost in every connection's set-up.
  bool haveInterface = false;
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  for (GList* i = ips; i; i = i->next) {
    NiceAddress address;
    if (nice_address_set_from_string(&address, static_cast<const char*>(i->data))) {
      nice_agent_add_local_address(t->agent_, &address);
      haveInterface = true;
    }
  }
  g_list_free_full(ips, g_free);
  if (!haveInterface) {
    NiceAddress loopback;
    nice_address_set_from_string(&loopback, "127.0.0.1");
    nice_agent_add_local_address(t->agent_, &loopback);
  }

  t->stream_ = nice_agent_add_stream(t->agent_, 1);
  if (t->stream_ == 0) return Error("cannot make an ICE stream");
  nice_agent_set_stream_name(t->agent_, t->stream_, "application");

  bool stunSet = false;
  for (const IceServerUrl& s : servers) {
    std::string ip = resolve(s.host);
    if (ip.empty()) continue;  // an unreachable server only costs its candidates
    if (s.kind == IceServerUrl::Kind::Stun) {
      if (s.secure || stunSet) continue;  // libnice takes one plain STUN server
      g_object_set(t->agent_, "stun-server", ip.c_str(), "stun-server-port", unsigned(s.port),
                   nullptr);
      stunSet = true;
    } else {
      NiceRelayType type = s.secure ? NICE_RELAY_TYPE_TURN_TLS
                           : s.tcp  ? NICE_RELAY_TYPE_TURN_TCP
                                    : NICE_RELAY_TYPE_TURN_UDP;
      if (nice_agent_set_relay_info(t->agent_, t->stream_, 1, ip.c_str(), s.port,
                                    s.username.c_str(), s.credential.c_str(), type))
        t->relays_ = true;
    }
  }

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(t->agent_, t->stream_, &ufrag, &pwd))
    return Error("no ICE credentials");
  t->ufrag_ = ufrag;
  t->pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);

  g_signal_connect(t->agent_, "new-candidate-full", G_CALLBACK(&IceTransport::onCandidate), t.get());
  g_signal_connect(t->agent_, "candidate-gathering-done",
                   G_CALLBACK(&IceTransport::onGatheringDone), t.get());
  g_signal_connect(t->agent_, "component-state-changed", G_CALLBACK(&IceTransport::onState),
                   t.get());
  g_signal_connect(t->agent_, "new-selected-pair-full", G_CALLBACK(&IceTransport::onSelectedPair),
                   t.get());
  nice_agent_attach_recv(t->agent_, t->stream_, 1, context,
                         reinterpret_cast<NiceAgentRecvFunc>(&IceTransport::onReceive), t.get());
  t->sender_ = std::make_unique<IceSender>(t->agent_, t->stream_);
  return t;
}

IceTransport::~IceTransport() {
  sender_.reset();  // after it has sent the last datagrams (an ABORT, a close_notify)
  paused_ = true;   // nothing is attached again
  stopDirectReceive(false);
  if (directRetry_) {
    g_source_destroy(directRetry_);
    g_source_unref(directRetry_);
  }
  if (!agent_) return;
  g_signal_handlers_disconnect_by_data(agent_, this);
  nice_agent_attach_recv(agent_, stream_, 1, nullptr, nullptr, nullptr);
  releaseRelays();
  nice_agent_remove_stream(agent_, stream_);
  g_object_unref(agent_);
}

void IceTransport::releaseRelays() {
  // An allocation left behind stays on its server, counting against the
  // user's quota, until its lifetime runs out. libnice releases them all and
  // then calls back on this thread's context, which is run here for it.
  if (!relays_ || !gathering_) return;
  g_object_set(agent_, "stun-initial-timeout", kReleaseTimeoutMs, "stun-max-retransmissions",
               kReleaseRetries, nullptr);
  // Heap-held: should the wait end first, libnice's callback comes later
  // and frees it (invariant: whichever of the two comes second frees it).
  struct Release {
    bool done = false;
    bool abandoned = false;
  };
  auto* release = new Release;
  nice_agent_close_async(
      agent_,
      [](GObject*, GAsyncResult*, gpointer raw) {
        auto* r = static_cast<Release*>(raw);
        if (r->abandoned)
          delete r;
        else
          r->done = true;
      },
      release);
  bool expired = false;
  GSource* timer = g_timeout_source_new(kReleaseWaitMs);
  g_source_set_callback(
      timer,
      [](gpointer raw) -> gboolean {
        *static_cast<bool*>(raw) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context_);
  // Other sources of the context may run meanwhile; the owner has already
  // marked itself torn down, which every task of it checks.
  while (!release->done && !expired) g_main_context_iteration(context_, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  if (release->done)
    delete release;
  else
    release->abandoned = true;
}

void IceTransport::setControlling(bool controlling) {
  controlling_ = controlling;
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
}

void IceTransport::gather() {
  if (gathering_) return;
  gathering_ = true;
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    if (callbacks_.gatheringDone) callbacks_.gatheringDone();
  }
}

Error IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str()))
    return Error("bad remote ICE credentials");
  remoteUfrag_ = ufrag;
  return {};
}

Error IceTransport::addRemoteCandidate(const sdp::Candidate& c) {
  if (gd::text::lower(c.transport) != "udp" || c.component != 1) return {};
  NiceCandidateType type;
  const std::string kind = gd::text::lower(c.type);
  if (kind == "host")
    type = NICE_CANDIDATE_TYPE_HOST;
  else if (kind == "srflx")
    type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  else if (kind == "prflx")
    type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  else if (kind == "relay")
    type = NICE_CANDIDATE_TYPE_RELAYED;
  else
    return Error("unknown candidate type: " + c.type);
  NiceAddress address;
  if (!nice_address_set_from_string(&address, c.address.c_str()))
    return {};  // a host name (mDNS) we cannot resolve here
  nice_address_set_port(&address, c.port);
  NiceCandidate* candidate = nice_candidate_new(type);
  candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  candidate->addr = address;
  candidate->priority = c.priority;
  candidate->stream_id = stream_;
  candidate->component_id = 1;
  g_strlcpy(candidate->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  if (!c.relatedAddress.empty() &&
      nice_address_set_from_string(&candidate->base_addr, c.relatedAddress.c_str()))
    nice_address_set_port(&candidate->base_addr, c.relatedPort);
  GSList* list = g_slist_append(nullptr, candidate);
  int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free(list);
  nice_candidate_free(candidate);
  if (added < 0) return Error("candidate rejected");
  return {};
}

void IceTransport::attachLibnice(bool on) {
  nice_agent_attach_recv(agent_, stream_, 1, context_,
                         on ? reinterpret_cast<NiceAgentRecvFunc>(&IceTransport::onReceive) : nullptr,
                         on ? this : nullptr);
}

void IceTransport::pauseReceive() {
  if (paused_) return;
  paused_ = true;
  if (directSocket_)
    watchDirect(false);
  else
    attachLibnice(false);
}

void IceTransport::resumeReceive() {
  if (!paused_) return;
  paused_ = false;
  if (directSocket_)
    watchDirect(true);
  else
    attachLibnice(true);
}

void IceTransport::remoteGatheringDone() {
  nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

GSocket* IceTransport::directPair(sockaddr_storage* to, socklen_t* length) {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_, 1, &local, &remote) || !local || !remote ||
      local->type == NICE_CANDIDATE_TYPE_RELAYED || local->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
      remote->transport != NICE_CANDIDATE_TRANSPORT_UDP)
    return nullptr;
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, 1);  // a new reference, or null
  if (!socket) return nullptr;
  *to = {};
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(to));
  *length = lengthOf(*to);
  if (g_socket_get_socket_type(socket) != G_SOCKET_TYPE_DATAGRAM ||
      (to->ss_family != AF_INET && to->ss_family != AF_INET6)) {
    g_object_unref(socket);
    return nullptr;
  }
  return socket;
}

size_t IceTransport::pathMtu() {
  sockaddr_storage to{};
  socklen_t length = 0;
  GSocket* socket = directPair(&to, &length);
  if (!socket) return 0;
  g_object_unref(socket);
  return udpPayloadTo(to, length);
}

void IceTransport::updateDirectPath() {
  sockaddr_storage to{};
  socklen_t length = 0;
  GSocket* socket = directPair(&to, &length);
  sender_->setDirectPath(socket, to, length);
}

void IceTransport::startDirectReceive() {
  if (directSocket_ || directRetry_ || !ready_ || remoteUfrag_.empty()) return;
  directSocket_ = directPair(&directPeer_, &directPeerLength_);
  if (!directSocket_) return;
  responder_ = std::make_unique<BindingResponder>(ufrag_, pwd_, remoteUfrag_, controlling_);
  receiver_.attach(g_socket_get_fd(directSocket_));
  if (diagnosticLog()) diagnosticLog()("ice: we read the selected pair's socket");
  if (paused_) return;  // resumeReceive() starts the watch
  attachLibnice(false);
  watchDirect(true);
}

void IceTransport::stopDirectReceive(bool forAWhile) {
  if (forAWhile && !directRetry_) {
    directRetry_ = g_timeout_source_new(kDirectRetryMs);
    g_source_set_callback(
        directRetry_,
        [](gpointer self) -> gboolean {
          auto* t = static_cast<IceTransport*>(self);
          g_source_unref(t->directRetry_);
          t->directRetry_ = nullptr;
          t->startDirectReceive();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(directRetry_, context_);
    if (diagnosticLog())
      diagnosticLog()("ice: libnice reads the selected pair's socket for " + std::to_string(kDirectRetryMs) +
                      " ms: a datagram of its own came");
  }
  if (!directSocket_) return;
  watchDirect(false);
  receiver_.detach();
  responder_.reset();
  g_object_unref(directSocket_);
  directSocket_ = nullptr;
  if (!paused_) attachLibnice(true);
}

void IceTransport::watchDirect(bool on) {
  if (on == (directSource_ != nullptr)) return;
  if (!on) {
    // Also from inside its own dispatch: GLib holds the source until it returns.
    g_source_destroy(directSource_);
    g_source_unref(directSource_);
    directSource_ = nullptr;
    return;
  }
  directSource_ = g_unix_fd_source_new(g_socket_get_fd(directSocket_), G_IO_IN);
  GUnixFDSourceFunc readable = [](int, GIOCondition, gpointer self) -> gboolean {
    static_cast<IceTransport*>(self)->readDirect();
    return G_SOURCE_CONTINUE;
  };
  g_source_set_callback(directSource_, G_SOURCE_FUNC(readable), this, nullptr);
  g_source_attach(directSource_, context_);
}

void IceTransport::readDirect() {
  // Batches are read until the socket is empty, kMaxDirectRead datagrams
  // have been read, or the packet callback paused receiving: one wakeup of
  // the loop then carries many datagrams in and the answers they cause out
  // together. A batch is handled whole even if the callback pauses: its
  // datagrams are out of the socket already.
  bool foreign = false;
  const int fd = g_socket_get_fd(directSocket_);
  size_t read = 0;
  if (callbacks_.batch) callbacks_.batch(true);
  while (!foreign && !paused_ && read < kMaxDirectRead) {
    read += receiver_.receive([&](const sockaddr_storage& from, std::span<const std::byte> datagram) {
      if (datagram.empty()) return;
      if (!sameAddress(from, directPeer_)) {
        foreign = true;
        return;
      }
      const unsigned first = std::to_integer<unsigned>(datagram[0]);
      if (first >= 4) {  // DTLS, or something libnice would pass on as well
        if (callbacks_.packet) callbacks_.packet(datagram);
        return;
      }
      switch (responder_->handle(datagram, from, lengthOf(from), answer_)) {
        case BindingResponder::Verdict::Answered:
          ::sendto(fd, answer_.data(), answer_.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&from), lengthOf(from));
          break;
        case BindingResponder::Verdict::Ignored:
          break;
        case BindingResponder::Verdict::Foreign:
          foreign = true;
          break;
      }
    });
    if (receiver_.drained()) break;
  }
  if (callbacks_.batch) callbacks_.batch(false);
  if (foreign) stopDirectReceive(true);
}

void IceTransport::onSelectedPair(NiceAgent*, unsigned, unsigned, void*, void*, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  t->updateDirectPath();
  if (t->directSocket_) {
    t->stopDirectReceive(false);
    t->startDirectReceive();
  }
}

void IceTransport::enlargeSocketBuffers() {
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_, 1);
  if (!sockets) return;
  for (guint i = 0; i < sockets->len; ++i) {
    int fd = g_socket_get_fd(static_cast<GSocket*>(g_ptr_array_index(sockets, i)));
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
      const int forced = option == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
      if (setsockopt(fd, SOL_SOCKET, forced, &kSocketBuffer, sizeof kSocketBuffer) != 0)
        setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
  g_ptr_array_unref(sockets);
}

void IceTransport::onCandidate(NiceAgent*, void* raw, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  auto* c = static_cast<NiceCandidate*>(raw);
  if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  if (t->relayOnly_ && c->type != NICE_CANDIDATE_TYPE_RELAYED) return;
  sdp::Candidate out;
  out.foundation = c->foundation;
  out.component = c->component_id;
  out.transport = "udp";
  out.priority = c->priority;
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, text);
  out.address = text;
  out.port = uint16_t(nice_address_get_port(&c->addr));
  out.type = typeName(c->type);
  if (t->relayOnly_) {
    // A relayed candidate's base is a host address, which the relay-only
    // policy exists to keep from the peer.
    out.relatedAddress = "0.0.0.0";
    out.relatedPort = 0;
  } else if (c->type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&c->base_addr)) {
    nice_address_to_string(&c->base_addr, text);
    out.relatedAddress = text;
    out.relatedPort = uint16_t(nice_address_get_port(&c->base_addr));
  }
  if (t->callbacks_.candidate) t->callbacks_.candidate(out);
}

void IceTransport::onGatheringDone(NiceAgent*, unsigned, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  t->enlargeSocketBuffers();
  if (t->callbacks_.gatheringDone) t->callbacks_.gatheringDone();
}

void IceTransport::onState(NiceAgent*, unsigned, unsigned, unsigned state, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) &&
      !t->connected_) {
    t->connected_ = true;
    t->enlargeSocketBuffers();
    t->updateDirectPath();
    if (t->callbacks_.connected) t->callbacks_.connected(true);
  } else if (state == NICE_COMPONENT_STATE_FAILED && !t->failed_) {
    t->failed_ = true;
    if (t->callbacks_.connected) t->callbacks_.connected(false);
  }
  // Every check has concluded: the peer's checks from now on are consent
  // checks of the selected pair, which we can answer ourselves.
  if (state == NICE_COMPONENT_STATE_READY && !t->ready_) {
    t->ready_ = true;
    t->startDirectReceive();
  }
}

void IceTransport::onReceive(NiceAgent*, unsigned, unsigned, unsigned size, char* data,
                             void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (t->callbacks_.packet) t->callbacks_.packet(std::span(reinterpret_cast<const std::byte*>(data), size));
}

}  // namespace rtc
