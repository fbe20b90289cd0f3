// The proxy of an HTTP request: the rule of base/proxy.h (shared with the
// WebSocket) applied to a URL.
#pragma once

#include <string>

#include "base/proxy.h"
#include "base/url.h"

namespace gd {

// The proxy URL for a request to url, as libcurl takes it, or empty for a
// direct connection; only http and https URLs are proxied. A proxy value
// without a scheme is taken as "http://VALUE"; one that parseProxyValue
// refuses is an error.
Result<std::string> proxyFor(const Url& url, const ProxyEnvironment& env);

}  // namespace gd
