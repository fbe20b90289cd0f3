#include "discovery/proxy.h"

#include <cstdint>

#include "base/text.h"

namespace gd {

Result<std::string> proxyFor(const Url& url, const ProxyEnvironment& env) {
  if (url.scheme != "https" && url.scheme != "http") return std::string();
  const bool secure = url.scheme == "https";
  uint16_t port = secure ? 443 : 80;
  if (!url.port().empty() && !text::parsePort(url.port(), port)) port = 0;
  const std::string value = proxySetting(env, secure, url.hostname(), port);
  if (value.empty()) return std::string();
  Result<ProxyConfig> parsed = parseProxyValue(value);
  if (!parsed.ok()) return parsed.error();
  // libcurl takes the value as it is; without a scheme it would guess one.
  const std::string_view given = text::trim(value);
  if (given.find("://") == std::string_view::npos) return "http://" + std::string(given);
  return std::string(given);
}

}  // namespace gd
