#include "signalling/ws_url.h"

#include "base/proxy.h"
#include "base/text.h"
#include "base/url.h"

namespace gd {

namespace {

constexpr char kMalformedUrl[] = "malformed ws or wss URL";

}  // namespace

Result<WsUrl> parseWsUrl(std::string_view text) {
  const Error malformed(kMalformedUrl);
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return malformed;
  Result<Url> parsed = Url::parse(text);
  if (!parsed.ok()) return malformed;
  const Url& url = parsed.value();
  WsUrl u;
  if (url.scheme == "wss") {
    u.secure = true;
  } else if (url.scheme != "ws") {
    return malformed;
  }
  if (!url.opaque.empty() || url.omitHost || url.user) return malformed;
  if (!text::splitAuthority(url.host, u.host, u.port) || u.host.empty()) return malformed;
  if (u.port == 0) u.port = u.secure ? 443 : 80;
  u.hostHeader = url.host;
  if (!u.hostHeader.empty() && u.hostHeader.back() == ':') u.hostHeader.pop_back();
  const std::string path = url.escapedPath();
  u.target = path.empty() ? "/" : path;
  if (!url.rawQuery.empty()) u.target += "?" + url.rawQuery;
  return u;
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<std::optional<ProxyConfig>> proxyFromEnvironment(bool secure, std::string_view host, uint16_t port) {
  const std::string value = proxySetting(ProxyEnvironment::fromEnvironment(), secure, host, port);
  if (value.empty()) return std::optional<ProxyConfig>();

  Result<ProxyConfig> p = parseProxyValue(value);
  if (!p.ok()) return p.error();
  if (p.value().scheme != "http") return Error("proxy: unsupported proxy scheme " + p.value().scheme);
  return std::optional<ProxyConfig>(p.take());
}

}  // namespace gd
