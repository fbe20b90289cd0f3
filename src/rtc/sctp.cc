#include "impl/sctp.h"

#include "impl/sctp_chunks.h"
#include "sctp/crc32c.h"

#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>


namespace rtc {
namespace {

// Packets start at the size every path carries and grow once a probe has
// shown that this one carries more (MtuProbe). usrsctp never raises an
// association's MTU once it has one, so the association starts at the
// probed size and the fragment size holds DATA chunks to what fits the
// base until the probe is answered; without an answer the MTU is lowered to
// the base. Until then usrsctp may still bundle chunks into a packet past
// the base, which leaves as several packets instead (MtuProbe::split).
constexpr uint32_t kBaseMtu = MtuProbe::kBase;
constexpr uint32_t kProbedMtu = MtuProbe::kProbed;
// What to give usrsctp for packets of `size` bytes: it adds the common
// header (12) to an AF_CONN address's MTU, and takes SCTP_MAXSEG as the
// user data per chunk less an IPv4 header's 20 (the DATA chunk header is
// 16). Both measured on usrsctp 0.9.5.
constexpr uint32_t usrsctpMtu(uint32_t size) { return size - 12; }
constexpr uint32_t usrsctpMaxSeg(uint32_t size) { return size - 12 - 16 - 20; }
// The inverse of usrsctpMtu; 0 (no association) stays 0.
constexpr uint32_t packetSize(uint32_t mtu) { return mtu ? mtu + 12 : 0; }
// The send buffer holds everything unacknowledged, so it caps the window:
// 6 MiB keeps a 100 ms path at TCP's rate and a sender's peak RSS near
// 40 MiB. usrsctp charges each received chunk's overhead to the window it
// advertises, so the receive buffer is larger than the peer's send buffer
// to leave that the limit.
constexpr int kSendBuffer = 6 * 1024 * 1024;
// Within that the send buffer follows the path: kSendBufferGain times what
// the path delivers per smallest RTT (the bandwidth-delay product), at
// least kMinSendBuffer, and never more than a 300 MiB/s path of that RTT
// would need. The window cannot outgrow it, so a bottleneck's queue, which
// usrsctp's loss-driven window would fill until it overflows (a 100 Mbit/s
// link with a queue of one product lost ~2,000 packets per 64 MiB and ran
// at a sixth of its rate), stays short. The gain leaves the window room to
// double each round trip while it grows. A larger window than the path
// needs also lengthens usrsctp's queues, which it walks on every SACK: on
// loopback 6 MiB cut the rate from 130 to 85 MiB/s. The smallest RTT, not
// the current one: a receiver that is slower than the path queues what
// arrives, the RTT grows with the queue, and a buffer that grew with the
// RTT would make the queue longer still (at RTT 0 it reached 6 MiB and
// 48 ms, and cut the rate by a fifth).
constexpr int kMinSendBuffer = 1024 * 1024;
constexpr int64_t kSendBufferPerMsOfRtt = 300 * 1024;
constexpr uint64_t kSendBufferGain = 2;
// Retuned once per smallest RTT within these bounds: a new size shows in
// the rate one round trip later, and while the window grows each round
// trip lets it double.
constexpr auto kMinSendBufferRetune = std::chrono::milliseconds(20);
constexpr auto kMaxSendBufferRetune = std::chrono::milliseconds(200);
constexpr int kReceiveBuffer = 8 * 1024 * 1024;
// usrsctp's default (512) caps the chunks queued per association, which
// held a 1 MiB window at 600 KB; this covers both buffers full of chunks.
constexpr uint32_t kMaxChunksOnQueue = 16384;
constexpr uint32_t kSendThreshold = kMinSendBuffer / 4;
constexpr uint16_t kStreams = 1024;
// Packets leave at twice the window per (smallest) RTT: enough for slow
// start to grow the window, and no burst of a whole window, which a receiver
// whose reading thread is busy for a moment (a browser's network process)
// loses from its socket buffer and answers with a halved window. Below
// kMinPacedRttMs (a LAN, loopback) the sender is never faster than the
// path, and pacing would only cost wakeups.
constexpr uint64_t kPacingGain = 2;
constexpr uint32_t kMinPacedRttMs = 10;
constexpr auto kPacingRetune = std::chrono::milliseconds(5);
constexpr auto kTimerTick = std::chrono::milliseconds(10);
// A loss trap: on a long path random losses (not a queue) can hold the
// window below HighSpeed TCP's range, where each loss halves it and it
// grows one packet per round trip; usrsctp's retransmission timer then
// also fires now and then and drops it to one packet. 50 ms with one loss
// in a thousand ran at ~1 MiB/s that way in two runs of five (which ones
// depended only on where the losses fell) and at ~10 MiB/s in the others.
// When the window has stayed under kTrapWindow for kTrapHold after losses,
// the smoothed RTT is within a quarter of the smallest (no queue: the
// losses are not congestion) and the application is waiting to send, the
// window starts again at kTrapWindow, in slow start; the next time waits
// twice as long, then every kTrapMaxRetry, until the window has been well
// out of it. From kTrapWindow up, cuts for random losses are given back
// (kUndoCut below). On a path whose bottleneck drops packets without a
// queue this costs at most a burst of kTrapWindow a second. Starting there
// rather than at 3 packets, as a new association does, gave 20 ms with 1%
// loss 11.7 / 14.4 / 13.0 MiB/s against 10.6 / 13.6 / 9.2: a slow start
// from 3 packets meets a loss before it gets far. It often does so again
// after the first escape; with kTrapRetry 250 ms rather than 500 (the
// second escape half a second after the first, not a second) 20 ms with
// 1% loss had one run in 24 under 16 MiB/s instead of five (eight seeds,
// three runs each; medians 19.2 against 19.0).
constexpr auto kTrapCheck = std::chrono::milliseconds(250);
constexpr uint32_t kTrapWindow = 64 * 1024;
constexpr auto kTrapHold = std::chrono::milliseconds(250);
constexpr auto kTrapRetry = std::chrono::milliseconds(250);
constexpr auto kTrapMaxRetry = std::chrono::seconds(1);
constexpr auto kTrapMinRtt = std::chrono::milliseconds(10);
// Random loss. usrsctp's window follows losses alone: each one cuts it (by
// half, or by HighSpeed TCP's smaller share once it is large), and it grows
// back one packet per round trip. With random losses on a long path (1% at
// 20 ms, 0.1% at 50 ms) that keeps it far below what the path carries,
// whatever the path's capacity. When a window of kTrapWindow or more has
// just been cut as a fast retransmit cuts it (to less than kUndoCut of what
// it was at the last look, and not below kUndoFloor of it: a timeout leaves
// one packet) and the smoothed RTT shows no queue, the loss was not congestion,
// and the window goes back to what it was, but never past kUndoGain times
// what the path delivers per smallest RTT. The send buffer, which follows
// what the path delivers (kSendBufferGain times its bandwidth-delay
// product), caps what is in flight anyway, so the window cannot outgrow a
// bottleneck that drops without queueing by much; a bottleneck that queues
// shows it in the RTT and keeps usrsctp's cuts. Smaller windows are the
// loss trap's (above). Looked at kUndoChecksPerRtt times per smallest RTT,
// on paths of kTrapMinRtt or more. 20 ms with 1% loss went from 1.0 / 4.0 /
// 2.4 MiB/s (three seeds, 32 MiB) to 10.9 / 12.5 / 10.7.
constexpr double kUndoCut = 0.85;
constexpr double kUndoFloor = 0.45;
constexpr double kUndoGain = 1.25;
constexpr int64_t kUndoChecksPerRtt = 8;
// usrsctp's retransmission timer does not follow RFC 9260 6.3.2 R3: a SACK
// without gap reports, however far it moves the cumulative
// acknowledgement, does not restart it. It runs from the first DATA chunk
// until nothing is in flight, so during a transfer it fires every RTO (1 s,
// then 2 s after each firing) whatever comes back. Each firing marks for
// resending what was sent more than srtt + 4 rttvar ago. On a steady path
// (100 ms, lossless, rttvar near zero) that is often a chunk whose SACK is
// on its way, and the window falls to one packet; from half of where it
// was it then grows one packet per round trip. 100 ms ran at 4-12 MiB/s
// instead of 37 in half the runs that way, with nothing lost. A timeout
// that was due needs the cumulative acknowledgement to have stood still
// for the smallest RTO, kMinRto, at least. So a cut to a timeout's size
// (below kUndoFloor) is given back too, by the rules above, when a timeout
// fired since the last look and the acknowledgement had moved less than
// kMinRto before now.
constexpr auto kMinRto = std::chrono::seconds(1);
// usrsctp starts a window (when an association is made, and when its
// congestion control is set again) at the smaller of its process-wide
// initial window and the association's burst limit, in packets. New
// associations start at kInitialWindow, the standard's 3 packets of 1400
// bytes; restartWindow() raises both for a moment, under a lock of its own.
// An association made meanwhile on another thread is held to its burst
// limit, 4 packets.
constexpr uint32_t kInitialWindow = 3;
// Below this smallest RTT the send buffer stays at kMinSendBuffer, nothing
// is paced and there is no loss trap, so the path is no longer followed and
// packets skip the bookkeeping and the lock that the sending threads and
// the event thread share for it. The smallest RTT never grows again.
constexpr auto kUntrackedBelow = std::chrono::milliseconds(3);
// usrsctp's SCTP_PLUGGABLE_CC, which its public header leaves out. Setting
// it, even to the module in use, gives the association's window its initial
// size and its slow-start threshold the peer's window.
constexpr int kPluggableCc = 0x00001202;
// The timer thread outlives the last transport by this much: a batch of
// files closes and makes associations one after the other, and each close
// that found itself last used to wait for the thread to end (up to a tick),
// only for the next association to start another.
constexpr auto kTimerLinger = std::chrono::seconds(1);

// Process-wide usrsctp state. Invariants: `users` counts live transports;
// the timer thread runs while users > 0 and for at most kTimerLinger after
// it last saw users > 0, and `timerRunning` says whether it runs; `live`
// maps the ids handed to usrsctp (as AF_CONN address and ulp_info) to
// transports that may still be called back. Leaked on purpose so no exit-time destructor races a
// transport still being torn down.
struct Runtime {
  std::mutex mutex;
  int users = 0;
  bool initialised = false;
  uintptr_t nextId = 1;
  std::unordered_map<uintptr_t, UsrsctpTransport*> live;
  bool timerRunning = false;
};

Runtime& runtime() {
  static Runtime* r = new Runtime;
  return *r;
}

// Detached: it ends by itself, so no close waits for it.
void runTimers() {
  Runtime& r = runtime();
  auto last = std::chrono::steady_clock::now();
  auto used = last;
  for (;;) {
    std::this_thread::sleep_for(kTimerTick);
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(r.mutex);
      if (r.users > 0) {
        used = now;
      } else if (now - used >= kTimerLinger) {
        r.timerRunning = false;
        return;
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (ms <= 0) continue;
    last += std::chrono::milliseconds(ms);
    usrsctp_handle_timers(uint32_t(ms));
  }
}

// What setDiagnosticLog() installs; empty for none.
std::function<void(const std::string&)>& diagnosticLog() {
  static auto* log = new std::function<void(const std::string&)>;
  return *log;
}

bool statsWanted() { return static_cast<bool>(diagnosticLog()); }

// The association's state (window, smoothed RTT); false when usrsctp has none.
bool readStatus(struct socket* s, sctp_status& status) {
  status = {};
  socklen_t len = sizeof status;
  return usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &status, &len) == 0;
}

// usrsctp's view of the path: what the congestion window, the peer's window
// and the timers do on a real path.
void printStats(struct socket* s, const char* when, std::chrono::microseconds minRtt, uint64_t rate,
                uint64_t undone, uint64_t timeoutsUndone) {
  sctpstat st{};
  usrsctp_get_stat(&st);
  sctp_status status;
  readStatus(s, status);
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  usrsctp_getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  char line[512];
  std::snprintf(line, sizeof line,
                "sctp %s: mtu %u sndbuf %d cwnd %u peer-rwnd %u unacked %u pending %u srtt %u rto %u | "
                "t3 %u marked %u fast-rtx %u rtx %u sack-timer %u dup-in %u drop-rwnd %u drop-chunks %u "
                "win-probe %u | min-rtt %.1f ms rate %.1f MiB/s undone %llu after-timeout %llu",
                when, packetSize(status.sstat_primary.spinfo_mtu), sndbuf, status.sstat_primary.spinfo_cwnd,
                status.sstat_rwnd, status.sstat_unackdata,
                status.sstat_penddata, status.sstat_primary.spinfo_srtt,
                status.sstat_primary.spinfo_rto, st.sctps_timodata, st.sctps_markedretrans, st.sctps_sendfastretrans,
                st.sctps_sendretransdata, st.sctps_timosack, st.sctps_recvdupdata,
                st.sctps_datadroprwnd, st.sctps_datadropchklmt, st.sctps_timowindowprobe,
                minRtt.count() / 1000.0, rate / 1048576.0, static_cast<unsigned long long>(undone),
                static_cast<unsigned long long>(timeoutsUndone));
  diagnosticLog()(line);
}

// The smoothed RTT is more than a quarter above the smallest: a queue has
// built up, so losses now are congestion.
bool queueing(const sctp_status& status, std::chrono::microseconds minRtt) {
  return int64_t(status.sstat_primary.spinfo_srtt) * 1000 * 4 > minRtt.count() * 5;
}

template <typename T>
bool setOption(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, socklen_t(sizeof value)) == 0;
}

}  // namespace

