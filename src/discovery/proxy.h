// Proxy choice for an HTTP request, from the usual proxy environment
// variables: HTTP_PROXY for http URLs, HTTPS_PROXY for https URLs, NO_PROXY
// for the hosts reached directly. An upper-case name wins over its lower-case
// form; localhost and loopback addresses are never proxied.
#pragma once

#include <string>

#include "discovery/url.h"

namespace gd {

struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxyEnvironment fromEnvironment();
};

// The proxy URL for a request to url, or empty for a direct connection. A
// proxy value without a scheme is taken as "http://VALUE"; one that does not
// parse even so means no proxy.
//
// NO_PROXY is a comma-separated list: "*" (every host), an IP address or
// CIDR block, or a domain name, each optionally with ":port". "example.com"
// matches that host and its subdomains, ".example.com" and "*.example.com"
// only the subdomains.
std::string proxyFor(const Url& url, const ProxyEnvironment& env);

}  // namespace gd
