// ws and wss URLs (read by the one URL parser, base/url.h), and the proxy
// that a WebSocket connection to one goes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/proxy.h"

namespace gd {

struct WsUrl {
  bool secure = false;
  std::string host;        // without brackets
  uint16_t port = 0;
  std::string hostHeader;  // the authority as written
  std::string target;      // path and query, "/" at least
};

// Only "ws" and "wss" URLs without user information; anything else fails
// with "malformed ws or wss URL".
Result<WsUrl> parseWsUrl(std::string_view text);

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, uint16_t port);

// The proxy for a connection to host:port, by the rule of base/proxy.h:
// HTTPS_PROXY when secure (wss), HTTP_PROXY otherwise; none for loopback
// hosts and those NO_PROXY names. Fails on a value that parseProxyValue
// refuses, and on a proxy whose scheme is not http.
Result<std::optional<ProxyConfig>> proxyFromEnvironment(bool secure, std::string_view host, uint16_t port);

}  // namespace gd
