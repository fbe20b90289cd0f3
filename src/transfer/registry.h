// The registry of the transfers in progress, and the routing of incoming
// transfer messages to them.
//
// Every upload and every download is entered in the process-wide map
// `transfers` under {id, peer, direction} from just before its run starts
// until just after the run returns. The entry carries nothing but the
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

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "signalling/message.h"
#include "base/writer.h"

namespace gd {

// A new client or transfer id: 8 random bytes from the kernel's secure
// source, as 11 characters of unpadded base64url.
std::string makeId();

// This client's own id. Set once by the session before any task that reads
// it starts; read-only afterwards.
const std::string& myId();
void setMyId(std::string id);

// One transfer: the transfer id, the other member's client id, and whether
// this client uploads (true) or downloads (false). One id may be used by
// several transfers that differ in peer or direction.
struct transferKey {
  std::string id;
  std::string peerId;
  bool up = false;
  bool operator==(const transferKey&) const = default;
};

struct transferKeyHash {
  size_t operator()(const transferKey& k) const;
};

// An inbox item: a transfer message (always a JSON object), or std::nullopt,
// the empty value with which abortTransfers tells the run to end.
using inboxItem = std::optional<nlohmann::json>;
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
  bool up = false;
  std::shared_ptr<gd::writer<inboxItem>> writer;

  transferKey key() const { return {id, peerId, up}; }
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

extern transferRegistry transfers;

// Registers a transfer {id, peer, up} with a fresh inbox, runs `run` with
// the entry, and removes the entry again however the run ends. Returns the
// run's result, or "duplicate transfer" (run not called, nothing removed)
// when the key is taken. sendFile and receiveFile are built on it.
Error runRegistered(const std::string& id, const std::string& peer, bool up,
                    const std::function<Error(const std::shared_ptr<transferredFile>&)>& run);

// Uploads the file at `path` to the member `dest` under a new id (sendLoop).
Error sendFile(writer<clientMessage>& outbox, const std::string& dest, const std::string& path);

// Downloads the file that the member `source` offers with `invite`
// (receiveLoop). "Bad type for id", with nothing registered, when the
// invite's "id" is not a string.
Error receiveFile(writer<clientMessage>& outbox, const std::string& source,
                  const nlohmann::json& invite);

// Hands a transfer message (any type but "invite") from the member `source`
// to its transfer. "Bad type for type", "Bad type for id", "unknown
// transfer", or the inbox's EOF once the run has ended. Waits while the
// inbox is full and the run goes on.
Error gotMessage(const std::string& source, const nlohmann::json& value);

// Whether a transfer message of this type is meant for an upload of ours.
bool routedToUpload(const std::string& type);

// Tells every transfer with the member `peer` (all, for the empty string) to
// end, by the empty value in its inbox. Does not wait for the runs to end.
void abortTransfers(const std::string& peer);

// Whether a transfer of this run has failed; the job tasks note it, the
// session reads it for its exit status.
void noteTransferFailed();
bool transferFailed();

}  // namespace gd
