#include "impl/dtls_reader.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <cstring>
#include <vector>

#include "impl/big_endian.h"

namespace rtc {
namespace {

constexpr uint8_t kApplicationData = 23;
constexpr size_t kTag = 16;
constexpr size_t kExplicitNonce = 8;

uint64_t read48(const std::byte* p) { return uint64_t(read16(p)) << 32 | read32(p + 2); }

// TLS 1.2's PRF (RFC 5246 5) with the suite's hash, as the key block needs it.
bool prf(const EVP_MD* md, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
         std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

std::unique_ptr<DtlsReader> DtlsReader::create(SSL* ssl, bool client) {
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  const SSL_SESSION* session = SSL_get_session(ssl);
  if (!suite || !session || SSL_version(ssl) != DTLS1_2_VERSION) return nullptr;
  const EVP_CIPHER* cipher = nullptr;
  size_t keyLength = 0, ivLength = 4;
  bool explicitNonce = true;
  switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm: cipher = EVP_aes_128_gcm(), keyLength = 16; break;
    case NID_aes_256_gcm: cipher = EVP_aes_256_gcm(), keyLength = 32; break;
    case NID_chacha20_poly1305:
      cipher = EVP_chacha20_poly1305(), keyLength = 32, ivLength = 12, explicitNonce = false;
      break;
    default: return nullptr;
  }
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(suite);
  uint8_t master[48];
  if (!md || SSL_SESSION_get_master_key(session, master, sizeof master) != sizeof master) return nullptr;

  // key_block = PRF(master, "key expansion", server_random + client_random):
  // the client's write key, the server's, the client's IV, the server's
  // (AEAD suites have no MAC keys).
  static constexpr char kLabel[] = "key expansion";
  std::vector<uint8_t> seed(kLabel, kLabel + sizeof kLabel - 1);
  seed.resize(seed.size() + 64);
  SSL_get_server_random(ssl, seed.data() + seed.size() - 64, 32);
  SSL_get_client_random(ssl, seed.data() + seed.size() - 32, 32);
  std::vector<uint8_t> block(2 * (keyLength + ivLength));
  const bool derived = prf(md, master, seed, block);
  OPENSSL_cleanse(master, sizeof master);
  if (!derived) return nullptr;
  // We read what the other side writes.
  const size_t side = client ? 1 : 0;
  const uint8_t* key = block.data() + side * keyLength;
  const uint8_t* iv = block.data() + 2 * keyLength + side * ivLength;

  std::unique_ptr<DtlsReader> r(new DtlsReader);
  r->explicitNonce_ = explicitNonce;
  std::memcpy(r->iv_.data(), iv, ivLength);
  r->ctx_ = EVP_CIPHER_CTX_new();
  const bool ready = r->ctx_ && EVP_DecryptInit_ex(r->ctx_, cipher, nullptr, key, nullptr) == 1;
  OPENSSL_cleanse(block.data(), block.size());
  if (!ready) return nullptr;
  return r;
}

DtlsReader::~DtlsReader() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

bool DtlsReader::takes(std::span<const std::byte> datagram) const {
  const size_t overhead = kTag + (explicitNonce_ ? kExplicitNonce : 0);
  while (!datagram.empty()) {
    if (datagram.size() < kHeader) return false;
    const std::byte* h = datagram.data();
    const size_t length = read16(h + 11);
    if (uint8_t(h[0]) != kApplicationData || read16(h + 1) != DTLS1_2_VERSION || read16(h + 3) != epoch_ ||
        length < overhead || datagram.size() < kHeader + length) {
      return false;
    }
    datagram = datagram.subspan(kHeader + length);
  }
  return true;
}

bool DtlsReader::fresh(uint64_t seq) const {
  if (!any_ || seq > high_) return true;
  if (high_ - seq >= kWindow) return false;
  const uint64_t bit = seq % kWindow;
  return (seen_[bit / 64] >> (bit % 64) & 1) == 0;
}

void DtlsReader::mark(uint64_t seq) {
  if (!any_ || seq > high_) {
    // The bits between the old highest and the new one leave the window's
    // past for its future: none of those numbers was read yet.
    const uint64_t from = any_ ? high_ + 1 : seq;
    if (seq - from >= kWindow) {
      seen_.fill(0);
    } else {
      for (uint64_t s = from; s < seq; ++s) seen_[s % kWindow / 64] &= ~(uint64_t(1) << (s % 64));
    }
    high_ = seq;
    any_ = true;
  }
  const uint64_t bit = seq % kWindow;
  seen_[bit / 64] |= uint64_t(1) << (bit % 64);
}

ptrdiff_t DtlsReader::read(std::span<const std::byte> records, std::byte* out, size_t& used) {
  const std::byte* h = records.data();
  const size_t length = read16(h + 11);
  used = kHeader + length;
  const uint64_t seq = read48(h + 5);
  if (!fresh(seq)) return -1;

  const std::byte* fragment = h + kHeader;
  std::array<uint8_t, 12> nonce = iv_;
  size_t body = length - kTag;
  if (explicitNonce_) {
    std::memcpy(nonce.data() + 4, fragment, kExplicitNonce);
    fragment += kExplicitNonce;
    body -= kExplicitNonce;
  } else {
    // RFC 7905 2: the 64-bit epoch and sequence number, left-padded to the
    // IV's length, XORed into it.
    for (size_t i = 0; i < 8; ++i) nonce[4 + i] ^= uint8_t(h[3 + i]);
  }
  // additional_data: epoch and sequence number, type, version, and the
  // plaintext's length.
  uint8_t aad[13];
  std::memcpy(aad, h + 3, 8);
  std::memcpy(aad + 8, h, 3);
  aad[11] = uint8_t(body >> 8);
  aad[12] = uint8_t(body);

  int n = 0, last = 0;
  auto* plain = reinterpret_cast<unsigned char*>(out);
  const auto* cipher = reinterpret_cast<const unsigned char*>(fragment);
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx_, nullptr, &n, aad, sizeof aad) != 1 ||
      EVP_DecryptUpdate(ctx_, plain, &n, cipher, int(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kTag), const_cast<unsigned char*>(cipher + body)) != 1 ||
      EVP_DecryptFinal_ex(ctx_, plain + n, &last) != 1) {
    return -1;
  }
  mark(seq);
  return ptrdiff_t(body);
}

}  // namespace rtc
