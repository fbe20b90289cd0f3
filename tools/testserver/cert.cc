#include "cert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace gd::testserver {

namespace {

std::string lastError(const std::string& what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return what + ": " + buf;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The PEM text that `write` puts into a memory BIO; empty when it fails.
template <typename Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

std::string makeSelfSignedCert(const std::string& subjectAltNames, bool ca, SelfSignedCert& out) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return lastError("EVP_EC_gen");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return lastError("X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!addExtension(cert.get(), NID_subject_alt_name, subjectAltNames.c_str()) ||
      !addExtension(cert.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE")) {
    return lastError("X509 extension");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return lastError("X509_sign");
  out.certPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.keyPem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (out.certPem.empty() || out.keyPem.empty()) return lastError("PEM_write");
  return "";
}

std::string installSelfSignedCertificate(boost::asio::ssl::context& ctx) {
  SelfSignedCert made;
  if (std::string err = makeSelfSignedCert("IP:127.0.0.1,DNS:localhost", false, made); !err.empty()) return err;
  boost::system::error_code ec;
  ctx.use_certificate_chain(boost::asio::buffer(made.certPem), ec);
  if (ec) return "use_certificate: " + ec.message();
  ctx.use_private_key(boost::asio::buffer(made.keyPem), boost::asio::ssl::context::pem, ec);
  if (ec) return "use_private_key: " + ec.message();
  return "";
}

}  // namespace gd::testserver
