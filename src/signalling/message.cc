#include "signalling/message.h"

#include <array>
#include <utility>

#include "json/json.h"

namespace gd {

namespace {

using Json = nlohmann::json;

// The strings of each enumeration, in the order of its enumerators.
constexpr std::array<std::string_view, 2> kTransportPolicies = {"all", "relay"};
constexpr std::array<std::string_view, 3> kBundlePolicies = {"balanced", "max-compat", "max-bundle"};
constexpr std::array<std::string_view, 2> kRtcpMuxPolicies = {"negotiate", "require"};
constexpr std::array<std::string_view, 3> kSdpSemantics = {"unified-plan", "plan-b", "unified-plan-with-fallback"};
constexpr std::array<std::string_view, 2> kCredentialTypes = {"password", "oauth"};

template <typename E, size_t N>
std::string_view enumText(const std::array<std::string_view, N>& names, E e) {
  // There is no bounds check: an enumerator added without its string in the array would read past
  // the end.
  return names[static_cast<size_t>(e)];
}

// A policy member: a string; one not among names reads as unset.
template <typename E, size_t N>
void readPolicy(json::RecordReader& r, std::string_view key, const std::array<std::string_view, N>& names,
                std::optional<E>& out) {
  const Json* v = r.get(key);
  if (!v) return;
  if (!v->is_string()) return r.badType(key);
  const auto& s = v->get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (s == names[i]) {
      // The position becomes the enumerator, so "max-compat", at index 1 of kBundlePolicies,
      // yields the enumerator with value 1. This holds only while the enumerators count up from 0
      // in the order of the strings.
      out = static_cast<E>(i);
      return;
    }
  }
}

Result<IceServer> readIceServer(const Json& v, const std::string& path) {
  IceServer s;
  // The path serves twice: with a dot it prefixes the names of members in error texts, and bare it
  // names the record itself.
  json::RecordReader r(v, path + ".", path);
  r.readStrings("urls", s.urls);
  r.readString("username", s.username);
  if (const Json* t = r.get("credentialType")) {
    if (!t->is_string()) {
      r.badType("credentialType");
    } else if (*t == "password") {
      s.credentialType = IceCredentialType::Password;
    } else if (*t == "oauth") {
      s.credentialType = IceCredentialType::OAuth;
    } else {
      // Unlike the policies, which ignore an unknown string, an unknown credential type is an
      // error.
      r.fail(Error("bad value for " + r.path("credentialType")));
    }
  }
  // The type decides the shape of "credential", so it has to be read first. OAuth needs an object
  // with two string members, and a missing "credential" is reported as a bad type too; with
  // "password" or no type at all, it is read as a string.
  if (s.credentialType == IceCredentialType::OAuth) {
    const Json* c = r.get("credential");
    const Json* mac = c ? json::member(*c, "MACKey") : nullptr;
    const Json* token = c ? json::member(*c, "AccessToken") : nullptr;
    if (!mac || !token || !mac->is_string() || !token->is_string()) {
      r.badType("credential");
    } else {
      s.oauthCredential = OAuthCredential{mac->get<std::string>(), token->get<std::string>()};
    }
  } else {
    r.readString("credential", s.credential);
  }
  if (r.error()) return r.error();
  return s;
}

void writeIceServer(std::string& out, const IceServer& s, bool mask) {
  json::ObjectWriter w(out);
  w.strings("urls", s.urls);
  w.stringIfNotEmpty("username", s.username);
  // The form written follows from which credential is held, not from credentialType. When masked,
  // the whole OAuth object is replaced by a single string, so neither of its parts is shown.
  if (s.oauthCredential) {
    if (mask) {
      w.string("credential", kLogMask);
    } else {
      w.key("credential");
      // This writer appends the nested object as the value of the key just written, and must end
      // before w adds another member.
      json::ObjectWriter c(out);
      c.string("MACKey", s.oauthCredential->MACKey);
      c.string("AccessToken", s.oauthCredential->AccessToken);
      c.end();
    }
  } else if (!s.credential.empty()) {
    w.string("credential", mask ? kLogMask : std::string_view(s.credential));
  }
  if (s.credentialType) w.string("credentialType", enumText(kCredentialTypes, *s.credentialType));
  w.end();
}

// The candidate record from a value whose numbers are as parseFirstRaw
// leaves them: "sdpMLineIndex" must be an integer in its text.
Result<IceCandidateInit> readIceCandidate(const Json& v, const std::string& prefix, std::string_view name) {
  IceCandidateInit c;
  json::RecordReader r(v, prefix, name);
  r.readString("candidate", c.candidate);
  r.readString("sdpMid", c.sdpMid);
  std::optional<int64_t> index;
  // Read into a wide integer so that the range is checked before narrowing; cast directly, 65536
  // would wrap to 0 and pass as a valid index.
  r.readInteger("sdpMLineIndex", 0, 65535, index);
  if (index) c.sdpMLineIndex = static_cast<uint16_t>(*index);
  r.readString("usernameFragment", c.usernameFragment);
  if (r.error()) return r.error();
  return c;
}

// An unset string is written as an explicit null instead of being left out, so the key is present
// either way.
void writeOptionalString(json::ObjectWriter& w, std::string_view key, const std::optional<std::string>& s) {
  if (s) {
    w.string(key, *s);
  } else {
    w.key(key);
    w.out() += "null";
  }
}

// The record form, in declared order (as opposed to iceCandidateToJson, whose
// object is written with sorted keys wherever it is placed).
void writeIceCandidate(std::string& out, const IceCandidateInit& c) {
  json::ObjectWriter w(out);
  w.string("candidate", c.candidate);
  writeOptionalString(w, "sdpMid", c.sdpMid);
  w.key("sdpMLineIndex");
  out += c.sdpMLineIndex ? std::to_string(*c.sdpMLineIndex) : "null";
  writeOptionalString(w, "usernameFragment", c.usernameFragment);
  w.end();
}

Result<RtcConfiguration> readRtcConfiguration(const Json& v, const std::string& path) {
  RtcConfiguration c;
  json::RecordReader r(v, path + ".", path);
  if (const Json* servers = r.get("iceServers")) {
    if (!servers->is_array()) {
      r.badType("iceServers");
    } else {
      for (size_t i = 0; i < servers->size(); ++i) {
        // Each element is read with its own indexed path, such as
        // "rtcConfiguration.iceServers[0]", so an error tells which server is wrong. A bad element
        // does not stop the loop, but the failure recorded in r makes the whole configuration fail
        // at the end.
        Result<IceServer> s = readIceServer((*servers)[i], r.path("iceServers") + "[" + std::to_string(i) + "]");
        if (!s.ok()) {
          r.fail(s.error());
        } else {
          c.iceServers.push_back(s.take());
        }
      }
    }
  }
  readPolicy(r, "iceTransportPolicy", kTransportPolicies, c.iceTransportPolicy);
  readPolicy(r, "bundlePolicy", kBundlePolicies, c.bundlePolicy);
  readPolicy(r, "rtcpMuxPolicy", kRtcpMuxPolicies, c.rtcpMuxPolicy);
  r.readString("peerIdentity", c.peerIdentity);
  if (const Json* certs = r.get("certificates")) {
    if (!certs->is_array()) {
      r.badType("certificates");
    } else {
      // The conversion to doubles changes the value in place, so it works on a copy; the parsed
      // input is const.
      c.certificates = *certs;
      json::numbersToDouble(*c.certificates);
    }
  }
  std::optional<int64_t> pool;
  r.readInteger("iceCandidatePoolSize", 0, 255, pool);
  // The range 0 to 255 given above makes this cast lossless. An absent member leaves the field
  // unset, which stays distinct from an explicit 0.
  if (pool) c.iceCandidatePoolSize = static_cast<uint8_t>(*pool);
  readPolicy(r, "sdpSemantics", kSdpSemantics, c.sdpSemantics);
  if (r.error()) return r.error();
  return c;
}

// A free-form member: any JSON value, its numbers as doubles.
void readFree(json::RecordReader& r, std::string_view key, std::optional<Json>& out) {
  const Json* v = r.get(key);
  if (!v) return;
  out = *v;
  json::numbersToDouble(*out);
}

// Fills the struct member by member and checks for errors once, at the end, so a partly filled
// message is never returned.
Result<clientMessage> messageFromJson(const Json& v) {
  clientMessage m;
  json::RecordReader r(v, "", "message");
  r.readString("type", m.Type);
  r.readStrings("version", m.Version);
  r.readString("kind", m.Kind);
  r.readString("error", m.Error);
  r.readString("id", m.Id);
  r.readString("replace", m.Replace);
  r.readString("source", m.Source);
  r.readString("dest", m.Dest);
  r.readString("username", m.Username);
  r.readString("password", m.Password);
  r.readString("token", m.Token);
  r.readBool("privileged", m.Privileged);
  r.readStrings("permissions", m.Permissions);
  if (const Json* s = r.get("status")) {
    // A nested record reports through its own result, not through r. Its error has to be passed on
    // with r.fail(), or the message would be accepted with the field silently unset.
    Result<groupStatus> status = groupStatusFromJson(*s, "status.");
    if (!status.ok()) {
      r.fail(status.error());
    } else {
      m.Status = status.take();
    }
  }
  if (const Json* d = r.get("data")) {
    // "data" has to be an object, whereas "value" and "request" are taken as any kind of JSON
    // value.
    if (!d->is_object()) {
      r.badType("data");
    } else {
      readFree(r, "data", m.Data);
    }
  }
  r.readString("group", m.Group);
  readFree(r, "value", m.Value);
  r.readBool("noecho", m.NoEcho);
  r.readString("time", m.Time);
  r.readString("sdp", m.SDP);
  if (const Json* c = r.get("candidate")) {
    Result<IceCandidateInit> candidate = readIceCandidate(*c, "candidate.", "candidate");
    if (!candidate.ok()) {
      r.fail(candidate.error());
    } else {
      m.Candidate = candidate.take();
    }
  }
  r.readString("label", m.Label);
  readFree(r, "request", m.Request);
  if (const Json* c = r.get("rtcConfiguration")) {
    Result<RtcConfiguration> config = readRtcConfiguration(*c, "rtcConfiguration");
    if (!config.ok()) {
      r.fail(config.error());
    } else {
      m.RTCConfiguration = config.take();
    }
  }
  if (r.error()) return r.error();
  return m;
}

// Members come out in the order of these calls. "type" is written even when empty, while the other
// plain strings are skipped when empty and the flags are skipped when false.
void writeMessage(std::string& out, const clientMessage& m, bool mask) {
  json::ObjectWriter w(out);
  w.string("type", m.Type);
  w.stringsIfNotEmpty("version", m.Version);
  w.stringIfNotEmpty("kind", m.Kind);
  w.stringIfNotEmpty("error", m.Error);
  w.stringIfNotEmpty("id", m.Id);
  w.stringIfNotEmpty("replace", m.Replace);
  w.stringIfNotEmpty("source", m.Source);
  w.stringIfNotEmpty("dest", m.Dest);
  // Tested for presence, not for content: a username set to the empty string is still sent, unlike
  // an empty group or id.
  if (m.Username) w.string("username", *m.Username);
  if (!m.Password.empty()) w.string("password", mask ? kLogMask : std::string_view(m.Password));
  if (!m.Token.empty()) w.string("token", mask ? kLogMask : std::string_view(m.Token));
  if (m.Privileged) w.boolean("privileged", true);
  w.stringsIfNotEmpty("permissions", m.Permissions);
  if (m.Status) {
    w.key("status");
    writeGroupStatus(out, *m.Status);
  }
  // An empty object is left out just like an unset one, so the receiver cannot tell the two apart.
  if (m.Data && !m.Data->empty()) w.value("data", *m.Data);
  w.stringIfNotEmpty("group", m.Group);
  if (m.Value) w.value("value", *m.Value);
  if (m.NoEcho) w.boolean("noecho", true);
  w.stringIfNotEmpty("time", m.Time);
  w.stringIfNotEmpty("sdp", m.SDP);
  if (m.Candidate) {
    w.key("candidate");
    writeIceCandidate(out, *m.Candidate);
  }
  w.stringIfNotEmpty("label", m.Label);
  if (m.Request) w.value("request", *m.Request);
  if (m.RTCConfiguration) {
    w.key("rtcConfiguration");
    writeRtcConfiguration(out, *m.RTCConfiguration, mask);
  }
  w.end();
}

}  // namespace

