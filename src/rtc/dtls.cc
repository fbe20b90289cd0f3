#include "impl/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace rtc {
namespace {

// The handshake is cut to the size of SCTP packets before a probe has shown
// the path carries more, so no flight needs IP fragmentation. This only
// limits handshake messages: records of application data are as large as
// the SCTP packets in them.
constexpr long kDtlsMtu = 1200;
// A lost handshake datagram costs this much at first; it doubles up to the
// cap (OpenSSL's own default starts at a whole second).
constexpr unsigned kFirstRetransmitUs = 100 * 1000;
constexpr unsigned kMaxRetransmitUs = 1600 * 1000;
constexpr size_t kMaxRecord = 16384 + 2048;
// The certificate is valid from a day before it was made to 30 days after;
// the one every connection shares is replaced daily.
constexpr long kValidBeforeS = 24 * 3600;
constexpr long kValidAfterS = 30L * 24 * 3600;
constexpr auto kRenewAfter = std::chrono::hours(24);

const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384";

std::string lastSslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  std::string text = what;
  if (reason) text += std::string(": ") + reason;
  return text;
}

// A BIO method of ours: its data, set by the caller, is what it reads or
// writes; none is set when it is made.
BIO_METHOD* newMethod(const char* name) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_create(m, [](BIO* bio) -> int {
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
  });
  return m;
}

// --- a BIO that turns each write into one datagram -------------------------

BIO_METHOD* sinkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = newMethod("datagram sink");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) -> int {
      auto* out = static_cast<Datagrams*>(BIO_get_data(bio));
      if (!out || size < 0) return -1;  // no sink set: drop rather than block
      auto* bytes = reinterpret_cast<const std::byte*>(data);
      out->bytes.insert(out->bytes.end(), bytes, bytes + size);
      out->ends.push_back(out->bytes.size());
      return size;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
        case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kDtlsMtu;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING: return 0;
        default: return 0;
      }
    });
    return m;
  }();
  return method;
}

// --- a BIO that reads the datagram being handled, in place ---------------
//
// Each read takes the whole datagram (what does not fit is lost, as on a
// datagram socket), so OpenSSL sees the datagram boundaries it needs, and
// the bytes are copied once, into its record buffer.

BIO_METHOD* sourceMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = newMethod("datagram source");
    BIO_meth_set_read(m, [](BIO* bio, char* data, int size) -> int {
      auto* incoming = static_cast<std::span<const std::byte>*>(BIO_get_data(bio));
      BIO_clear_retry_flags(bio);
      if (!incoming || incoming->empty() || size <= 0) {
        BIO_set_retry_read(bio);
        return -1;
      }
      const size_t n = std::min(incoming->size(), size_t(size));
      std::memcpy(data, incoming->data(), n);
      *incoming = {};
      return int(n);
    });
    BIO_meth_set_ctrl(m, [](BIO* bio, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_PENDING: {
          auto* incoming = static_cast<std::span<const std::byte>*>(BIO_get_data(bio));
          return incoming ? long(incoming->size()) : 0;
        }
        case BIO_CTRL_FLUSH: return 1;
        default: return 0;
      }
    });
    return m;
  }();
  return method;
}

unsigned retransmitTimer(SSL*, unsigned timerUs) {
  if (timerUs == 0) return kFirstRetransmitUs;
  return std::min(timerUs * 2, kMaxRetransmitUs);
}