uint32_t sctpChecksum(std::span<const std::byte> packet) { return sctp::packetChecksum(packet); }

// Looks transports up by id for usrsctp's callbacks; a found transport is
// marked busy until release(), and its destructor waits for that.
struct LiveTransports {
  static UsrsctpTransport* acquire(void* key) {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    auto it = r.live.find(reinterpret_cast<uintptr_t>(key));
    if (it == r.live.end()) return nullptr;
    it->second->busy_.fetch_add(1);
    return it->second;
  }
  static void release(UsrsctpTransport* t) { t->busy_.fetch_sub(1); }
};

Result<std::unique_ptr<SctpTransport>> UsrsctpTransport::create(uint16_t localPort,
                                                             uint16_t remotePort,
                                                             std::chrono::milliseconds heartbeat,
                                                             Callbacks callbacks) {
  std::unique_ptr<UsrsctpTransport> t(new UsrsctpTransport);
  t->callbacks_ = std::move(callbacks);
  t->localPort_ = localPort;
  t->remotePort_ = remotePort;
  t->trapBackoff_ = kTrapRetry;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    if (!r.initialised) {
      usrsctp_init_nothreads(0, &UsrsctpTransport::onOutput, nullptr);
      // Every packet comes through DTLS, which already authenticates it, so
      // usrsctp need not check checksums; ours are computed in onOutput,
      // with the CPU's CRC32c instruction where there is one.
      usrsctp_enable_crc32c_offload();
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      // A minimum RTO near the path's RTT plus a delayed SACK fires
      // spuriously and drops the window to one packet (hundreds of times
      // per transfer at 50 ms); 1 s, the standard minimum, does not, and
      // fast retransmit repairs single losses long before it. The maximum
      // is the standard 60 s: the RTO must be able to follow the RTT up. A
      // receiver short of CPU lets a window's worth wait in its socket
      // buffer, and its RTT grows to seconds (2.5 s seen on loopback under
      // load); with the maximum at 2 s every packet then timed out before
      // its acknowledgement could come, each timeout resent the window,
      // and a transfer stalled for good.
      usrsctp_sysctl_set_sctp_rto_min_default(uint32_t(std::chrono::milliseconds(kMinRto).count()));
      usrsctp_sysctl_set_sctp_rto_max_default(60000);
      usrsctp_sysctl_set_sctp_rto_initial_default(1000);
      usrsctp_sysctl_set_sctp_init_rto_max_default(2000);
      usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
      usrsctp_sysctl_set_sctp_max_chunks_on_queue(kMaxChunksOnQueue);
      // usrsctp's cwnd-based burst limit (on by default) enforces the
      // burst limit by lowering the window to what is in flight plus
      // SCTP_MAX_BURST packets. On a lossy path it did that as holes were
      // repaired, while most of what had been sent behind a hole was
      // acknowledged by gap reports (out of flight) and the send buffer
      // full of it held new data back: the window fell from 87-330 KB to
      // 8-62 KB with nothing congested (20 ms, 1% loss), then waited in the
      // loss trap. Without it 20 ms with 1% loss went from 8.4-14.4 MiB/s
      // (median 13.7, nine runs) to 11.5-19.4 (17.4), and 50 ms with 0.1%
      // from 11.2-12.4 to 14.8-17.1; behind the 100 Mbit/s bottleneck the
      // rate stayed (9.6-9.8), its queue now dropping 0-48 packets a
      // transfer where it dropped none. From kMinPacedRttMs up the pacer
      // spreads what the window lets out.
      usrsctp_sysctl_set_sctp_use_cwnd_based_maxburst(0);
      usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
      // HighSpeed TCP's window (RFC 3649): below 38 packets the standard
      // one, above it a window that grows faster and halves less on a
      // loss. With the standard window one random loss in a thousand held
      // a 50 ms path near 1 MiB/s (the window halved every few round
      // trips and grew one packet per round trip); with this one it ran at
      // 10 MiB/s. Lossless paths, the 1%-loss path (whose window stays
      // small) and a bottleneck (held by the send buffer, above) ran as
      // before. H-TCP, also in usrsctp, did not finish 64 MiB there in 300 s.
      usrsctp_sysctl_set_sctp_default_cc_module(SCTP_CC_HSTCP);
      usrsctp_sysctl_set_sctp_initial_cwnd(kInitialWindow);
      r.initialised = true;
    }
    if (!r.timerRunning) {
      std::thread(runTimers).detach();
      r.timerRunning = true;
    }
    ++r.users;
    t->id_ = r.nextId++;
    r.live.emplace(t->id_, t.get());
  }
  void* key = reinterpret_cast<void*>(t->id_);
  usrsctp_register_address(key);

  t->socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &UsrsctpTransport::onReceive,
                              &UsrsctpTransport::onSendSpace, kSendThreshold, key);
  if (!t->socket_) return Error("cannot make an SCTP socket");
  struct socket* s = t->socket_;
  usrsctp_set_non_blocking(s, 1);
  bool ok = true;
  ok &= setOption(s, SOL_SOCKET, SO_SNDBUF, kMinSendBuffer);
  ok &= setOption(s, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
  // Closing aborts at once: the peer learns of it in one packet.
  ok &= setOption(s, SOL_SOCKET, SO_LINGER, linger{1, 0});
  ok &= setOption(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, int(1));
  // Messages larger than the send buffer go in parts.
  ok &= setOption(s, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, int(1));
  ok &= setOption(s, IPPROTO_SCTP, SCTP_NODELAY, int(1));
  ok &= setOption(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET,
                  sctp_assoc_value{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ});
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  ok &= setOption(s, IPPROTO_SCTP, SCTP_INITMSG, init);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok &= setOption(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_pathmtu = usrsctpMtu(kProbedMtu);
  params.spp_hbinterval = uint32_t(std::max<int64_t>(1, heartbeat.count()));
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  ok &= setOption(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
  ok &= setOption(s, IPPROTO_SCTP, SCTP_MAXSEG, sctp_assoc_value{SCTP_FUTURE_ASSOC, usrsctpMaxSeg(kBaseMtu)});
  if (!ok) return Error("cannot set up the SCTP socket");

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort);
  local.sconn_addr = key;
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
    return Error("cannot bind the SCTP socket");
  return std::unique_ptr<SctpTransport>(std::move(t));
}

Error UsrsctpTransport::connect() {
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remotePort_);
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 &&
      errno != EINPROGRESS)
    return Error(std::string("SCTP connect failed: ") + std::strerror(errno));
  return {};
}

