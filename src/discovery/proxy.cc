#include "discovery/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace gd {

namespace {

std::string getEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), one, 16) == 0;
}

// "host:port" or "[host]:port"; false when text is not of that form.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

struct NoProxyRules {
  bool all = false;
  struct IpRule {
    Ip ip;
    int bits = -1;  // CIDR prefix length on the 16-byte form; -1: the one address
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // with its leading "."
    bool matchHost;      // the domain itself matches too
    std::string port;
  };
  std::vector<IpRule> ips;
  std::vector<DomainRule> domains;
};

NoProxyRules parseNoProxy(std::string_view list) {
  NoProxyRules rules;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      rules.all = true;
      return rules;
    }
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      auto ip = parseIp(std::string_view(entry).substr(0, slash));
      std::string bitsText = entry.substr(slash + 1);
      if (ip && !bitsText.empty() && bitsText.size() <= 3 &&
          bitsText.find_first_not_of("0123456789") == std::string::npos) {
        int bits = std::atoi(bitsText.c_str());
        bool v4Text = entry.find(':') == std::string::npos;
        if (bits <= (v4Text ? 32 : 128)) {
          rules.ips.push_back({*ip, v4Text ? bits + 96 : bits, ""});
          rules.ips.back().ip.v4 = v4Text;
          continue;
        }
      }
    }
    std::string_view host = entry, port;
    if (std::string_view h, p; splitHostPort(entry, h, p)) {
      if (h.empty()) continue;
      host = h;
      port = p;
    }
    if (auto ip = parseIp(host)) {
      rules.ips.push_back({*ip, -1, std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    bool matchHost = host[0] != '.';
    rules.domains.push_back({(matchHost ? "." : "") + std::string(host), matchHost, std::string(port)});
  }
  return rules;
}

bool ipRuleMatches(const NoProxyRules::IpRule& rule, const Ip& ip, std::string_view port) {
  if (rule.bits < 0) {
    return rule.ip.bytes == ip.bytes && (rule.port.empty() || rule.port == port);
  }
  // A block matches addresses of its own family only.
  if (rule.ip.v4 != ip.v4) return false;
  for (int bit = 0; bit < rule.bits; ++bit) {
    unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((rule.ip.bytes[bit / 8] & mask) != (ip.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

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

ProxyEnvironment ProxyEnvironment::fromEnvironment() {
  return {getEnvAny("HTTP_PROXY", "http_proxy"), getEnvAny("HTTPS_PROXY", "https_proxy"),
          getEnvAny("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const Url& url, const ProxyEnvironment& env) {
  std::string proxy;
  if (url.scheme == "https") {
    proxy = proxyUrl(env.httpsProxy);
  } else if (url.scheme == "http") {
    proxy = proxyUrl(env.httpProxy);
  }
  if (proxy.empty()) return "";

  std::string host = lower(url.hostname());
  std::string port = url.port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (host == "localhost") return "";
  auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) return "";

  NoProxyRules rules = parseNoProxy(env.noProxy);
  if (rules.all) return "";
  if (ip) {
    for (auto& rule : rules.ips) {
      if (ipRuleMatches(rule, *ip, port)) return "";
    }
  }
  for (auto& rule : rules.domains) {
    bool suffix = host.size() >= rule.suffix.size() &&
                  host.compare(host.size() - rule.suffix.size(), rule.suffix.size(), rule.suffix) == 0;
    if (suffix || (rule.matchHost && host == std::string_view(rule.suffix).substr(1))) {
      if (rule.port.empty() || rule.port == port) return "";
    }
  }
  return proxy;
}

}  // namespace gd
