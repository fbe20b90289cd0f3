#include "impl/ice_server_url.h"

#include <charconv>

#include "base/text.h"

namespace rtc {

Result<IceServerUrl> parseIceServerUrl(const std::string& url, const std::string& username,
                                       const std::string& credential) {
  IceServerUrl out;
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return Error("bad ICE server URL: " + url);
  const std::string scheme = gd::text::lower(url.substr(0, colon));
  if (scheme == "stun") {
  } else if (scheme == "stuns") {
    out.secure = true;
  } else if (scheme == "turn") {
    out.kind = IceServerUrl::Kind::Turn;
  } else if (scheme == "turns") {
    out.kind = IceServerUrl::Kind::Turn;
    out.secure = true;
  } else {
    return Error("unsupported ICE server URL: " + url);
  }
  std::string rest = url.substr(colon + 1);
  std::string query;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = gd::text::lower(rest.substr(q + 1));
    rest.resize(q);
  }
  if (out.kind == IceServerUrl::Kind::Stun && !query.empty())
    return Error("bad ICE server URL: " + url);
  if (!query.empty()) {
    if (query == "transport=udp")
      out.tcp = false;
    else if (query == "transport=tcp")
      out.tcp = true;
    else
      return Error("bad ICE server URL: " + url);
  }
  if (out.secure) out.tcp = true;
  out.port = out.secure ? 5349 : 3478;
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return Error("bad ICE server URL: " + url);
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return Error("bad ICE server URL: " + url);
      port = rest.substr(close + 2);
    }
  } else if (size_t c = rest.rfind(':'); c != std::string::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty() || host.find_first_of("/@ ") != std::string::npos)
    return Error("bad ICE server URL: " + url);
  if (!port.empty() || rest.ends_with(":")) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return Error("bad ICE server URL: " + url);
    out.port = uint16_t(value);
  }
  out.host = host;
  if (out.kind == IceServerUrl::Kind::Turn) {
    if (username.empty() || credential.empty())
      return Error("TURN server without username and credential: " + url);
    out.username = username;
    out.credential = credential;
  }
  return out;
}

}  // namespace rtc
