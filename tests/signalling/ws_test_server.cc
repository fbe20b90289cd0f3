#include "ws_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ws_test_accept.h"

namespace gd::testing {

namespace wsnet = boost::asio;

TestCert makeSelfSignedCert(const std::string& subjectAltNames) {
  TestCert out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("groupdrop test"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAltNames.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  out.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string writeTempFile(const std::string& text) {
  char path[] = "/tmp/groupdrop-test-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd >= 0) {
    FILE* f = ::fdopen(fd, "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

class WsTestServer::Impl {
 public:
  using tcp = wsnet::ip::tcp;

  Impl(const std::optional<TestCert>& cert, int receiveBuffer) : acceptor_(ioc_), tls_(wsnet::ssl::context::tls_server) {
    tcp::endpoint ep(wsnet::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (receiveBuffer > 0) acceptor_.set_option(wsnet::socket_base::receive_buffer_size(receiveBuffer));
    acceptor_.bind(ep);
    acceptor_.listen();
    if (cert) {
      secure_ = true;
      tls_.use_certificate_chain(wsnet::buffer(cert->certPem));
      tls_.use_private_key(wsnet::buffer(cert->keyPem), wsnet::ssl::context::pem);
    }
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& target, const std::string& host) const {
    return std::string(secure_ ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + target;
  }

  Result<std::unique_ptr<WsPeer>> accept(int rejectStatus, std::chrono::milliseconds limit) {
    tcp::socket socket(ioc_);
    Error e = wspeer::runOne(
        ioc_, limit, [&](auto h) { acceptor_.async_accept(socket, std::move(h)); },
        [&] { acceptor_.cancel(); });
    if (e) return e;
    if (secure_) return wspeer::acceptTls(ioc_, std::move(socket), tls_, rejectStatus, limit);
    return wspeer::acceptPlain(ioc_, std::move(socket), rejectStatus, limit);
  }
 private:
  wsnet::io_context ioc_;
  tcp::acceptor acceptor_;
  wsnet::ssl::context tls_;
  bool secure_ = false;
};

WsTestServer::WsTestServer(std::optional<TestCert> cert, int receiveBuffer)
    : impl_(std::make_unique<Impl>(cert, receiveBuffer)) {}
WsTestServer::~WsTestServer() = default;
uint16_t WsTestServer::port() const { return impl_->port(); }
std::string WsTestServer::url(const std::string& target, const std::string& host) const {
  return impl_->url(target, host);
}
Result<std::unique_ptr<WsPeer>> WsTestServer::accept(int rejectStatus, std::chrono::milliseconds limit) {
  return impl_->accept(rejectStatus, limit);
}

}  // namespace gd::testing