void UsrsctpTransport::setPathMtu(uint32_t size) {
  sctp_paddrparams params{};
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remotePort_);
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_pathmtu = usrsctpMtu(size);
  params.spp_flags = SPP_PMTUD_DISABLE;
  setOption(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
}

void UsrsctpTransport::probeMtu(std::chrono::steady_clock::time_point now) {
  const uint64_t header = probeHeader_.load(std::memory_order_relaxed);
  if (header == 0) return;  // nothing sent since the association came up
  std::byte head[8];
  std::memcpy(head, &header, 8);
  std::vector<std::byte> probe = probe_.due(std::span<const std::byte, 8>(head), now);
  if (!probe.empty())
    deliver(probe);
  else if (probe_.state() == MtuProbe::State::Failed)
    mtuSettled(kBaseMtu);
}

void UsrsctpTransport::mtuSettled(uint32_t mtu) {
  probing_.store(false, std::memory_order_relaxed);
  if (mtu == kBaseMtu)
    setPathMtu(kBaseMtu);
  else  // 0: chunks as large as the MTU allows
    setOption(socket_, IPPROTO_SCTP, SCTP_MAXSEG, sctp_assoc_value{SCTP_CURRENT_ASSOC, 0});
  if (statsWanted()) {
    char line[96];
    std::snprintf(line, sizeof line, "sctp path mtu %u (%s)", mtu,
                  mtu == kBaseMtu ? "probe unanswered" : "probe answered");
    diagnosticLog()(line);
  }
}

