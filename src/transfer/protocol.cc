#include "transfer/protocol.h"

namespace gd {

namespace {

nlohmann::json message(const char* type, const std::string& id) {
  return nlohmann::json{{"type", type}, {"id", id}};
}

Error withReason(std::string_view word, std::string_view reason) {
  std::string text(word);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return Error(std::move(text));
}

}  // namespace

clientMessage transferEnvelope(const std::string& source, const std::string& dest, nlohmann::json value) {
  clientMessage m;
  m.Type = "usermessage";
  m.Kind = "filetransfer";
  m.Source = source;
  m.Dest = dest;
  m.Value = std::move(value);
  return m;
}

nlohmann::json inviteMessage(const std::string& id, const std::string& name, int64_t size) {
  nlohmann::json m = message("invite", id);
  m["name"] = name;
  m["size"] = size;
  return m;
}

nlohmann::json offerMessage(const std::string& id, const std::string& sdp) {
  nlohmann::json m = message("offer", id);
  m["sdp"] = sdp;
  return m;
}

nlohmann::json answerMessage(const std::string& id, const std::string& sdp) {
  nlohmann::json m = message("answer", id);
  m["sdp"] = sdp;
  return m;
}

nlohmann::json downiceMessage(const std::string& id, const nlohmann::json& candidate) {
  nlohmann::json m = message("downice", id);
  m["candidate"] = candidate;
  return m;
}

nlohmann::json upiceMessage(const std::string& id, const nlohmann::json& candidate) {
  nlohmann::json m = message("upice", id);
  m["candidate"] = candidate;
  return m;
}

nlohmann::json rejectMessage(const std::string& id, const std::string& reason) {
  nlohmann::json m = message("reject", id);
  m["value"] = reason;
  return m;
}

nlohmann::json cancelMessage(const std::string& id, const std::string& reason) {
  nlohmann::json m = message("cancel", id);
  m["value"] = reason;
  return m;
}

nlohmann::json abortMessage(const nlohmann::json& inviteId) {
  return nlohmann::json{{"type", "abort"}, {"id", inviteId}, {"value", std::string(kNotReceivingText)}};
}

Result<transferMessage> decodeTransferMessage(const nlohmann::json& value) {
  if (!value.is_object()) return Error("Unexpected type for value");
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const nlohmann::json* type = member("type");
  if (!type || !type->is_string()) return Error("Unexpected type for type");
  transferMessage m;
  m.type = type->get<std::string>();
  if (const nlohmann::json* id = member("id")) {
    m.rawId = *id;
    if (id->is_string()) m.id = id->get<std::string>();
  }
  if (const nlohmann::json* sdp = member("sdp"); sdp && sdp->is_string()) m.sdp = sdp->get<std::string>();
  if (const nlohmann::json* name = member("name"); name && name->is_string()) m.name = name->get<std::string>();
  if (const nlohmann::json* size = member("size"); size && size->is_number()) m.size = size->get<double>();
  if (const nlohmann::json* c = member("candidate"); c && c->is_object()) m.candidate = *c;
  if (const nlohmann::json* reason = member("value"); reason && reason->is_string())
    m.reason = reason->get<std::string>();
  return m;
}

Error rejectedError(std::string_view reason) { return withReason("rejected", reason); }
Error canceledError(std::string_view reason) { return withReason("canceled", reason); }

}  // namespace gd
