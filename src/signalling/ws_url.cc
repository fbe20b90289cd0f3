#include "signalling/ws_url.h"

#include "base/proxy.h"
#include "base/text.h"

namespace gd {

namespace {

constexpr char kMalformedUrl[] = "malformed ws or wss URL";

}  // namespace

Result<WsUrl> parseWsUrl(std::string_view text) {
  const Error malformed(kMalformedUrl);
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return malformed;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return malformed;
  WsUrl u;
  std::string scheme = text::lower(text.substr(0, sep));
  if (scheme == "wss") {
    u.secure = true;
  } else if (scheme != "ws") {
    return malformed;
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return malformed;
  if (!text::splitAuthority(authority, u.host, u.port) || u.host.empty()) return malformed;
  if (u.port == 0) u.port = u.secure ? 443 : 80;
  u.hostHeader = std::string(authority);
  if (!u.hostHeader.empty() && u.hostHeader.back() == ':') u.hostHeader.pop_back();
  std::string_view pathQuery = rest.substr(0, rest.find('#'));
  size_t q = pathQuery.find('?');
  std::string_view path = pathQuery.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : pathQuery.substr(q + 1);
  u.target = path.empty() ? "/" : std::string(path);
  if (!query.empty()) u.target += "?" + std::string(query);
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