UsrsctpTransport::~UsrsctpTransport() {
  abort();
  Runtime& r = runtime();
  {
    std::lock_guard lock(r.mutex);
    r.live.erase(id_);
  }
  // A callback on another thread may still hold us; it ends quickly.
  while (busy_.load() > 0) std::this_thread::yield();
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  std::lock_guard lock(r.mutex);
  --r.users;
}

void UsrsctpTransport::handlePacket(std::span<const std::byte> packet) {
  if (aborted_) return;
  const auto now = std::chrono::steady_clock::now();
  std::chrono::microseconds minRtt{0};
  if (tracking_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(pathMutex_);
    path_.received(packet, now);
    minRtt = path_.minRtt();
    if (minRtt.count() > 0 && minRtt < kUntrackedBelow) tracking_.store(false, std::memory_order_relaxed);
  }
  const bool probing = probing_.load(std::memory_order_relaxed) && up_.load(std::memory_order_relaxed);
  std::optional<std::vector<std::byte>> rest;  // the packet without the answer to our probe
  if (probing) rest = probe_.takeAnswer(packet);
  const std::span<const std::byte> in = rest ? std::span<const std::byte>(*rest) : packet;
  if (in.size() > sctp::kCommonHeader) usrsctp_conninput(reinterpret_cast<void*>(id_), in.data(), in.size(), 0);
  if (rest)
    mtuSettled(kProbedMtu);
  else if (probing && socket_)
    probeMtu(now);
  if (socket_ && minRtt >= kTrapMinRtt) undoNeedlessCut(now, minRtt);
  updatePacing(now);
  if (socket_ && tracking_.load(std::memory_order_relaxed)) escapeLossTrap(now);
}

