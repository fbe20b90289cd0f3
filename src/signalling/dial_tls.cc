/*
 * Builds a TLS client context and starts the shared handshake template on a transport that keeps
 * this context alive. A failure to build the context is returned directly, without calling done;
 * otherwise an empty Error is returned and the outcome arrives through done.
 */
#include "signalling/dial_op.h"

namespace gd::wsdetail {

namespace {

Result<std::shared_ptr<ssl::context>> makeTlsContext(const DialOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Error("tls: cannot load the system's certificates: " + ec.message());
  if (!options.extraRootCertificates.empty()) {
    ctx->load_verify_file(options.extraRootCertificates, ec);
    if (ec) return Error("tls: cannot load " + options.extraRootCertificates + ": " + ec.message());
  }
  // This sets the context's default mode only; the host name to check is set per connection, in
  // afterTunnel().
  ctx->set_verify_mode(options.insecure ? ssl::verify_none : ssl::verify_peer);
  return ctx;
}

}  // namespace

Error startTlsDial(net::io_context& ioc, const WsUrl& url, const std::optional<ProxyConfig>& proxy,
                   const DialOptions& options, DialDone done) {
  Result<std::shared_ptr<ssl::context>> ctx = makeTlsContext(options);
  if (!ctx.ok()) return ctx.error();
  startDialOp(ioc, std::make_unique<WsTransport<TlsWs>>(ioc, ctx.take()), url, proxy, options, std::move(done));
  return Error();
}

}  // namespace gd::wsdetail
