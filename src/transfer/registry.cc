#include "transfer/registry.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace gd {

namespace {

// Removes the entry when the run returns, whichever way it leaves.
class removeOnExit {
 public:
  removeOnExit(transferRegistry& transfers, std::shared_ptr<transferredFile> e)
      : transfers_(transfers), e_(std::move(e)) {}
  ~removeOnExit() { transfers_.remove(e_); }
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;

 private:
  transferRegistry& transfers_;
  std::shared_ptr<transferredFile> e_;
};

}  // namespace

std::string makeId() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No secure randomness means no ids that peers cannot guess; there is
      // nothing sensible to go on with.
      log::fatalf("getrandom: %v", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return text::base64(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), text::Base64::UrlUnpadded);
}

size_t transferKeyHash::operator()(const transferKey& k) const {
  std::hash<std::string> h;
  size_t v = h(k.id);
  v ^= h(k.peerId) + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2);
  return v ^ (k.direction == Direction::upload ? 1 : 0);
}

bool transferRegistry::insertIfAbsent(const std::shared_ptr<transferredFile>& e) {
  std::lock_guard lock(mu_);
  return entries_.emplace(e->key(), e).second;
}

std::shared_ptr<transferredFile> transferRegistry::lookup(const transferKey& k) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(k);
  return it == entries_.end() ? nullptr : it->second;
}

void transferRegistry::remove(const std::shared_ptr<transferredFile>& e) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(e->key());
  if (it != entries_.end() && it->second == e) entries_.erase(it);
}

std::vector<std::shared_ptr<transferredFile>> transferRegistry::snapshot(
    const std::string& peer) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<transferredFile>> out;
  for (const auto& [key, e] : entries_) {
    if (peer.empty() || key.peerId == peer) out.push_back(e);
  }
  return out;
}

size_t transferRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Error runRegistered(transferRegistry& transfers, const std::string& id, const std::string& peer, Direction direction,
                    const std::function<Error(const std::shared_ptr<transferredFile>&)>& run) {
  auto e = std::make_shared<transferredFile>();
  e->id = id;
  e->peerId = peer;
  e->direction = direction;
  e->writer = std::make_shared<inbox>(kInboxCapacity);
  if (!transfers.insertIfAbsent(e)) return Error("duplicate transfer");
  removeOnExit remover(transfers, e);
  return run(e);
}

Direction routedTo(const std::string& type) {
  // "abort" only ever answers an invitation, and only uploads invite.
  const bool upload = type == "offer" || type == "reject" || type == "downice" || type == "abort";
  return upload ? Direction::upload : Direction::download;
}

Error gotMessage(transferRegistry& transfers, const std::string& source, const transferMessage& m) {
  if (!m.id.ok()) return m.id.error();
  auto e = transfers.lookup({m.id.value(), source, routedTo(m.type)});
  if (!e) return Error("unknown transfer");
  return e->writer->write(m);
}

void abortTransfers(transferRegistry& transfers, const std::string& peer) {
  // The walk works on a copy: a write may wait for a busy run, and the runs
  // must be able to register and remove meanwhile.
  for (const auto& e : transfers.snapshot(peer)) {
    (void)e->writer->write(std::nullopt);
  }
}

}  // namespace gd
