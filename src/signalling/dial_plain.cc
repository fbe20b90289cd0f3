/*
 * Starts a dial without TLS by handing a plain transport to the shared handshake template, and
 * turns a received close reason into error text, such as "websocket: close 1000: bye" for code
 * 1000 with reason "bye".
 */
#include "signalling/dial_op.h"

namespace gd::wsdetail {

void startPlainDial(net::io_context& ioc, const WsUrl& url, const std::optional<ProxyConfig>& proxy,
                    const DialOptions& options, DialDone done) {
  startDialOp(ioc, std::make_unique<WsTransport<PlainWs>>(ioc), url, proxy, options, std::move(done));
}

std::string closeText(const websocket::close_reason& r) {
  if (r.code == websocket::close_code::none) return "websocket: close frame without status";
  std::string out = "websocket: close " + std::to_string(r.code);
  if (!r.reason.empty()) out += ": " + std::string(r.reason.data(), r.reason.size());
  return out;
}

}  // namespace gd::wsdetail