bool UsrsctpTransport::restartWindow(const sctp_status& status, uint32_t bytes) {
  const uint32_t assoc = status.sstat_assoc_id;
  const uint32_t packet = std::max<uint32_t>(status.sstat_primary.spinfo_mtu, 1);
  const uint32_t packets = (bytes + packet - 1) / packet;
  sctp_assoc_value burst{};
  burst.assoc_id = assoc;
  socklen_t length = sizeof burst;
  if (usrsctp_getsockopt(socket_, IPPROTO_SCTP, SCTP_MAX_BURST, &burst, &length) != 0) return false;
  static std::mutex initialWindow;
  std::lock_guard lock(initialWindow);
  usrsctp_sysctl_set_sctp_initial_cwnd(packets);
  setOption(socket_, IPPROTO_SCTP, SCTP_MAX_BURST, sctp_assoc_value{assoc, packets});
  // Setting the congestion control, even to the module in use, sets the
  // window and makes the slow-start threshold the peer's window.
  const bool done = setOption(socket_, IPPROTO_SCTP, kPluggableCc, sctp_assoc_value{assoc, SCTP_CC_HSTCP});
  setOption(socket_, IPPROTO_SCTP, SCTP_MAX_BURST, burst);
  usrsctp_sysctl_set_sctp_initial_cwnd(kInitialWindow);
  return done;
}

