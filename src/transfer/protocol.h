// The transfer messages that two members exchange through the server to set
// up one file transfer, and the envelope that carries them.
//
// A transfer message is a JSON object with at least "type" and "id". The
// builders make each of the eight types with exactly its own members; our
// JSON writer puts the keys in ascending byte order on the wire, so an
// invitation reads "id", "name", "size", "type". The readers take the
// members that a received message must have and fail with the texts that go
// back to the peer ("bad type for sdp" ...). Received numbers are doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "signalling/message.h"

namespace gd {

// The text of every refusal of an invitation by a member in send mode. The
// missing blank in "notreceive" is kept on purpose: other members already
// see this exact text and may compare it.
inline constexpr std::string_view kNotReceivingText = "this peer does notreceive files";

// The "usermessage" of kind "filetransfer" from `source` (our own id) to
// `dest` carrying `value`; nothing else is set.
clientMessage transferEnvelope(const std::string& source, const std::string& dest, nlohmann::json value);

// Uploader -> downloader: the file's name (last path element) and its size,
// written as a JSON integer.
nlohmann::json inviteMessage(const std::string& id, const std::string& name, int64_t size);
// Downloader -> uploader, and back: the local description's SDP text.
nlohmann::json offerMessage(const std::string& id, const std::string& sdp);
nlohmann::json answerMessage(const std::string& id, const std::string& sdp);
// A local ICE candidate record: "downice" from the downloader, "upice" from
// the uploader.
nlohmann::json downiceMessage(const std::string& id, const nlohmann::json& candidate);
nlohmann::json upiceMessage(const std::string& id, const nlohmann::json& candidate);
// The failure of one side, with the failure's text.
nlohmann::json rejectMessage(const std::string& id, const std::string& reason);
nlohmann::json cancelMessage(const std::string& id, const std::string& reason);
// The refusal of an invitation; `inviteId` is the invitation's "id" as it
// came, whatever JSON value it holds (null when it had none).
nlohmann::json abortMessage(const nlohmann::json& inviteId);

// A received transfer message, read once where it enters (the session
// loop): its "type", and every member any side reads, each as its value or
// as the error that names it. The session, the registry, the download queue
// and the runs all take this record; none of them reads the JSON again.
struct transferMessage {
  std::string type;
  Result<std::string> id = Error("Bad type for id");
  nlohmann::json rawId;  // "id" as it came, whatever JSON value it holds (null when absent)
  Result<std::string> sdp = Error("bad type for sdp");
  Result<std::string> name = Error("bad type for filename");
  Result<double> size = Error("bad type for size");
  // The "candidate" object; none when it is absent or not an object (such
  // a candidate message is dropped without a word).
  std::optional<nlohmann::json> candidate;
  // The reason of a "reject", "cancel" or "abort": its "value" when that is
  // a string, otherwise empty (no reason).
  std::string reason;
};

// Reads `value`, the "value" of a "usermessage" of kind "filetransfer".
// Fails only when it is not an object ("Unexpected type for value") or its
// "type" is not a string ("Unexpected type for type"): every other member
// that is missing or of the wrong type keeps its error in the record.
Result<transferMessage> decodeTransferMessage(const nlohmann::json& value);

// The errors a side ends with when the peer refuses or cancels: "rejected: X"
// / "canceled: X", or the bare word when there is no reason.
Error rejectedError(std::string_view reason);
Error canceledError(std::string_view reason);

}  // namespace gd
