// DTLS 1.2 over ICE: OpenSSL reads the received datagram where it lies (a
// BIO over the caller's bytes) and writes to a datagram-preserving sink, so
// one SSL record flight maps onto datagrams exactly as OpenSSL cut them
// (needed for handshake fragmentation at our MTU). Once the handshake is
// done, the peer's application data is decrypted by a DtlsReader, whose
// replay window lets a record arrive thousands of records late.
//
// Threads: a DtlsTransport is driven from its peer connection's event thread
// (handshake, received datagrams, timer) and, for outgoing SCTP packets, from
// whatever thread sends on the SCTP transport (a sender's, through the send
// queue). One mutex guards the SSL object; it is a leaf lock: nothing is
// called back while it is held, and the datagrams produced under it are
// handed out only after it is released.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "impl/dtls_reader.h"
#include "rtc/rtc.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rtc {

// A self-signed ECDSA P-256 certificate, and the DTLS settings that go with
// it (an SSL_CTX, which OpenSSL lets many connections on many threads share).
// Immutable once made.
class Certificate {
 public:
  static Result<std::shared_ptr<Certificate>> generate();
  // The certificate of every peer connection of the process: a key, a
  // certificate and an SSL_CTX cost ~0.5 ms of CPU to make, on both sides
  // of every file, right on the path to its first byte. A connection's
  // signalled fingerprint is this certificate's. Replaced once a day, well
  // within its validity; a connection keeps the one it took.
  static Result<std::shared_ptr<Certificate>> shared();
  ~Certificate();
  // SHA-256, upper-case hex bytes joined by ':' as a=fingerprint writes it.
  const std::string& fingerprint() const { return fingerprint_; }
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }
  SSL_CTX* context() const { return context_; }

 private:
  Certificate() = default;
  X509* x509_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  SSL_CTX* context_ = nullptr;
  std::string fingerprint_;
};

// Upper-case colon-separated SHA-256 fingerprint of a certificate.
std::string fingerprintOf(X509* cert);

// Outgoing datagrams, appended one after the other; `ends` marks where each
// one ends. Reused across calls to spare allocations on the data path.
struct Datagrams {
  std::vector<std::byte> bytes;
  std::vector<size_t> ends;
  void clear() { bytes.clear(); ends.clear(); }
  bool empty() const { return ends.empty(); }
};

class DtlsTransport {
 public:
  enum class Role { Client, Server };
  enum class Event { None, Connected, Failed, Closed };

  struct Callbacks {
    // Datagrams to put on the wire (never called with the lock held).
    std::function<void(const Datagrams&)> send;
    // One decrypted record: an SCTP packet.
    std::function<void(std::span<const std::byte>)> receive;
  };

  // `remoteFingerprint` is upper-case hex with ':' (sha-256).
  static Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<Certificate> certificate,
                                                       Role role, std::string remoteFingerprint,
                                                       Callbacks callbacks);
  ~DtlsTransport();

  // Starts the handshake (the client sends its first flight).
  void start();
  // Feeds one received datagram; returns what happened to the connection.
  // Decrypted records are handed to Callbacks::receive, outside the lock.
  Event handleDatagram(std::span<const std::byte> datagram, Error* error);
  // Retransmits the handshake when its timer has run out.
  Event handleTimeout(Error* error);
  // Encrypts one SCTP packet into `out`, one record in one datagram,
  // whatever its size up to kMaxPacket. Safe from any thread.
  bool encrypt(std::span<const std::byte> packet, Datagrams& out);
  // The largest packet a record carries (TLS's limit on its plaintext).
  static constexpr size_t kMaxPacket = 16384;
  // Bytes a record adds to the packet it carries with the negotiated
  // cipher (header, explicit nonce, tag); 0 before the handshake is done.
  size_t recordOverhead();
  // Sends close_notify.
  void shutdown();

  bool connected() const { return connected_; }
  Role role() const { return role_; }

 private:
  DtlsTransport() = default;
  // Decrypted records, read by SSL_read straight into place and handed out
  // once the lock is released.
  struct Records {
    std::unique_ptr<std::byte[]> bytes;
    size_t capacity = 0, used = 0;
    std::vector<size_t> ends;
    std::byte* room(size_t n);  // n bytes free at bytes + used, kept for later datagrams
    void clear() { used = 0; ends.clear(); }
  };
  Event progress(Datagrams& out, Records& records, Error* error);
  // Decrypts the records of a datagram the reader takes into records_.
  void readOwn(std::span<const std::byte> datagram);

  std::shared_ptr<Certificate> certificate_;
  Role role_ = Role::Client;
  std::string remoteFingerprint_;
  Callbacks callbacks_;
  std::mutex mutex_;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool failed_ = false;
  bool closed_ = false;
  Records records_;  // used by the event thread only
  // Application data once the handshake is done (null: OpenSSL reads it).
  std::unique_ptr<DtlsReader> reader_;
  // What the read BIO gives OpenSSL: the datagram being handled, while
  // handleDatagram holds the lock; empty otherwise.
  std::span<const std::byte> incoming_;
};

}  // namespace rtc
