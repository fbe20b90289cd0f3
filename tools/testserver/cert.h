// Self-signed certificates for 127.0.0.1, made fresh at every start, so that
// tests can check both certificate verification and -insecure.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace gd::testserver {

struct SelfSignedCert {
  std::string certPem, keyPem;
};

// Generates a P-256 key and a certificate valid for a day with CN 127.0.0.1
// and the subject alternative names `subjectAltNames` ("IP:...,DNS:...").
// With `ca` the certificate may also sign, so that a client can trust it
// directly as its one authority. Returns an empty string on success, else
// the reason.
std::string makeSelfSignedCert(const std::string& subjectAltNames, bool ca, SelfSignedCert& out);

// A certificate for 127.0.0.1 and localhost (no authority), installed with
// its key in `ctx`. Returns an empty string on success, else the reason.
std::string installSelfSignedCertificate(boost::asio::ssl::context& ctx);

}  // namespace gd::testserver
