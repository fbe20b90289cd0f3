#include "impl/dcep.h"

namespace rtc::dcep {
namespace {

void put16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}

void put32(std::vector<std::byte>& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v & 0xffff));
}

uint16_t get16(std::span<const std::byte> in, size_t at) {
  return uint16_t((std::to_integer<unsigned>(in[at]) << 8) | std::to_integer<unsigned>(in[at + 1]));
}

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
  open.priority = get16(message, 2);
  open.reliability = (uint32_t(get16(message, 4)) << 16) | get16(message, 6);
  const size_t labelSize = get16(message, 8);
  const size_t protocolSize = get16(message, 10);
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
