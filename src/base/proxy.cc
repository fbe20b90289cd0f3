#include "base/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace gd {

namespace {

std::string getEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

// Addresses in the 16-byte form; IPv4 ones as IPv4-mapped IPv6, so that an
// IPv4 address and its mapped form compare equal.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

// The host in the form it is compared in: lower case, no trailing dot.
std::string canonicalHost(std::string_view host) {
  std::string out = text::lower(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// ip inside the CIDR block "address/bits" (of the same family only).
bool inBlock(const Ip& ip, std::string_view block) {
  const size_t slash = block.find('/');
  std::optional<Ip> base = parseIp(block.substr(0, slash));
  std::string_view bitsText = block.substr(slash + 1);
  if (!base || bitsText.empty() || bitsText.size() > 3 ||
      bitsText.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const bool v4Text = block.substr(0, slash).find(':') == std::string_view::npos;
  int bits = std::atoi(std::string(bitsText).c_str());
  if (bits > (v4Text ? 32 : 128) || v4Text != ip.v4) return false;
  if (v4Text) bits += 96;
  for (int bit = 0; bit < bits; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((base->bytes[bit / 8] & mask) != (ip.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromEnvironment() {
  return {getEnvAny("HTTP_PROXY", "http_proxy"), getEnvAny("HTTPS_PROXY", "https_proxy"),
          getEnvAny("NO_PROXY", "no_proxy")};
}

bool isLoopbackHost(std::string_view hostIn) {
  const std::string host = canonicalHost(hostIn);
  if (host == "localhost") return true;
  std::optional<Ip> ip = parseIp(host);
  if (!ip) return false;
  if (ip->v4) return ip->bytes[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->bytes.data(), one, 16) == 0;
}

bool noProxyMatches(std::string_view list, std::string_view hostIn, uint16_t port) {
  const std::string host = canonicalHost(hostIn);
  const std::optional<Ip> ip = parseIp(host);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string entry = text::lower(text::trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (ip && inBlock(*ip, entry)) return true;
      continue;
    }
    // "name:port" and "[v6]:port"; a bare IPv6 address holds several colons.
    std::string_view name = entry, portText;
    if (entry.front() == '[' || std::count(entry.begin(), entry.end(), ':') == 1) {
      if (!text::splitHostPort(entry, name, portText)) continue;
    }
    if (!portText.empty()) {
      uint16_t entryPort = 0;
      if (!text::parsePort(portText, entryPort) || entryPort != port) continue;
    }
    if (std::optional<Ip> entryIp = parseIp(name)) {
      if (ip && entryIp->bytes == ip->bytes) return true;
      continue;
    }
    if (ip) continue;
    if (name.substr(0, 2) == "*.") name.remove_prefix(2);
    if (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) continue;
    if (host == name) return true;
    if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string proxySetting(const ProxyEnvironment& env, bool secure, std::string_view host, uint16_t port) {
  const std::string& value = secure ? env.httpsProxy : env.httpProxy;
  if (value.empty() || isLoopbackHost(host) || noProxyMatches(env.noProxy, host, port)) return "";
  return value;
}

namespace {

uint16_t defaultProxyPort(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme.starts_with("socks")) return 1080;
  return 0;
}

}  // namespace

Result<ProxyConfig> parseProxyValue(std::string_view value) {
  std::string_view text = text::trim(value);
  const Error malformed("proxy: malformed proxy URL " + std::string(text));
  ProxyConfig p;
  p.scheme = "http";
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    p.scheme = text::lower(text.substr(0, sep));
    if (p.scheme.empty()) return malformed;
    text.remove_prefix(sep + 3);
  }
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    if (!text::percentDecode(userinfo.substr(0, colon), p.username)) return malformed;
    if (colon != std::string_view::npos && !text::percentDecode(userinfo.substr(colon + 1), p.password)) return malformed;
    p.hasCredentials = true;
  }
  if (!text::splitAuthority(authority, p.host, p.port) || p.host.empty()) return malformed;
  if (p.port == 0) p.port = defaultProxyPort(p.scheme);
  if (p.port == 0) return malformed;
  return p;
}

}  // namespace gd
