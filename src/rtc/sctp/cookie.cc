#include "sctp/cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "impl/big_endian.h"

namespace rtc::sctp {
namespace {

constexpr size_t kMac = 32;
constexpr uint32_t kMagic = 0x67644331;  // names the layout below
constexpr size_t kBody = 4 + 5 * 4 + 2 * 2 + 1 + 8;

std::array<std::byte, kMac> sign(const CookieKey& key, std::span<const std::byte> body) {
  std::array<std::byte, kMac> mac{};
  unsigned int length = kMac;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), reinterpret_cast<unsigned char*>(mac.data()), &length);
  return mac;
}

}  // namespace

std::vector<std::byte> makeCookie(const CookieKey& key, const CookieState& s) {
  std::vector<std::byte> out;
  out.reserve(kBody + kMac);
  put32(out, kMagic);
  put32(out, s.localTag);
  put32(out, s.peerTag);
  put32(out, s.localInitialTsn);
  put32(out, s.peerInitialTsn);
  put32(out, s.peerWindow);
  put16(out, s.peerOutboundStreams);
  put16(out, s.peerInboundStreams);
  out.push_back(std::byte((s.peerForwardTsn ? 1 : 0) | (s.peerReconfig ? 2 : 0) | (s.peerZeroChecksum ? 4 : 0)));
  const uint64_t expires = uint64_t(s.expires.time_since_epoch().count());
  put32(out, uint32_t(expires >> 32));
  put32(out, uint32_t(expires));
  const auto mac = sign(key, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

std::optional<CookieState> readCookie(const CookieKey& key, std::span<const std::byte> cookie) {
  if (cookie.size() != kBody + kMac) return std::nullopt;
  const auto mac = sign(key, cookie.first(kBody));
  if (CRYPTO_memcmp(mac.data(), cookie.data() + kBody, kMac) != 0) return std::nullopt;
  const std::byte* p = cookie.data();
  if (read32(p) != kMagic) return std::nullopt;
  CookieState s;
  s.localTag = read32(p + 4);
  s.peerTag = read32(p + 8);
  s.localInitialTsn = read32(p + 12);
  s.peerInitialTsn = read32(p + 16);
  s.peerWindow = read32(p + 20);
  s.peerOutboundStreams = read16(p + 24);
  s.peerInboundStreams = read16(p + 26);
  const uint8_t flags = uint8_t(p[28]);
  s.peerForwardTsn = flags & 1;
  s.peerReconfig = flags & 2;
  s.peerZeroChecksum = flags & 4;
  const uint64_t expires = uint64_t(read32(p + 29)) << 32 | read32(p + 33);
  s.expires = Time(Duration(int64_t(expires)));
  return s;
}

}  // namespace rtc::sctp