void UsrsctpTransport::undoNeedlessCut(std::chrono::steady_clock::time_point now,
                                   std::chrono::microseconds minRtt) {
  if (now - lastUndoCheck_ < minRtt / kUndoChecksPerRtt) return;
  lastUndoCheck_ = now;
  sctp_status status;
  if (!readStatus(socket_, status)) return;
  const PathView path = pathView();
  sctpstat st{};
  usrsctp_get_stat(&st);  // process-wide: another association's timeout counts too
  const uint32_t cwnd = status.sstat_primary.spinfo_cwnd;
  const uint32_t was = undoWindow_;
  const bool timedOut = st.sctps_timodata != timeoutsAtCheck_;
  const auto advanced = cumulativeAtCheck_;
  undoWindow_ = cwnd;
  timeoutsAtCheck_ = st.sctps_timodata;
  cumulativeAtCheck_ = path.cumulativeAdvanced;
  if (was < kTrapWindow || double(cwnd) >= kUndoCut * was) return;
  const bool timeoutCut = double(cwnd) < kUndoFloor * was;
  const bool notDue = timeoutCut && timedOut && now - advanced < kMinRto;
  if ((timeoutCut && !notDue) || queueing(status, minRtt)) return;
  const uint64_t bdp = path.rate * uint64_t(minRtt.count()) / 1'000'000;
  const uint32_t back = uint32_t(std::min<uint64_t>(was, uint64_t(kUndoGain * double(bdp))));
  if (back <= cwnd || !restartWindow(status, back)) return;
  undoWindow_ = back;
  ++undone_;
  if (notDue) ++timeoutsUndone_;
}

void UsrsctpTransport::escapeLossTrap(std::chrono::steady_clock::time_point now) {
  if (now - lastTrapCheck_ < kTrapCheck) return;
  lastTrapCheck_ = now;
  const bool blocked = blocked_.exchange(false);
  sctp_status status;
  if (!readStatus(socket_, status)) return;
  const uint32_t cwnd = status.sstat_primary.spinfo_cwnd;
  if (cwnd >= kTrapWindow) {
    trapSince_ = {};
    if (cwnd >= 4 * kTrapWindow) trapBackoff_ = kTrapRetry;  // out of it: retry soon next time
    return;
  }
  if (trapSince_ == std::chrono::steady_clock::time_point{}) trapSince_ = now;
  const PathView path = pathView();
  // Only a window held small by losses, on a long path without a queue,
  // while the application has more to send than the window carries.
  if (!blocked || path.resent == resentAtReset_ || path.minRtt < kTrapMinRtt) return;
  if (now - trapSince_ < kTrapHold || now - lastTrapReset_ < trapBackoff_) return;
  if (queueing(status, path.minRtt) || !restartWindow(status, kTrapWindow)) return;
  lastTrapReset_ = now;
  trapBackoff_ = std::min<std::chrono::steady_clock::duration>(2 * trapBackoff_, kTrapMaxRetry);
  resentAtReset_ = path.resent;
  if (statsWanted()) {
    char line[160];
    std::snprintf(line, sizeof line, "sctp loss trap: window %u, srtt %u ms, min %.1f ms: slow start again from %u KiB",
                  cwnd, status.sstat_primary.spinfo_srtt, path.minRtt.count() / 1000.0, kTrapWindow / 1024);
    diagnosticLog()(line);
  }
}