int verifyPeer(int, X509_STORE_CTX* store) {
  // Self-signed certificates are the rule; what binds the peer is the
  // fingerprint signalled in its description, checked on the leaf.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* expected = static_cast<const std::string*>(SSL_get_app_data(ssl));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!expected || !cert || fingerprintOf(cert) != *expected) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, EVP_sha256(), md, &n)) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Result<std::shared_ptr<Certificate>> Certificate::generate() {
  std::shared_ptr<Certificate> c(new Certificate);
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return Error(lastSslError("cannot make a key"));
  c->x509_ = X509_new();
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->x509_));
  BN_free(bn);
  X509_set_version(c->x509_, 2);
  X509_gmtime_adj(X509_getm_notBefore(c->x509_), -kValidBeforeS);
  X509_gmtime_adj(X509_getm_notAfter(c->x509_), kValidAfterS);
  X509_NAME* name = X509_get_subject_name(c->x509_);
  char cn[17];
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    cn[2 * i] = hex[serial[i] >> 4];
    cn[2 * i + 1] = hex[serial[i] & 15];
  }
  cn[16] = 0;
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char*>(cn), -1,
                             -1, 0);
  X509_set_issuer_name(c->x509_, name);
  X509_set_pubkey(c->x509_, c->key_);
  if (!X509_sign(c->x509_, c->key_, EVP_sha256())) return Error(lastSslError("cannot sign"));
  c->fingerprint_ = fingerprintOf(c->x509_);

  c->context_ = SSL_CTX_new(DTLS_method());
  SSL_CTX* ctx = c->context_;
  if (!ctx) return Error(lastSslError("DTLS setup failed"));
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, kCiphers);
  SSL_CTX_set1_groups_list(ctx, "P-256:X25519:P-384");
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // Shared by many connections: a server-side cache would keep every
  // session of the process, and no connection resumes one.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate(ctx, c->x509_) != 1 || SSL_CTX_use_PrivateKey(ctx, c->key_) != 1)
    return Error(lastSslError("DTLS certificate rejected"));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeer);
  return c;
}

Result<std::shared_ptr<Certificate>> Certificate::shared() {
  static std::mutex mutex;
  static std::shared_ptr<Certificate> current;
  static std::chrono::steady_clock::time_point made;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!current || now - made >= kRenewAfter) {
    auto next = generate();
    if (!next.ok()) return next.error();
    current = next.value();
    made = now;
  }
  return current;
}

Certificate::~Certificate() {
  if (context_) SSL_CTX_free(context_);
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(
    std::shared_ptr<Certificate> certificate, Role role, std::string remoteFingerprint,
    Callbacks callbacks) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport);
  t->certificate_ = std::move(certificate);
  t->role_ = role;
  t->remoteFingerprint_ = std::move(remoteFingerprint);
  for (char& ch : t->remoteFingerprint_) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  t->callbacks_ = std::move(callbacks);

  t->ssl_ = SSL_new(t->certificate_->context());
  if (!t->ssl_) return Error(lastSslError("DTLS setup failed"));
  SSL_set_app_data(t->ssl_, &t->remoteFingerprint_);
  BIO* in = BIO_new(sourceMethod());
  BIO_set_data(in, &t->incoming_);
  BIO* out = BIO_new(sinkMethod());
  SSL_set_bio(t->ssl_, in, out);
  SSL_set_mtu(t->ssl_, kDtlsMtu);
  DTLS_set_link_mtu(t->ssl_, kDtlsMtu);
  DTLS_set_timer_cb(t->ssl_, retransmitTimer);
  if (role == Role::Client)
    SSL_set_connect_state(t->ssl_);
  else
    SSL_set_accept_state(t->ssl_);
  return t;
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(ssl_);
}

std::byte* DtlsTransport::Records::room(size_t n) {
  if (used + n > capacity) {
    const size_t grown = std::max(used + n, 2 * capacity);
    std::unique_ptr<std::byte[]> next(new std::byte[grown]);
    if (used) std::memcpy(next.get(), bytes.get(), used);
    bytes = std::move(next);
    capacity = grown;
  }
  return bytes.get() + used;
}