// Appends the configuration as one object to out, both inside a message and for callers elsewhere.
// An empty server list is omitted, and the optional fields are written whenever they are set, so a
// pool size of 0 still appears.
void writeRtcConfiguration(std::string& out, const RtcConfiguration& c, bool maskCredentials) {
  json::ObjectWriter w(out);
  if (!c.iceServers.empty()) {
    w.key("iceServers");
    out += '[';
    for (size_t i = 0; i < c.iceServers.size(); ++i) {
      // The array is written by hand, so its separators are too: two servers give "[", the first,
      // ",", the second, "]".
      if (i) out += ',';
      writeIceServer(out, c.iceServers[i], maskCredentials);
    }
    out += ']';
  }
  if (c.iceTransportPolicy) w.string("iceTransportPolicy", enumText(kTransportPolicies, *c.iceTransportPolicy));
  if (c.bundlePolicy) w.string("bundlePolicy", enumText(kBundlePolicies, *c.bundlePolicy));
  if (c.rtcpMuxPolicy) w.string("rtcpMuxPolicy", enumText(kRtcpMuxPolicies, *c.rtcpMuxPolicy));
  w.stringIfNotEmpty("peerIdentity", c.peerIdentity);
  if (c.certificates) w.value("certificates", *c.certificates);
  if (c.iceCandidatePoolSize) {
    w.key("iceCandidatePoolSize");
    out += std::to_string(*c.iceCandidatePoolSize);
  }
  if (c.sdpSemantics) w.string("sdpSemantics", enumText(kSdpSemantics, *c.sdpSemantics));
  w.end();
}

