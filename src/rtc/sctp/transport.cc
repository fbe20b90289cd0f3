#include "sctp/transport.h"

#include <openssl/rand.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdio>

#include "impl/diagnostics.h"

namespace rtc::sctp {
namespace {

// steady_clock is CLOCK_MONOTONIC, the timer's clock.
itimerspec expiry(Time t) {
  itimerspec spec{};
  if (t == Time::max()) return spec;  // disarmed
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  spec.it_value.tv_sec = time_t(ns / 1'000'000'000);
  spec.it_value.tv_nsec = long(ns % 1'000'000'000);
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // 0 would disarm
  return spec;
}

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

Result<std::unique_ptr<SctpTransport>> Transport::create(uint16_t localPort, uint16_t remotePort,
                                                         GMainContext* context, std::chrono::milliseconds heartbeat,
                                                         std::shared_ptr<Budget> budget, Callbacks callbacks) {
  Association::Settings settings;
  settings.localPort = localPort;
  settings.remotePort = remotePort;
  settings.heartbeatInterval = heartbeat;
  settings.budget = std::move(budget);
  Association::Seeds seeds;
  // The cookie only has to come back to this association, so a key of its
  // own is enough.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seeds.cookieKey.data()), int(seeds.cookieKey.size())) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(&seeds.tag), sizeof seeds.tag) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(&seeds.initialTsn), sizeof seeds.initialTsn) != 1)
    return Error("no random bytes for SCTP");
  if (seeds.tag == 0) seeds.tag = 1;
  std::unique_ptr<Transport> t = create(settings, seeds, context, std::move(callbacks));
  if (t->timerFd_ < 0) return Error("no timer for SCTP");
  return std::unique_ptr<SctpTransport>(std::move(t));
}

std::unique_ptr<Transport> Transport::create(const Association::Settings& settings,
                                             const Association::Seeds& seeds, GMainContext* context,
                                             Callbacks callbacks) {
  return std::unique_ptr<Transport>(new Transport(settings, seeds, context, std::move(callbacks)));
}

Transport::Transport(const Association::Settings& settings, const Association::Seeds& seeds,
                     GMainContext* context, Callbacks callbacks)
    : callbacks_(std::move(callbacks)), association_(settings, seeds, *this) {
  // A timerfd, not the context's own timeouts: those are whole
  // milliseconds, and the pacing needs its packets to leave within a
  // fraction of one.
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  timerFuncs_.dispatch = [](GSource*, GSourceFunc callback, gpointer data) -> gboolean {
    return callback(data);
  };
  timer_ = g_source_new(&timerFuncs_, sizeof(GSource));
  g_source_set_callback(timer_, &Transport::onTimer, this, nullptr);
  if (timerFd_ >= 0) g_source_add_unix_fd(timer_, timerFd_, G_IO_IN);
  g_source_attach(timer_, context);
}

Transport::~Transport() {
  abort();
  g_source_destroy(timer_);
  g_source_unref(timer_);
  if (timerFd_ >= 0) ::close(timerFd_);
}

Error Transport::connect() {
  std::unique_lock lock(mutex_);
  association_.connect(Clock::now());
  arm();
  dispatch(lock);
  return {};
}

template <class Step>
void Transport::act(Step step) {
  std::unique_lock lock(mutex_);
  if (aborted_) return;
  step(Clock::now());
  arm();
  dispatch(lock);
}

void Transport::handlePacket(std::span<const std::byte> packet) {
  act([&](Time now) {
    association_.receive(packet, now);
    report(now);
  });
}

ptrdiff_t Transport::send(uint16_t stream, uint32_t ppid, std::span<const std::byte> data, bool last) {
  ptrdiff_t n = -1;
  act([&](Time now) { n = association_.send(stream, ppid, data, last, now); });
  return n;
}

void Transport::resetStream(uint16_t stream) {
  act([&](Time now) { association_.resetStream(stream, now); });
}

void Transport::holdAcks(bool hold) {
  act([&](Time now) { association_.holdAcks(hold, now); });
}

void Transport::setPathLimit(size_t bytes) {
  act([&](Time now) { association_.setPathLimit(bytes, now); });
}

void Transport::abort() {
  std::lock_guard lock(mutex_);
  if (aborted_) return;
  aborted_ = true;
  association_.abort(Clock::now());
  reportEnd("closed");
  events_.clear();
  writable_ = false;
}

gboolean Transport::onTimer(gpointer raw) {
  auto* self = static_cast<Transport*>(raw);
  std::unique_lock lock(self->mutex_);
  uint64_t expirations;
  while (::read(self->timerFd_, &expirations, sizeof expirations) > 0) {
  }
  self->armed_ = Time::max();
  if (self->aborted_) return G_SOURCE_CONTINUE;
  const Time now = Clock::now();
  if (self->association_.nextTimeout() <= now) self->association_.onTimeout(now);
  self->report(now);
  self->arm();
  self->dispatch(lock);
  return G_SOURCE_CONTINUE;
}

void Transport::arm() {
  const Time next = association_.nextTimeout();
  // A later deadline leaves the timer where it is: it fires early, finds
  // nothing due and is set again. Moving it costs a wakeup of the context.
  if (next >= armed_) return;
  armed_ = next;
  const itimerspec spec = expiry(next);
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Transport::report(Time now) {
  if (!diagnosticLog()) return;
  if (association_.state() == Association::State::Ended) {
    reportEnd("ended");
    return;
  }
  if (association_.outbound().idle() || now - reported_ < std::chrono::seconds(1)) return;
  reported_ = now;
  const Outbound& o = association_.outbound();
  const PathControl& p = o.path();
  char line[320];
  std::snprintf(line, sizeof line,
                "sctp path: window %zu in-flight %zu peer-rwnd %u buffered %zu pacing %.1f MiB/s "
                "srtt %.1f ms min-rtt %.1f ms rto %.0f ms resent %llu held %zu mtu %zu",
                p.window(), p.inFlight(), o.peerWindow(), o.buffered(), double(p.pacingRate()) / 1048576.0,
                ms(p.smoothedRtt()), ms(p.minRtt()), ms(p.rto()),
                static_cast<unsigned long long>(o.resent()), association_.held(), association_.mtu());
  diagnosticLog()(line);
}

void Transport::reportEnd(const char* why) {
  if (!diagnosticLog() || endReported_) return;
  endReported_ = true;
  const Association::Counts& c = association_.counts();
  const PathControl::Counts& l = association_.outbound().path().counts();
  char line[448];
  std::snprintf(line, sizeof line,
                "sctp end: %s, packets in %llu out %llu dropped %llu refused %llu sacks out %llu resent %llu bytes, "
                "chunks lost %llu spurious %llu, probes %llu, timeouts %llu, heavy-loss rounds %llu, checksums %s, mtu %zu",
                why, static_cast<unsigned long long>(c.packetsIn), static_cast<unsigned long long>(c.packetsOut),
                static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.refused),
                static_cast<unsigned long long>(c.sacksOut), static_cast<unsigned long long>(association_.outbound().resent()),
                static_cast<unsigned long long>(l.lost), static_cast<unsigned long long>(l.spurious),
                static_cast<unsigned long long>(l.probes), static_cast<unsigned long long>(l.timeouts),
                static_cast<unsigned long long>(association_.outbound().path().model().heavyLossRounds()),
                association_.zeroChecksum() ? "zero" : "crc32c", association_.mtu());
  diagnosticLog()(line);
}

void Transport::packet(std::span<const std::byte> packet) {
  if (callbacks_.sendPacket) callbacks_.sendPacket(packet);
}

void Transport::message(uint16_t stream, uint32_t ppid, std::span<const std::byte> data) {
  Event e{Event::Message, stream, ppid, inbox_.size(), data.size()};
  inbox_.insert(inbox_.end(), data.begin(), data.end());
  events_.push_back(e);
}

void Transport::notice(Association::Notice notice) {
  events_.push_back({notice == Association::Notice::Connected ? Event::Connected : Event::Lost});
}

void Transport::incomingReset(uint16_t stream) { events_.push_back({Event::Reset, stream}); }

void Transport::writable() { writable_ = true; }

void Transport::dispatch(std::unique_lock<std::mutex>& lock) {
  if (events_.empty() && !writable_) return;
  std::vector<Event> events = std::move(events_);
  std::vector<std::byte> inbox = std::move(inbox_);
  events_ = std::move(spareEvents_);
  inbox_ = std::move(spareInbox_);
  const bool writable = writable_;
  writable_ = false;
  lock.unlock();
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::Message:
        if (callbacks_.message)
          callbacks_.message(e.stream, e.ppid, std::span<const std::byte>(inbox).subspan(e.offset, e.size));
        break;
      case Event::Connected:
        if (callbacks_.notice) callbacks_.notice(Notice::Connected);
        break;
      case Event::Lost:
        if (callbacks_.notice) callbacks_.notice(Notice::Lost);
        break;
      case Event::Reset:
        if (callbacks_.incomingReset) callbacks_.incomingReset(e.stream);
        break;
    }
  }
  if (writable && callbacks_.writable) callbacks_.writable();
  events.clear();
  inbox.clear();
  lock.lock();
  if (spareEvents_.capacity() < events.capacity()) spareEvents_ = std::move(events);
  if (spareInbox_.capacity() < inbox.capacity()) spareInbox_ = std::move(inbox);
}

}  // namespace rtc::sctp
