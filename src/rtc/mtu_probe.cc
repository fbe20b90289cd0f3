#include "impl/mtu_probe.h"

#include <algorithm>
#include <cstring>

#include "impl/sctp_chunks.h"

namespace rtc {
namespace {

// Our heartbeat information: a mark no SCTP stack puts there (usrsctp's
// own starts with a time) and the size probed.
constexpr unsigned char kMark[8] = {'g', 'd', '-', 'p', 'm', 't', 'u', 0};
constexpr uint16_t kInfoParam = 1;
constexpr size_t kInfo = sizeof kMark + 4;
constexpr size_t kInfoParamSize = 4 + kInfo;
constexpr size_t kHeartbeatSize = sctp::kChunkHeader + kInfoParamSize;

// Whether `chunk` is a HEARTBEAT-ACK for a probe of ours.
bool isAnswer(std::span<const std::byte> chunk) {
  if (chunk.size() != kHeartbeatSize || uint8_t(chunk[0]) != sctp::kHeartbeatAck) return false;
  const std::byte* param = chunk.data() + sctp::kChunkHeader;
  return read16(param) == kInfoParam && read16(param + 2) == kInfoParamSize &&
         std::memcmp(param + 4, kMark, sizeof kMark) == 0 && read32(param + 4 + sizeof kMark) == MtuProbe::kProbed;
}

}  // namespace

std::vector<std::byte> MtuProbe::due(std::span<const std::byte, 8> header, Clock::time_point now) {
  if (state_ != State::Probing) return {};
  if (sent_ > 0 && now - lastSent_ < kWait) return {};
  if (sent_ == kMaxProbes) {
    state_ = State::Failed;
    return {};
  }
  ++sent_;
  lastSent_ = now;
  std::vector<std::byte> p(header.begin(), header.end());
  p.reserve(kProbed);
  p.resize(sctp::kCommonHeader);  // the checksum: zero
  p.push_back(std::byte(sctp::kHeartbeat));
  p.push_back(std::byte(0));
  put16(p, kHeartbeatSize);
  put16(p, kInfoParam);
  put16(p, kInfoParamSize);
  for (unsigned char c : kMark) p.push_back(std::byte(c));
  put32(p, kProbed);
  p.push_back(std::byte(sctp::kPad));
  p.push_back(std::byte(0));
  put16(p, uint16_t(kProbed - p.size() + 2));
  p.resize(kProbed);  // the padding: zeros
  return p;
}

std::optional<std::vector<std::byte>> MtuProbe::takeAnswer(std::span<const std::byte> packet) {
  std::optional<std::vector<std::byte>> rest;
  size_t at = sctp::kCommonHeader;
  sctp::forEachChunk(packet, [&](uint8_t, std::span<const std::byte> chunk) {
    const size_t start = size_t(chunk.data() - packet.data());
    if (!rest && isAnswer(chunk)) {
      rest.emplace(packet.begin(), packet.begin() + start);
      at = start + chunk.size();  // a multiple of 4: no padding follows
    }
  });
  if (!rest) return std::nullopt;
  rest->insert(rest->end(), packet.begin() + at, packet.end());
  state_ = State::Confirmed;
  return rest;
}

void MtuProbe::split(std::span<const std::byte> packet, size_t size,
                     const std::function<void(std::span<std::byte>)>& f) {
  std::vector<std::byte> part(packet.begin(), packet.begin() + std::min(packet.size(), sctp::kCommonHeader));
  sctp::forEachChunk(packet, [&](uint8_t, std::span<const std::byte> chunk) {
    const size_t start = size_t(chunk.data() - packet.data());
    const size_t padded = std::min((chunk.size() + 3) & ~size_t(3), packet.size() - start);
    if (part.size() > sctp::kCommonHeader && part.size() + padded > size) {
      f(part);
      part.resize(sctp::kCommonHeader);
    }
    part.insert(part.end(), packet.begin() + start, packet.begin() + start + padded);
  });
  if (part.size() > sctp::kCommonHeader) f(part);
}

}  // namespace rtc
