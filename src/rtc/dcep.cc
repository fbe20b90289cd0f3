#include "impl/dcep.h"

#include "impl/big_endian.h"

namespace rtc::dcep {
namespace {

constexpr size_t kOpenHeader = 12;  // type, channel type, priority, reliability, two lengths

}  // namespace

std::vector<std::byte> encodeOpen(const Open& open) {
  std::vector<std::byte> out;
  const size_t labelSize = std::min<size_t>(open.label.size(), 0xffff);
  const size_t protocolSize = std::min<size_t>(open.protocol.size(), 0xffff);
  out.reserve(kOpenHeader + labelSize + protocolSize);
  out.push_back(std::byte(kOpen));
  out.push_back(std::byte(open.channelType));
  put16(out, open.priority);
  put32(out, open.reliability);
  put16(out, uint16_t(labelSize));
  put16(out, uint16_t(protocolSize));
  for (size_t i = 0; i < labelSize; ++i) out.push_back(std::byte(open.label[i]));
  for (size_t i = 0; i < protocolSize; ++i) out.push_back(std::byte(open.protocol[i]));
  return out;
}

std::vector<std::byte> encodeAck() { return {std::byte(kAck)}; }

Result<uint8_t> messageType(std::span<const std::byte> message) {
  if (message.empty()) return Error("empty DCEP message");
  return std::to_integer<uint8_t>(message[0]);
}

Result<Open> decodeOpen(std::span<const std::byte> message) {
  if (message.size() < kOpenHeader) return Error("truncated DATA_CHANNEL_OPEN");
  if (std::to_integer<uint8_t>(message[0]) != kOpen) return Error("not a DATA_CHANNEL_OPEN");
  Open open;
  open.channelType = std::to_integer<uint8_t>(message[1]);
  open.priority = read16(message.data() + 2);
  open.reliability = read32(message.data() + 4);
  const size_t labelSize = read16(message.data() + 8);
  const size_t protocolSize = read16(message.data() + 10);
  if (message.size() != kOpenHeader + labelSize + protocolSize)
    return Error("bad DATA_CHANNEL_OPEN length");
  auto text = [&](size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(message.data()) + at, n);
  };
  open.label = text(kOpenHeader, labelSize);
  open.protocol = text(kOpenHeader + labelSize, protocolSize);
  return open;
}

}  // namespace rtc::dcep
