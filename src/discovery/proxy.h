// The proxy of an HTTP request: the rule of base/proxy.h (shared with the
// WebSocket) applied to a URL.
#pragma once

#include <string>

#include "base/proxy.h"
#include "discovery/url.h"

namespace gd {

// The proxy URL for a request to url, or empty for a direct connection;
// only http and https URLs are proxied. A proxy value without a scheme is
// taken as "http://VALUE"; one that does not parse even so means no proxy.
std::string proxyFor(const Url& url, const ProxyEnvironment& env);

}  // namespace gd
