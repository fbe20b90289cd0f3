#include "transfer/registry.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace gd {

namespace {

std::string myIdValue;

std::atomic<bool> failedTransfer{false};

// Removes the entry when the run returns, whichever way it leaves.
class removeOnExit {
 public:
  explicit removeOnExit(std::shared_ptr<transferredFile> e) : e_(std::move(e)) {}
  ~removeOnExit() { transfers.remove(e_); }
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;

 private:
  std::shared_ptr<transferredFile> e_;
};

}  // namespace

transferRegistry transfers;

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

const std::string& myId() { return myIdValue; }
void setMyId(std::string id) { myIdValue = std::move(id); }

size_t transferKeyHash::operator()(const transferKey& k) const {
  std::hash<std::string> h;
  size_t v = h(k.id);
  v ^= h(k.peerId) + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2);
  return v ^ (k.up ? 1 : 0);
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

Error runRegistered(const std::string& id, const std::string& peer, bool up,
                    const std::function<Error(const std::shared_ptr<transferredFile>&)>& run) {
  auto e = std::make_shared<transferredFile>();
  e->id = id;
  e->peerId = peer;
  e->up = up;
  e->writer = std::make_shared<inbox>(kInboxCapacity);
  if (!transfers.insertIfAbsent(e)) return Error("duplicate transfer");
  removeOnExit remover(e);
  return run(e);
}

Error sendFile(writer<clientMessage>& outbox, const std::string& dest, const std::string& path) {
  return runRegistered(makeId(), dest, true, [&](const std::shared_ptr<transferredFile>& tr) {
    return sendLoop(outbox, path, tr);
  });
}

Error receiveFile(writer<clientMessage>& outbox, const std::string& source,
                  const nlohmann::json& invite) {
  auto id = invite.find("id");
  if (!invite.is_object() || id == invite.end() || !id->is_string()) {
    return Error("Bad type for id");
  }
  return runRegistered(id->get<std::string>(), source, false,
                       [&](const std::shared_ptr<transferredFile>& tr) {
                         return receiveLoop(outbox, tr, invite);
                       });
}

bool routedToUpload(const std::string& type) {
  // "abort" only ever answers an invitation, and only uploads invite.
  return type == "offer" || type == "reject" || type == "downice" || type == "abort";
}

Error gotMessage(const std::string& source, const nlohmann::json& value) {
  if (!value.is_object()) return Error("Bad type for type");
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return Error("Bad type for type");
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return Error("Bad type for id");
  auto e = transfers.lookup(
      {id->get<std::string>(), source, routedToUpload(type->get<std::string>())});
  if (!e) return Error("unknown transfer");
  return e->writer->write(value);
}

void abortTransfers(const std::string& peer) {
  // The walk works on a copy: a write may wait for a busy run, and the runs
  // must be able to register and remove meanwhile.
  for (const auto& e : transfers.snapshot(peer)) {
    (void)e->writer->write(std::nullopt);
  }
}

void noteTransferFailed() { failedTransfer.store(true); }
bool transferFailed() { return failedTransfer.load(); }

}  // namespace gd
