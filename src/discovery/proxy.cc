#include "discovery/proxy.h"

#include <cstdint>

#include "base/text.h"

namespace gd {

namespace {

// A proxy setting as a URL with a scheme and a host, or empty.
std::string proxyUrl(const std::string& value) {
  if (value.empty()) return "";
  auto u = Url::parse(value);
  if (u.ok() && !u.value().scheme.empty() && !u.value().host.empty()) return value;
  auto withScheme = Url::parse("http://" + value);
  if (withScheme.ok()) return withScheme.value().string();
  return "";
}

}  // namespace

std::string proxyFor(const Url& url, const ProxyEnvironment& env) {
  if (url.scheme != "https" && url.scheme != "http") return "";
  const bool secure = url.scheme == "https";
  uint16_t port = secure ? 443 : 80;
  if (!url.port().empty() && !text::parsePort(url.port(), port)) port = 0;
  return proxyUrl(proxySetting(env, secure, url.hostname(), port));
}

}  // namespace gd
