// A self-signed certificate for 127.0.0.1, made fresh at every start, so that
// tests can check both certificate verification and -insecure.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace gd::testserver {

// Generates a key and a certificate (CN and subjectAltName 127.0.0.1 and
// localhost, valid for a day) and installs both in `ctx`. Returns an empty
// string on success, else the reason.
std::string installSelfSignedCertificate(boost::asio::ssl::context& ctx);

}  // namespace gd::testserver