// Runs the handshake or reads records; the lock is held by the caller.
DtlsTransport::Event DtlsTransport::progress(Datagrams& out, Records& records,
                                             Error* error) {
  BIO_set_data(SSL_get_wbio(ssl_), &out);
  Event event = Event::None;
  if (!connected_ && !failed_) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      connected_ = true;
      event = Event::Connected;
      reader_ = DtlsReader::create(ssl_, role_ == Role::Client);
    } else {
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed_ = true;
        if (error) *error = Error(lastSslError("DTLS handshake failed"));
        BIO_set_data(SSL_get_wbio(ssl_), nullptr);
        return Event::Failed;
      }
    }
  }
  if (connected_ && !closed_) {
    for (;;) {
      int n = SSL_read(ssl_, records.room(kMaxRecord), int(kMaxRecord));
      if (n > 0) {
        records.used += size_t(n);
        records.ends.push_back(records.used);
        // A datagram nearly always holds one record. Asking again to learn
        // that nothing is left costs a pass through the record layer and the
        // error queue per datagram, a noticeable share of a busy receiver.
        if (!SSL_has_pending(ssl_) && BIO_ctrl_pending(SSL_get_rbio(ssl_)) == 0) break;
        continue;
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) {
        closed_ = true;
        event = Event::Closed;
      } else if (e == SSL_ERROR_SSL) {
        // A record that does not decrypt is dropped; a fatal alert ends it.
        if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) {
          closed_ = true;
          event = Event::Closed;
        }
        ERR_clear_error();
      }
      break;
    }
  }
  BIO_set_data(SSL_get_wbio(ssl_), nullptr);
  return event;
}

void DtlsTransport::start() {
  Datagrams out;
  {
    std::lock_guard lock(mutex_);
    records_.clear();
    progress(out, records_, nullptr);
  }
  if (!out.empty()) callbacks_.send(out);
}

DtlsTransport::Event DtlsTransport::handleDatagram(std::span<const std::byte> datagram,
                                                   Error* error) {
  Datagrams out;
  Event event;
  {
    std::lock_guard lock(mutex_);
    if (failed_ || closed_) return Event::None;
    records_.clear();
    if (reader_ && reader_->takes(datagram)) {
      readOwn(datagram);
      event = Event::None;
    } else {
      incoming_ = datagram;
      event = progress(out, records_, error);
      incoming_ = {};
    }
  }
  if (!out.empty()) callbacks_.send(out);
  size_t begin = 0;
  for (size_t end : records_.ends) {
    callbacks_.receive(std::span(records_.bytes.get() + begin, end - begin));
    begin = end;
  }
  return event;
}

void DtlsTransport::readOwn(std::span<const std::byte> datagram) {
  while (!datagram.empty()) {
    size_t used = 0;
    const ptrdiff_t n = reader_->read(datagram, records_.room(datagram.size()), used);
    if (n >= 0) {
      records_.used += size_t(n);
      records_.ends.push_back(records_.used);
    }
    datagram = datagram.subspan(used);
  }
}

DtlsTransport::Event DtlsTransport::handleTimeout(Error* error) {
  Datagrams out;
  Event event = Event::None;
  {
    std::lock_guard lock(mutex_);
    if (connected_ || failed_ || closed_) return Event::None;
    BIO_set_data(SSL_get_wbio(ssl_), &out);
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      failed_ = true;
      if (error) *error = Error(lastSslError("DTLS handshake timed out"));
      event = Event::Failed;
    }
    BIO_set_data(SSL_get_wbio(ssl_), nullptr);
  }
  if (!out.empty()) callbacks_.send(out);
  return event;
}

bool DtlsTransport::encrypt(std::span<const std::byte> packet, Datagrams& out) {
  std::lock_guard lock(mutex_);
  if (!connected_ || closed_ || failed_) return false;
  BIO_set_data(SSL_get_wbio(ssl_), &out);
  int n = SSL_write(ssl_, packet.data(), int(packet.size()));
  BIO_set_data(SSL_get_wbio(ssl_), nullptr);
  if (n <= 0) ERR_clear_error();
  return n > 0;
}

size_t DtlsTransport::recordOverhead() {
  std::lock_guard lock(mutex_);
  if (!connected_) return 0;
  // What a datagram of the handshake's MTU leaves for a record's contents.
  const size_t data = DTLS_get_data_mtu(ssl_);
  return data > 0 && data < size_t(kDtlsMtu) ? size_t(kDtlsMtu) - data : 0;
}

void DtlsTransport::shutdown() {
  Datagrams out;
  {
    std::lock_guard lock(mutex_);
    if (!connected_ || closed_ || failed_) return;
    BIO_set_data(SSL_get_wbio(ssl_), &out);
    SSL_shutdown(ssl_);
    BIO_set_data(SSL_get_wbio(ssl_), nullptr);
    closed_ = true;
  }
  if (!out.empty()) callbacks_.send(out);
}

}  // namespace rtc
