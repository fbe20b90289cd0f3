// libFuzzer target for the transfer messages that a peer sends: the input
// is read as the server's reader reads a "value" and decoded into the record
// that every side takes, and the ICE candidate record is read from it. Each
// step must give a value or its error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "signalling/message.h"
#include "transfer/protocol.h"

namespace {

template <typename T>
void checkMember(const gd::Result<T>& r) {
  if (!r.ok() && r.error().text().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = gd::json::parseFirst(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value.ok()) return 0;
  gd::Result<gd::transferMessage> decoded = gd::decodeTransferMessage(value.value());
  if (!decoded.ok()) {
    if (decoded.error().text().empty()) std::abort();
    return 0;
  }
  const gd::transferMessage& m = decoded.value();
  checkMember(m.id);
  checkMember(m.sdp);
  checkMember(m.name);
  checkMember(m.size);
  (void)gd::rejectedError(m.reason);
  if (m.candidate) {
    auto record = gd::iceCandidateFromJson(*m.candidate);
    if (record.ok()) {
      // What reads must read again from its own JSON form.
      auto again = gd::iceCandidateFromJson(gd::iceCandidateToJson(record.value()));
      if (!again.ok() || again.value().candidate != record.value().candidate) std::abort();
    }
  }
  return 0;
}