Result<RtcConfiguration> rtcConfigurationFromJson(const Json& v) { return readRtcConfiguration(v, "rtcConfiguration"); }

// The wire form: credentials in clear, and a newline after the object.
std::string encodeMessage(const clientMessage& m) {
  std::string out;
  writeMessage(out, m, false);
  out += '\n';
  return out;
}

// The same text with password, token and ICE server credentials masked, and without the final
// newline. It is meant for reading, since a masked message no longer holds the real values.
std::string logForm(const clientMessage& m) {
  std::string out;
  writeMessage(out, m, true);
  return out;
}

Result<clientMessage> decodeMessage(std::string_view payload) {
  Result<Json> v = json::parseFirstRaw(payload);
  // Said apart from the connection's own failures: "unexpected EOF" alone
  // reads as if the connection had ended.
  if (!v.ok()) return Error("malformed JSON message: " + v.error().text());
  return messageFromJson(v.value());
}

Result<IceCandidateInit> iceCandidateFromJson(const Json& v) {
  // Read back from text, so that a free-form double holding an integral
  // value reads as the integer it was written as, and any other fails.
  Result<Json> raw = json::parseFirstRaw(json::write(v));
  if (!raw.ok()) return raw.error();
  // The prefix is empty because the candidate stands alone here, so errors name its members
  // without a leading path. An "sdpMLineIndex" of 1.0 is accepted as 1, while 1.5 fails.
  return readIceCandidate(raw.value(), "", "candidate");
}

// All four keys are present, with null for an unset field. Wrapping both branches in Json gives
// each conditional expression a common type.
Json iceCandidateToJson(const IceCandidateInit& c) {
  Json j = Json::object();
  j["candidate"] = c.candidate;
  j["sdpMid"] = c.sdpMid ? Json(*c.sdpMid) : Json(nullptr);
  j["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json(nullptr);
  j["usernameFragment"] = c.usernameFragment ? Json(*c.usernameFragment) : Json(nullptr);
  return j;
}

}  // namespace gd
