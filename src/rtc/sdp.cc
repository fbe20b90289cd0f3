// SDP reading and writing for one data-channel m=application section.
//
// The reader is a single forward pass over the lines; every line is looked at
// once and every field check is bounded by the field's own length, so the
// work is linear in the input, and the input itself is capped. Nothing here
// allocates more than a small multiple of the input.
#include "impl/sdp.h"

#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace rtc::sdp {
namespace {

// Larger than any description a browser sends with all of its candidates;
// anything beyond this is not a session description we want to spend work on.
constexpr size_t kMaxDescriptionBytes = 256 * 1024;
// A browser gathers a handful of candidates; this bounds what we keep.
constexpr size_t kMaxCandidates = 256;
constexpr size_t kMaxTokenBytes = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
char toUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

using gd::text::equalsNoCase;
using gd::text::lower;

// Field values may carry the '\r' of a CRLF line end.
constexpr std::string_view kBlanks = " \t\r";

// Splits on runs of blanks; at most `limit` tokens are returned, so a line
// full of blanks costs no more than its length.
std::vector<std::string_view> tokens(std::string_view s, size_t limit = 64) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && out.size() < limit) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Only plain decimal digits, no sign, no blanks, and within [0, max].
template <typename T>
std::optional<T> number(std::string_view s, uint64_t max = std::numeric_limits<T>::max()) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  for (char c : s)
    if (!isDigit(c)) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

// RFC 8839 ice-char: ALPHA / DIGIT / "+" / "/".
bool iceChars(std::string_view s, size_t minLen, size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '+' || c == '/'; });
}

// An IPv4/IPv6 literal or a host name (browsers send "<uuid>.local" names).
bool addressChars(std::string_view s) {
  if (s.empty() || s.size() > kMaxTokenBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || c == '.' || c == ':' || c == '-' || c == '_' || c == '%';
  });
}

// Credentials (and the mid) end up in STUN attributes and in our own SDP;
// refuse anything that could not be written back as one SDP token.
bool credentialChars(std::string_view s) {
  if (s.empty() || s.size() > kMaxTokenBytes) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
}

// "AB:CD:..." with two hex digits per byte; returned upper-cased.
std::optional<std::string> fingerprintValue(std::string_view s) {
  if (s.size() < 2 || s.size() > 3 * 64 - 1 || (s.size() + 1) % 3 != 0) return std::nullopt;
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i % 3 == 2) {
      if (out[i] != ':') return std::nullopt;
    } else {
      if (!isHex(out[i])) return std::nullopt;
      out[i] = toUpper(out[i]);
    }
  }
  return out;
}

// The attributes that may appear at session level and be overridden at
// media level (RFC 8839 §5.4, RFC 8122 §5, RFC 4145 §4).
struct Level {
  std::optional<std::string> ufrag, pwd;
  std::optional<std::string> fingerprintAlgorithm, fingerprint;
  std::optional<Setup> setup;
  bool iceLite = false;
};

void levelAttribute(Level& level, std::string_view name, std::string_view value) {
  if (name == "ice-ufrag") {
    if (credentialChars(value)) level.ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    if (credentialChars(value)) level.pwd = std::string(value);
  } else if (name == "ice-lite") {
    level.iceLite = true;
  } else if (name == "fingerprint") {
    // Several fingerprints may be offered; we can check only sha-256, so a
    // sha-256 one wins over whatever came first.
    auto t = tokens(value, 3);
    if (t.size() != 2) return;
    auto fp = fingerprintValue(t[1]);
    if (!fp || t[0].size() > 16) return;
    std::string algorithm = lower(t[0]);
    if (level.fingerprint && level.fingerprintAlgorithm == "sha-256") return;
    level.fingerprintAlgorithm = algorithm;
    level.fingerprint = *fp;
  } else if (name == "setup") {
    std::string v = lower(value);
    if (v == "actpass") level.setup = Setup::ActPass;
    else if (v == "active") level.setup = Setup::Active;
    else if (v == "passive") level.setup = Setup::Passive;
  }
}

enum class Section { Session, Wanted, Other };

const char* setupText(Setup s) {
  switch (s) {
    case Setup::Active: return "active";
    case Setup::Passive: return "passive";
    case Setup::ActPass: break;
  }
  return "actpass";
}

}  // namespace

