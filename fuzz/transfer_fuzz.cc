// libFuzzer target for the transfer messages that a peer sends: the input
// is read as the server's reader reads a "value", and every reader of a
// transfer message and of the ICE candidate record is run on it. Each must
// give a value or its error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "signalling/message.h"
#include "transfer/protocol.h"
#include "transfer/registry.h"

// protocol.cc puts our id into the envelope; this target never builds one,
// and links none of the registry.
const std::string& gd::myId() {
  static const std::string id = "fuzzfuzzfuz";
  return id;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = gd::json::parseFirst(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value.ok()) return 0;
  const nlohmann::json& m = value.value();
  if (!m.is_object()) return 0;

  for (auto* reader : {gd::messageType, gd::messageId, gd::messageSdp, gd::inviteName}) {
    auto r = reader(m);
    if (!r.ok() && r.error().text().empty()) std::abort();
  }
  (void)gd::inviteSize(m);
  (void)gd::rejectedError(gd::messageReason(m));
  if (const nlohmann::json* candidate = gd::messageCandidate(m)) {
    auto record = gd::iceCandidateFromJson(*candidate);
    if (record.ok()) {
      // What reads must read again from its own JSON form.
      auto again = gd::iceCandidateFromJson(gd::iceCandidateToJson(record.value()));
      if (!again.ok() || again.value().candidate != record.value().candidate) std::abort();
    }
  }
  return 0;
}
