// libFuzzer target for what the server sends: the first-value JSON reader
// and the clientMessage decoding on top of it. Any payload must give a
// record or an error, never a crash or unbounded work; a record that reads
// must survive being written and read again, since the log form and the
// writer see every message we keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "signalling/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);

  auto value = gd::json::parseFirst(payload);
  if (value.ok()) {
    auto again = gd::json::parseFirst(gd::json::write(value.value()));
    if (!again.ok()) std::abort();
  }

  auto m = gd::decodeMessage(payload);
  if (m.ok()) {
    (void)gd::logForm(m.value());
    auto again = gd::decodeMessage(gd::encodeMessage(m.value()));
    if (!again.ok() || again.value().Type != m.value().Type || again.value().Kind != m.value().Kind ||
        again.value().Source != m.value().Source || again.value().Dest != m.value().Dest)
      std::abort();
  }
  return 0;
}