UsrsctpTransport::PathView UsrsctpTransport::pathView() {
  std::lock_guard lock(pathMutex_);
  return {path_.minRtt(), path_.deliveryRate(std::chrono::steady_clock::now()), path_.resent(),
          path_.cumulativeAdvanced()};
}

void UsrsctpTransport::updatePacing(std::chrono::steady_clock::time_point now) {
  if (!callbacks_.pacing || !socket_) return;
  if (now - lastPacing_ < kPacingRetune) return;
  lastPacing_ = now;
  // The smallest RTT, not the current one: that includes the time packets
  // wait in the pacer, and a rate that fell with it would keep a standing
  // queue there for good.
  const int64_t rttUs = pathView().minRtt.count();
  sctp_status status;
  if (!readStatus(socket_, status)) return;
  const uint64_t rate = rttUs < kMinPacedRttMs * 1000
                            ? 0
                            : kPacingGain * status.sstat_primary.spinfo_cwnd * 1'000'000 / uint64_t(rttUs);
  if (rate == pacing_) return;
  pacing_ = rate;
  callbacks_.pacing(rate);
}

ptrdiff_t UsrsctpTransport::send(uint16_t stream, uint32_t ppid, std::span<const std::byte> data,
                              bool last) {
  if (aborted_ || !socket_) return -1;
  auto now = std::chrono::steady_clock::now();
  if (now - lastTune_ >= kMinSendBufferRetune || statsWanted()) {
    const PathView path = pathView();
    const auto retune = std::clamp<std::chrono::steady_clock::duration>(
        path.minRtt, kMinSendBufferRetune, kMaxSendBufferRetune);
    if (now - lastTune_ >= retune) {
      lastTune_ = now;
      const int64_t rttUs = path.minRtt.count();
      const int64_t want = std::clamp<int64_t>(
          std::min<int64_t>(rttUs * kSendBufferPerMsOfRtt / 1000,
                            int64_t(kSendBufferGain * path.rate * uint64_t(rttUs) / 1'000'000)),
          kMinSendBuffer, kSendBuffer);
      if (want != sendBuffer_ && setOption(socket_, SOL_SOCKET, SO_SNDBUF, int(want)))
        sendBuffer_ = int(want);
    }
    if (statsWanted() && now - lastStats_ >= std::chrono::seconds(1)) {
      lastStats_ = now;
      printStats(socket_, "path", path.minRtt, path.rate, undone_, timeoutsUndone_);
    }
  }
  sctp_sndinfo info{};
  info.snd_sid = stream;
  info.snd_flags = last ? SCTP_EOR : 0;
  info.snd_ppid = htonl(ppid);
  ssize_t n = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &info, sizeof info,
                            SCTP_SENDV_SNDINFO, 0);
  if (n >= 0) return n;
  if (errno == EWOULDBLOCK || errno == EAGAIN) {
    blocked_ = true;
    return 0;
  }
  return -1;
}

void UsrsctpTransport::resetStream(uint16_t stream) {
  if (aborted_ || !socket_) return;
  alignas(sctp_reset_streams) unsigned char buf[sizeof(sctp_reset_streams) + sizeof(uint16_t)]{};
  auto* reset = reinterpret_cast<sctp_reset_streams*>(buf);
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  reset->srs_stream_list[0] = stream;
  usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf, socklen_t(sizeof buf));
}

void UsrsctpTransport::abort() {
  if (!socket_) return;
  struct socket* s = socket_;
  if (statsWanted()) {
    const PathView path = pathView();
    printStats(s, "end", path.minRtt, path.rate, undone_, timeoutsUndone_);
  }
  socket_ = nullptr;
  usrsctp_close(s);  // SO_LINGER 0: sends ABORT
  aborted_ = true;
}