Result<Description> parse(std::string_view text) {
  if (text.size() > kMaxDescriptionBytes) return Error("description too large");
  Description d;
  Level session, media;
  Section section = Section::Session;
  bool found = false;
  bool oldForm = false;
  bool sawSctpPort = false;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    char kind = line[0];
    std::string_view body = line.substr(2);

    if (kind == 'm') {
      if (found) {
        section = Section::Other;
        continue;
      }
      // m=application <port> UDP/DTLS/SCTP webrtc-datachannel      (RFC 8841)
      // m=application <port> DTLS/SCTP <sctp-port>                  (older drafts)
      auto t = tokens(body, 8);
      section = Section::Other;
      if (t.size() < 4 || t[0] != "application") continue;
      std::string proto = lower(t[2]);
      if ((proto == "udp/dtls/sctp" || proto == "tcp/dtls/sctp") && t[3] == "webrtc-datachannel") {
        section = Section::Wanted;
      } else if (proto == "dtls/sctp") {
        auto port = number<uint16_t>(t[3]);
        if (!port) continue;
        d.sctpPort = *port;
        oldForm = true;
        section = Section::Wanted;
      }
      found = section == Section::Wanted;
      continue;
    }
    if (kind == 'o' && section == Section::Session) {
      // o=<username> <sess-id> <sess-version> IN IP4 <address>
      auto t = tokens(body, 7);
      if (t.size() >= 2 && t[1].size() <= 20 &&
          std::all_of(t[1].begin(), t[1].end(), isDigit))
        d.sessionId = std::string(t[1]);
      continue;
    }
    if (kind != 'a' || section == Section::Other) continue;

    size_t colon = body.find(':');
    std::string_view name = body.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : gd::text::trim(body.substr(colon + 1), kBlanks);
    Level& level = section == Section::Session ? session : media;
    levelAttribute(level, name, value);
    if (section != Section::Wanted) continue;

    if (name == "mid") {
      // RFC 5888 identification-tag: one token, as it is written back into
      // a=group:BUNDLE.
      if (value.size() <= 32 && credentialChars(value)) d.mid = std::string(value);
    } else if (name == "sctp-port") {
      if (auto port = number<uint16_t>(value)) {
        d.sctpPort = *port;
        sawSctpPort = true;
      }
    } else if (name == "sctpmap" && oldForm && !sawSctpPort) {
      // a=sctpmap:<sctp-port> webrtc-datachannel <streams>
      auto t = tokens(value, 3);
      if (t.size() >= 2 && t[1] == "webrtc-datachannel")
        if (auto port = number<uint16_t>(t[0])) d.sctpPort = *port;
    } else if (name == "max-message-size") {
      // RFC 8841 §6: 0 means the peer takes messages of any size; a value
      // beyond 32 bits is as good as that too.
      if (!value.empty() && value.size() <= 20 && std::all_of(value.begin(), value.end(), isDigit)) {
        auto v = number<uint64_t>(value);
        d.maxMessageSize = (!v || *v == 0 || *v > std::numeric_limits<uint32_t>::max())
                               ? std::numeric_limits<uint32_t>::max()
                               : static_cast<uint32_t>(*v);
      }
    } else if (name == "candidate") {
      // Candidates we cannot read are left out rather than failing the whole
      // description: the other candidates may still work.
      if (d.candidates.size() < kMaxCandidates) {
        std::string_view candidate = gd::text::trim(body, kBlanks);
        if (parseCandidate(candidate).ok()) d.candidates.emplace_back(candidate);
      }
    } else if (name == "end-of-candidates") {
      d.endOfCandidates = true;
    }
  }

  if (!found) return Error("no data-channel m=application section");
  auto pick = [](const auto& m, const auto& s) { return m ? m : s; };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  if (!ufrag || !pwd) return Error("missing ICE credentials");
  d.iceUfrag = *ufrag;
  d.icePwd = *pwd;
  if (media.fingerprint) {
    d.fingerprintAlgorithm = *media.fingerprintAlgorithm;
    d.fingerprint = *media.fingerprint;
  } else if (session.fingerprint) {
    d.fingerprintAlgorithm = *session.fingerprintAlgorithm;
    d.fingerprint = *session.fingerprint;
  } else {
    return Error("missing fingerprint");
  }
  if (auto setup = pick(media.setup, session.setup)) d.setup = *setup;
  d.iceLite = session.iceLite || media.iceLite;
  return d;
}

