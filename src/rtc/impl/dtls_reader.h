// The receiving half of the DTLS 1.2 record layer for application data,
// once the handshake is done. OpenSSL discards every record more than 64
// records older than the newest it has read (its replay window is one
// 64-bit word), and at tens of thousands of records a second a path that
// holds one packet a millisecond or two longer than the ones behind it
// delivers it that late: the record is lost as surely as on the wire, and
// its SCTP chunk must be sent again. The reader decrypts the application
// data of the handshake's read epoch itself, with the keys the handshake
// derived, behind a replay window of kWindow records (RFC 6347 4.1.2.6
// leaves the size to the receiver); every other record (handshake,
// alerts, another epoch) is OpenSSL's.
//
// Only the AEAD suites the library offers are read (AES-GCM, RFC 5288;
// ChaCha20-Poly1305, RFC 7905); with any other, create() returns null and
// OpenSSL reads everything.
//
// Not thread-safe: the owner (DtlsTransport) serializes the calls.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

typedef struct ssl_st SSL;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace rtc {

class DtlsReader {
 public:
  // Records of sequence numbers this far below the highest read are too old.
  static constexpr uint64_t kWindow = 4096;
  static constexpr size_t kHeader = 13;  // type, version, epoch, sequence number, length

  // The reader of the peer's records, from `ssl`'s finished handshake
  // (`client`: ours was the client's side). Null when the suite is not one
  // it reads or the keys cannot be had.
  static std::unique_ptr<DtlsReader> create(SSL* ssl, bool client);
  ~DtlsReader();
  DtlsReader(const DtlsReader&) = delete;
  DtlsReader& operator=(const DtlsReader&) = delete;

  // Whether every record of `datagram` is application data of the epoch
  // read here, whole: then read() takes each; otherwise OpenSSL must read
  // the datagram.
  bool takes(std::span<const std::byte> datagram) const;
  // The plaintext of the record at the start of `records` is written to
  // `out` (room for the record's length at least); returns its size, or
  // -1 when the record is dropped (it does not authenticate, or is a
  // replay or too old). `used` is set to the record's whole size.
  ptrdiff_t read(std::span<const std::byte> records, std::byte* out, size_t& used);

 private:
  DtlsReader() = default;
  bool fresh(uint64_t seq) const;
  void mark(uint64_t seq);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint16_t epoch_ = 1;
  // AES-GCM: a 4-byte salt, and 8 bytes of explicit nonce in each record.
  // ChaCha20-Poly1305: a 12-byte IV that the sequence number is XORed into.
  bool explicitNonce_ = true;
  std::array<uint8_t, 12> iv_{};
  // The replay window: bit (seq % kWindow) says seq was read, for the
  // sequence numbers within kWindow below high_.
  uint64_t high_ = 0;
  bool any_ = false;
  std::array<uint64_t, kWindow / 64> seen_{};
};

}  // namespace rtc
