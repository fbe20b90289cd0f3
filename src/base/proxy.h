// The one proxy rule of every connection the program opens (the HTTP
// requests and the WebSocket): the usual environment variables choose the
// proxy, HTTP_PROXY for plain connections and HTTPS_PROXY for secure ones
// (https, wss), and NO_PROXY the hosts reached directly. An upper-case name
// wins over its lower-case form; an empty value counts as unset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gd {

struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxyEnvironment fromEnvironment();
};

// The proxy setting, as the variable holds it, for a connection to
// host:port (host without brackets), or empty for a direct connection.
// Loopback hosts (localhost, 127.0.0.0/8, ::1) are never proxied, whatever
// NO_PROXY says, as most clients do.
std::string proxySetting(const ProxyEnvironment& env, bool secure, std::string_view host, uint16_t port);

// A proxy as a variable names it: "[scheme://][user[:password]@]host[:port]",
// and whatever path follows is ignored.
struct ProxyConfig {
  std::string scheme;  // lower case; "http" when the value gives none
  std::string host;    // without brackets for IPv6
  uint16_t port = 0;   // the scheme's default when the value gives none
  std::string username, password;  // decoded; basic authentication when username is set
  bool hasCredentials = false;
};

// The one reading of a proxy variable's value for every connection: a value
// that is not of that form is an error ("proxy: malformed proxy URL V"),
// never a direct connection in disguise. The default port is 80 for http,
// 443 for https and 1080 for the socks schemes; another scheme needs a port.
Result<ProxyConfig> parseProxyValue(std::string_view value);

// localhost, or an address in 127.0.0.0/8 or ::1 (also IPv4-mapped).
bool isLoopbackHost(std::string_view host);

// NO_PROXY matching: a comma-separated list; "*" matches every host; a name
// entry "example.com", ".example.com" or "*.example.com" matches that domain
// and every name below it; an IP address matches itself, a CIDR block
// ("10.0.0.0/8", "fd00::/8") the addresses of its family inside it; an entry
// with ":port" ("[v6]:port" for an address) matches only that port. Letter
// case and a trailing dot are ignored; names never match addresses.
bool noProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port);

}  // namespace gd
