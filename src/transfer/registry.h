// The registry of the transfers in progress, and the routing of incoming
// transfer messages to them.
//
// Every upload and every download is entered in its session's map
// `transfers` (TransferContext) under {id, peer, direction} from just before
// its run starts until just after the run returns. The entry carries nothing but the
// transfer's identity and its inbox: the session loop reaches a run only
// through that inbox (gotMessage, abortTransfers).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/writer.h"
#include "transfer/protocol.h"

namespace gd {

// A new client or transfer id: 8 random bytes from the kernel's secure
// source, as 11 characters of unpadded base64url.
std::string makeId();

// Which side of a transfer this client is.
enum class Direction { upload, download };

// One transfer: the transfer id, the other member's client id, and this
// client's side of it. One id may be used by several transfers that differ
// in peer or direction.
struct transferKey {
  std::string id;
  std::string peerId;
  Direction direction = Direction::download;
  bool operator==(const transferKey&) const = default;
};

struct transferKeyHash {
  size_t operator()(const transferKey& k) const;
};

// An inbox item: a transfer message, or std::nullopt, the empty value with
// which abortTransfers tells the run to end.
using inboxItem = std::optional<transferMessage>;
using inbox = gd::writer<inboxItem>;

constexpr size_t kInboxCapacity = 8;

// The registry entry of one transfer. Complete before it is inserted and
// never changed afterwards; shared by the registry and the run.
//
// The run raises writer->done on every way out. Nobody closes writer->ch:
// the end of a transfer shows only as done, so a write that waits or comes
// late gets EOF instead of waiting for ever.
struct transferredFile {
  std::string id;
  std::string peerId;
  Direction direction = Direction::download;
  std::shared_ptr<gd::writer<inboxItem>> writer;

  transferKey key() const { return {id, peerId, direction}; }
};

// The concurrent map from transferKey to entry. Every operation takes the
// lock for its own duration only; none of them blocks on an inbox.
class transferRegistry {
 public:
  // Inserts e under its key unless an entry is present; false then, and the
  // present entry stays as it was.
  bool insertIfAbsent(const std::shared_ptr<transferredFile>& e);
  std::shared_ptr<transferredFile> lookup(const transferKey& k) const;
  // Removes e, if it is still the entry under its key.
  void remove(const std::shared_ptr<transferredFile>& e);
  // A copy of the entries whose peer is `peer`, or of all when it is empty,
  // so that the caller can write to their inboxes without the lock.
  std::vector<std::shared_ptr<transferredFile>> snapshot(const std::string& peer) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<transferKey, std::shared_ptr<transferredFile>, transferKeyHash> entries_;
};

// Registers a transfer {id, peer, direction} in `transfers` with a fresh inbox,
// runs `run` with the entry, and removes the entry again however the run
// ends. Returns the run's result, or "duplicate transfer" (run not called,
// nothing removed) when the key is taken. sendFile (sender.h) and
// receiveFile (receiver.h) are built on it.
Error runRegistered(transferRegistry& transfers, const std::string& id, const std::string& peer, Direction direction,
                    const std::function<Error(const std::shared_ptr<transferredFile>&)>& run);

// Hands a transfer message (any type but "invite") from the member `source`
// to its transfer: "Bad type for id", "unknown transfer", or the inbox's EOF
// once the run has ended. Waits while the inbox is full and the run goes on.
Error gotMessage(transferRegistry& transfers, const std::string& source, const transferMessage& m);

// The side of ours that a transfer message of this type is meant for.
Direction routedTo(const std::string& type);

// Tells every transfer with the member `peer` (all, for the empty string) to
// end, by the empty value in its inbox. Does not wait for the runs to end.
void abortTransfers(transferRegistry& transfers, const std::string& peer);

}  // namespace gd