std::string write(const Description& d, SdpType type) {
  // RFC 8842 §5.2/5.3: an offer says actpass, an answer picks a side.
  Setup setup = d.setup;
  if (type == SdpType::Offer) setup = Setup::ActPass;
  else if (setup == Setup::ActPass) setup = Setup::Active;
  bool digits = !d.sessionId.empty() && d.sessionId.size() <= 20 &&
                std::all_of(d.sessionId.begin(), d.sessionId.end(), isDigit);
  const std::string& mid = d.mid.empty() ? std::string("0") : d.mid;

  std::string s;
  s.reserve(512 + 128 * d.candidates.size());
  auto line = [&s](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    s.append(a).append(b).append(c).append("\r\n");
  };
  line("v=0");
  line("o=- ", digits ? d.sessionId : "0", " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE ", mid);
  if (d.iceLite) line("a=ice-lite");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:", d.iceUfrag);
  line("a=ice-pwd:", d.icePwd);
  line("a=ice-options:trickle");
  line("a=fingerprint:", lower(d.fingerprintAlgorithm), " " + d.fingerprint);
  line("a=setup:", setupText(setup));
  line("a=mid:", mid);
  line("a=sctp-port:", std::to_string(d.sctpPort));
  line("a=max-message-size:", std::to_string(d.maxMessageSize));
  for (const std::string& c : d.candidates) {
    std::string_view v = c;
    if (v.starts_with("a=")) v.remove_prefix(2);
    line("a=", v);
  }
  if (d.endOfCandidates) line("a=end-of-candidates");
  return s;
}

Result<Candidate> parseCandidate(std::string_view text) {
  text = gd::text::trim(text, kBlanks);
  if (text.size() > 1024) return Error("candidate too long");
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.size() >= 10 && equalsNoCase(text.substr(0, 10), "candidate:")) text.remove_prefix(10);

  // Six fixed fields, "typ" and the type, then name/value pairs; 64 tokens is
  // far more than any browser sends.
  auto t = tokens(text, 65);
  if (t.size() > 64) return Error("candidate too long");
  if (t.size() < 8) return Error("candidate too short");
  Candidate c;
  if (!iceChars(t[0], 1, 32)) return Error("bad candidate foundation");
  c.foundation = std::string(t[0]);
  auto component = number<uint32_t>(t[1], 256);
  if (!component || *component == 0) return Error("bad candidate component");
  c.component = *component;
  c.transport = lower(t[2]);
  if (c.transport != "udp" && c.transport != "tcp") return Error("unsupported candidate transport");
  auto priority = number<uint32_t>(t[3]);
  if (!priority) return Error("bad candidate priority");
  c.priority = *priority;
  if (!addressChars(t[4])) return Error("bad candidate address");
  c.address = std::string(t[4]);
  auto port = number<uint16_t>(t[5]);
  if (!port) return Error("bad candidate port");
  c.port = *port;
  if (t[6] != "typ") return Error("candidate without typ");
  c.type = lower(t[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
    return Error("unknown candidate type");

  bool sawRport = false;
  for (size_t i = 8; i < t.size(); i += 2) {
    if (i + 1 >= t.size()) return Error("candidate extension without value");
    std::string_view name = t[i], value = t[i + 1];
    if (name == "raddr") {
      if (!addressChars(value)) return Error("bad candidate raddr");
      c.relatedAddress = std::string(value);
    } else if (name == "rport") {
      auto rport = number<uint16_t>(value);
      if (!rport) return Error("bad candidate rport");
      c.relatedPort = *rport;
      sawRport = true;
    } else if (name == "tcptype") {
      std::string v = lower(value);
      if (v != "active" && v != "passive" && v != "so") return Error("bad candidate tcptype");
      c.tcpType = v;
    }
    // Anything else (generation, ufrag, network-id, network-cost, ...) is an
    // extension we do not use.
  }
  if (c.transport != "tcp") c.tcpType.clear();
  if (c.relatedAddress.empty()) {
    c.relatedPort = 0;
  } else if (!sawRport) {
    return Error("candidate raddr without rport");
  }
  return c;
}

std::string writeCandidate(const Candidate& c) {
  // RFC 8839 §5.1 grammar: rel-addr and rel-port directly after the type,
  // extensions such as tcptype (RFC 6544) after them.
  std::string s = "candidate:";
  s.append(c.foundation).append(" ").append(std::to_string(c.component)).append(" ");
  s.append(lower(c.transport)).append(" ").append(std::to_string(c.priority)).append(" ");
  s.append(c.address).append(" ").append(std::to_string(c.port)).append(" typ ").append(c.type);
  if (!c.relatedAddress.empty())
    s.append(" raddr ").append(c.relatedAddress).append(" rport ").append(std::to_string(c.relatedPort));
  if (lower(c.transport) == "tcp" && !c.tcpType.empty()) s.append(" tcptype ").append(c.tcpType);
  return s;
}

}  // namespace rtc::sdp
