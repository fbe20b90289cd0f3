// clientMessage: the one JSON record exchanged with the server, with the two
// WebRTC records that travel in it (the RTC configuration and the ICE
// candidate). Written in exactly one form (member order, omission rules, the
// exact writer of json.h); read by the lenient rules all records share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "json/group_status.h"

namespace gd {

// The mask that the log form puts in place of passwords, tokens and ICE
// server credentials, whatever their value.
inline constexpr std::string_view kLogMask = "***";

enum class IceCredentialType { Password, OAuth };

// RTCOAuthCredential.
struct OAuthCredential {
  std::string MACKey;       // "MACKey"
  std::string AccessToken;  // "AccessToken"
  bool operator==(const OAuthCredential&) const = default;
};

// RTCIceServer. Written keys: "urls" (always), "username" (when non-empty),
// "credential" (the oauth object when oauthCredential is set, else the
// password when non-empty), "credentialType" (when set).
struct IceServer {
  std::vector<std::string> urls;  // stun:, stuns:, turn:, turns:
  std::string username;
  std::string credential;  // the password credential
  // Set exactly when credentialType is OAuth (then "credential" was an
  // object with string members "MACKey" and "AccessToken").
  std::optional<OAuthCredential> oauthCredential;
  std::optional<IceCredentialType> credentialType;  // unset: password
  bool operator==(const IceServer&) const = default;
};

enum class IceTransportPolicy { All, Relay };                         // "all" "relay"
enum class BundlePolicy { Balanced, MaxCompat, MaxBundle };           // "balanced" "max-compat" "max-bundle"
enum class RtcpMuxPolicy { Negotiate, Require };                      // "negotiate" "require"
enum class SdpSemantics { UnifiedPlan, PlanB, UnifiedPlanWithFallback };  // "unified-plan" "plan-b" "unified-plan-with-fallback"

// RTCConfiguration. A policy or semantics string that is not one of the
// known ones reads as unset, so the WebRTC implementation's default applies.
// Written in this order, unset/empty members left out.
struct RtcConfiguration {
  std::vector<IceServer> iceServers;                    // "iceServers"
  std::optional<IceTransportPolicy> iceTransportPolicy;  // "iceTransportPolicy"
  std::optional<BundlePolicy> bundlePolicy;              // "bundlePolicy"
  std::optional<RtcpMuxPolicy> rtcpMuxPolicy;            // "rtcpMuxPolicy"
  std::string peerIdentity;                              // "peerIdentity"
  std::optional<nlohmann::json> certificates;            // "certificates": an array, kept as read
  std::optional<uint8_t> iceCandidatePoolSize;           // "iceCandidatePoolSize" 0..255
  std::optional<SdpSemantics> sdpSemantics;              // "sdpSemantics"
  bool operator==(const RtcConfiguration&) const = default;
};

// RTCIceCandidateInit. Written always with all four members, in this order,
// null where unset.
struct IceCandidateInit {
  std::string candidate;                    // "candidate"
  std::optional<std::string> sdpMid;        // "sdpMid"
  std::optional<uint16_t> sdpMLineIndex;    // "sdpMLineIndex" 0..65535
  std::optional<std::string> usernameFragment;  // "usernameFragment"
  bool operator==(const IceCandidateInit&) const = default;
};

// The 24 members in their declared order, which is also the written key
// order. Strings, booleans and arrays are left out of the JSON when empty or
// false; the optionals when unset (Username and Value are written whenever
// set, even as "" or {} or 0; Data also not when it has no members). Value,
// Data and Request hold free-form JSON: numbers read into them are doubles
// and their objects are written with sorted keys.
struct clientMessage {
  std::string Type;                      // "type", always written
  std::vector<std::string> Version;      // "version"
  std::string Kind;                      // "kind"
  std::string Error;                     // "error"
  std::string Id;                        // "id"
  std::string Replace;                   // "replace"
  std::string Source;                    // "source"
  std::string Dest;                      // "dest"
  std::optional<std::string> Username;   // "username"
  std::string Password;                  // "password"
  std::string Token;                     // "token"
  bool Privileged = false;               // "privileged"
  std::vector<std::string> Permissions;  // "permissions"
  std::optional<groupStatus> Status;     // "status"
  std::optional<nlohmann::json> Data;    // "data": an object
  std::string Group;                     // "group"
  std::optional<nlohmann::json> Value;   // "value"
  bool NoEcho = false;                   // "noecho"
  std::string Time;                      // "time"
  std::string SDP;                       // "sdp"
  std::optional<IceCandidateInit> Candidate;  // "candidate"
  std::string Label;                     // "label"
  std::optional<nlohmann::json> Request;  // "request"
  std::optional<RtcConfiguration> RTCConfiguration;  // "rtcConfiguration"

  bool operator==(const clientMessage&) const = default;
};

// The wire form: the compact JSON text followed by "\n".
std::string encodeMessage(const clientMessage& m);

// The protocol log form: the same compact JSON, no "\n", with the values of
// "password" and "token" and every ICE server's "credential" inside
// "rtcConfiguration" replaced by kLogMask.
std::string logForm(const clientMessage& m);

// Reads the first JSON value of payload (text or binary message alike) into a
// fresh record. Fails on an empty payload, an incomplete or malformed value,
// a non-object (null reads as the empty record), and any member holding a
// JSON type it cannot take; the record is then discarded.
Result<clientMessage> decodeMessage(std::string_view payload);

// Reads an ICE candidate record from a free-form value (numbers as doubles,
// as a transfer message carries it): the value is written back to JSON text
// and that text read, so an "sdpMLineIndex" of 0.0 reads as 0 and 1.5 or
// 70000 fails. A missing member or null stays unset; "candidate" must be a
// string, "sdpMid" and "usernameFragment" strings or null.
Result<IceCandidateInit> iceCandidateFromJson(const nlohmann::json& v);

// All four members, null where unset.
nlohmann::json iceCandidateToJson(const IceCandidateInit& c);

// The RTC configuration record from a parsed value (numbers as
// json::parseFirstRaw leaves them), and its JSON text.
Result<RtcConfiguration> rtcConfigurationFromJson(const nlohmann::json& v);
void writeRtcConfiguration(std::string& out, const RtcConfiguration& c, bool maskCredentials = false);

}  // namespace gd
