#include "base/url.h"

#include <cstdio>

#include "base/text.h"

namespace gd {

namespace {

// Which component a text is escaped for; each allows different bytes
// unescaped.
enum class Mode { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::host || mode == Mode::zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::path:
          // The path is handled as a whole, so only "?" would change its meaning.
          return c == '?';
        case Mode::pathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::userPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::queryComponent:
          return true;
        case Mode::fragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Mode::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || text::hexValue(s[i + 1]) < 0 || text::hexValue(s[i + 2]) < 0) {
        return Error("invalid URL escape " + text::quote(s.substr(i, 3)));
      }
      // In a host, an escape may only spell a non-ASCII byte (or "%25" for
      // the zone's percent sign).
      if (mode == Mode::host && text::hexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + text::quote(s.substr(i, 3)));
      }
      if (mode == Mode::zone) {
        int v = text::hexValue(s[i + 1]) << 4 | text::hexValue(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Mode::host)) {
          return Error("invalid URL escape " + text::quote(s.substr(i, 3)));
        }
      }
      i += 2;
    } else if ((mode == Mode::host || mode == Mode::zone) && c < 0x80 && shouldEscape(c, mode)) {
      return Error("invalid character " + text::quote(s.substr(i, 1)) + " in host name");
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(text::hexValue(s[i + 1]) << 4 | text::hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::queryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::queryComponent) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Whether s can stand as the escaped form of a component as it is.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error("invalid port " + text::quote(colonPort) + " after host");
    }
    // An IPv6 zone ("%25eth0") allows more bytes than the rest of a host.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::host);
      if (!h1.ok()) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::zone);
      if (!h2.ok()) return h2.error();
      auto h3 = unescape(host.substr(close), Mode::host);
      if (!h3.ok()) return h3.error();
      return h1.value() + h2.value() + h3.value();
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error("invalid port " + text::quote(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::host);
}

Error parseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  u.host = host.take();
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  UserInfo ui;
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::userPassword);
  if (!name.ok()) return name.error();
  ui.username = name.take();
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Mode::userPassword);
    if (!password.ok()) return password.error();
    ui.password = password.take();
    ui.hasPassword = true;
  }
  u.user = std::move(ui);
  return Error();
}

// Splits "scheme:rest"; no scheme when the text does not begin with one.
Error getScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Error();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return Error();
  }
  return Error();
}

Error parseInto(std::string_view raw, Url& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return Error();
  }
  std::string_view scheme, rest;
  if (Error e = getScheme(raw, scheme, rest)) return e;
  for (char c : scheme) u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);

  size_t question = rest.find('?');
  if (question != std::string_view::npos && question + 1 == rest.size() &&
      rest.find('?', question + 1) == std::string_view::npos) {
    u.forceQuery = true;
    rest = rest.substr(0, question);
  } else if (question != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return Error();
    }
    // "a:b/c" without a scheme would read back as one.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Error e = parseAuthority(authority, u)) return e;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }

  auto path = unescape(rest, Mode::path);
  if (!path.ok()) return path.error();
  u.path = path.take();
  if (escape(u.path, Mode::path) != rest) u.rawPath = std::string(rest);
  return Error();
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  Url u;
  size_t hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  Error e = parseInto(main, u);
  if (!e && hash != std::string_view::npos) {
    std::string_view frag = text.substr(hash + 1);
    auto decoded = unescape(frag, Mode::fragment);
    if (decoded.ok()) {
      u.fragment = decoded.take();
      if (escape(u.fragment, Mode::fragment) != frag) u.rawFragment = std::string(frag);
    } else {
      e = decoded.error();
    }
  }
  if (e) return Error("parse " + text::quote(text) + ": " + e.text());
  return u;
}

std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Mode::path)) {
    auto decoded = unescape(rawPath, Mode::path);
    if (decoded.ok() && decoded.value() == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Mode::path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::fragment)) {
    auto decoded = unescape(rawFragment, Mode::fragment);
    if (decoded.ok() && decoded.value() == fragment) return rawFragment;
  }
  return escape(fragment, Mode::fragment);
}

std::string Url::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += escape(user->username, Mode::userPassword);
          if (user->hasPassword) out += ":" + escape(user->password, Mode::userPassword);
          out += "@";
        }
        out += escape(host, Mode::host);
      }
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A colon in the first segment would read back as a scheme.
      if (p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escapedFragment();
  return out;
}

void Url::setPath(std::string decoded) {
  path = std::move(decoded);
  rawPath.clear();
}

namespace {

// Merges an escaped reference path with an escaped base path and removes
// "." and ".." elements; the result keeps a trailing slash where the last
// element was "." or "..".
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      size_t cut = dst.rfind('/');
      if (cut == 0) {
        dst = "/";
        first = true;
      } else {
        dst.resize(cut);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

void setEscapedPath(Url& u, const std::string& escaped) {
  auto decoded = unescape(escaped, Mode::path);
  // The merged path is made of valid escaped forms, so decoding succeeds.
  u.path = decoded.ok() ? decoded.take() : escaped;
  u.rawPath = escape(u.path, Mode::path) == escaped ? "" : escaped;
}

}  // namespace

Url Url::resolve(const Url& ref) const {
  Url out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    setEscapedPath(out, resolvePath(ref.escapedPath(), ""));
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    out.rawPath.clear();
    return out;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    out.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      out.fragment = fragment;
      out.rawFragment = rawFragment;
    }
  }
  out.host = host;
  out.user = user;
  setEscapedPath(out, resolvePath(escapedPath(), ref.escapedPath()));
  return out;
}

std::string Url::redacted() const {
  if (!user || !user->hasPassword) return string();
  Url copy = *this;
  copy.user->password = "***";
  std::string s = copy.string();
  // "***" is escaped like any password; show it plainly.
  std::string escapedStars = ":" + escape("***", Mode::userPassword) + "@";
  if (size_t at = s.find(escapedStars); at != std::string::npos) s.replace(at, escapedStars.size(), ":***@");
  return s;
}

std::string Url::queryValue(std::string_view key) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == key) return v;
  }
  return "";
}

void Url::clearQuery() {
  rawQuery.clear();
  forceQuery = false;
}

std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (!h.empty() && h[0] == '[' && h.find(']') > colon) return "";
  std::string_view p = h.substr(colon);
  return validOptionalPort(p) ? std::string(p.substr(1)) : "";
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    if (!key.ok()) continue;
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) continue;
    out.emplace_back(key.take(), value.take());
  }
  return out;
}

Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::queryComponent); }

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  // out holds the cleaned elements; dotdot is where ".." may no longer
  // remove an element (behind the root, or behind leading ".." elements).
  std::string out = rooted ? "/" : "";
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        size_t cut = out.rfind('/');
        if (cut == std::string::npos || cut < dotdot) cut = dotdot;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

}  // namespace gd