int UsrsctpTransport::onOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  UsrsctpTransport* t = LiveTransports::acquire(addr);
  if (!t) return 0;
  if (t->tracking_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(t->pathMutex_);
    t->path_.sent(std::span(static_cast<const std::byte*>(buffer), length),
                  std::chrono::steady_clock::now());
  }
  if (length >= 12 && t->up_.load(std::memory_order_relaxed) &&
      t->probeHeader_.load(std::memory_order_relaxed) == 0) {
    // The ports and the peer's tag as the association uses them, for probes.
    uint64_t header = 0;
    std::memcpy(&header, buffer, 8);
    uint64_t none = 0;
    if (std::memcmp(static_cast<unsigned char*>(buffer) + 4, &none, 4) != 0)
      t->probeHeader_.compare_exchange_strong(none, header, std::memory_order_relaxed);
  }
  const std::span packet(static_cast<std::byte*>(buffer), length);
  if (length > kBaseMtu && t->probing_.load(std::memory_order_relaxed))
    MtuProbe::split(packet, kBaseMtu, [t](std::span<std::byte> p) { t->deliver(p); });
  else
    t->deliver(packet);
  LiveTransports::release(t);
  return 0;
}

void UsrsctpTransport::deliver(std::span<std::byte> packet) {
  if (packet.size() >= sctp::kCommonHeader) {
    uint32_t sum = sctpChecksum(packet);
    std::memcpy(packet.data() + 8, &sum, 4);
  }
  if (callbacks_.sendPacket) callbacks_.sendPacket(packet);
}

int UsrsctpTransport::onSendSpace(struct socket*, uint32_t, void* ulp) {
  UsrsctpTransport* t = LiveTransports::acquire(ulp);
  if (!t) return 0;
  if (!t->aborted_ && t->callbacks_.writable) t->callbacks_.writable();
  LiveTransports::release(t);
  return 0;
}

int UsrsctpTransport::onReceive(struct socket*, union ::sctp_sockstore, void* data, size_t size,
                             struct ::sctp_rcvinfo info, int flags, void* ulp) {
  UsrsctpTransport* t = LiveTransports::acquire(ulp);
  if (!t) {
    std::free(data);
    return 1;
  }
  if (t->aborted_) {
  } else if (!data) {
    // The socket reached its end: the association is gone.
    if (t->callbacks_.notice) t->callbacks_.notice(Notice::Lost);
  } else if (flags & MSG_NOTIFICATION) {
    t->handleNotification(data, size);
  } else {
    const uint16_t stream = info.rcv_sid;
    const uint32_t ppid = ntohl(info.rcv_ppid);
    auto bytes = std::span(static_cast<const std::byte*>(data), size);
    auto it = t->partial_.find(stream);
    if (!(flags & MSG_EOR)) {
      Partial& p = it == t->partial_.end() ? t->partial_[stream] : it->second;
      if (!p.dropped && p.bytes.size() + size <= kMaxMessageSize) {
        p.bytes.insert(p.bytes.end(), bytes.begin(), bytes.end());
      } else {
        p.dropped = true;
        p.bytes = {};
      }
    } else if (it != t->partial_.end()) {
      Partial p = std::move(it->second);
      t->partial_.erase(it);
      if (!p.dropped && p.bytes.size() + size <= kMaxMessageSize) {
        p.bytes.insert(p.bytes.end(), bytes.begin(), bytes.end());
        if (t->callbacks_.message) t->callbacks_.message(stream, ppid, p.bytes);
      }
    } else if (t->callbacks_.message) {
      t->callbacks_.message(stream, ppid, bytes);
    }
  }
  std::free(data);
  LiveTransports::release(t);
  return 1;
}

void UsrsctpTransport::handleNotification(const void* data, size_t size) {
  auto* n = static_cast<const sctp_notification*>(data);
  if (size < sizeof(n->sn_header) || size < n->sn_header.sn_length) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (size < sizeof(sctp_assoc_change)) return;
      switch (n->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          up_.store(true, std::memory_order_relaxed);
          if (callbacks_.notice) callbacks_.notice(Notice::Connected);
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          if (callbacks_.notice) callbacks_.notice(Notice::Lost);
          break;
        default:
          break;
      }
      break;
    case SCTP_SHUTDOWN_EVENT:
      if (callbacks_.notice) callbacks_.notice(Notice::Lost);
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n->sn_strreset_event;
      if (size < sizeof e) return;
      if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
      if (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      size_t count = (std::min<size_t>(size, e.strreset_length) - sizeof e) / sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i)
        if (callbacks_.incomingReset) callbacks_.incomingReset(e.strreset_stream_list[i]);
      break;
    }
    default:
      break;
  }
}

void setDiagnosticLog(std::function<void(const std::string&)> log) { diagnosticLog() = std::move(log); }

}  // namespace rtc
