#include "transfer/protocol.h"

#include "transfer/registry.h"

namespace gd {

namespace {

Result<std::string> stringMember(const nlohmann::json& m, const char* key, const char* errorText) {
  if (m.is_object()) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) return it->get<std::string>();
  }
  return Error(errorText);
}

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

clientMessage transferEnvelope(const std::string& dest, nlohmann::json value) {
  clientMessage m;
  m.Type = "usermessage";
  m.Kind = "filetransfer";
  m.Source = myId();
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

Result<std::string> messageType(const nlohmann::json& m) {
  return stringMember(m, "type", "bad type for type");
}

Result<std::string> messageId(const nlohmann::json& m) {
  return stringMember(m, "id", "bad type for id");
}

Result<std::string> messageSdp(const nlohmann::json& m) {
  return stringMember(m, "sdp", "bad type for sdp");
}

Result<std::string> inviteName(const nlohmann::json& m) {
  return stringMember(m, "name", "bad type for filename");
}

Result<double> inviteSize(const nlohmann::json& m) {
  if (m.is_object()) {
    auto it = m.find("size");
    if (it != m.end() && it->is_number()) return it->get<double>();
  }
  return Error("bad type for size");
}

const nlohmann::json* messageCandidate(const nlohmann::json& m) {
  if (!m.is_object()) return nullptr;
  auto it = m.find("candidate");
  if (it == m.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::string messageReason(const nlohmann::json& m) {
  if (!m.is_object()) return {};
  auto it = m.find("value");
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Error rejectedError(std::string_view reason) { return withReason("rejected", reason); }
Error canceledError(std::string_view reason) { return withReason("canceled", reason); }

}  // namespace gd
