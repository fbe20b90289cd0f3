// groupStatus: the group status document the server publishes next to each
// group (".status.json"), also carried as "status" in a clientMessage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace gd {

// Members in their declared order, which is also the written key order.
struct groupStatus {
  std::string Name;         // "name", always written
  std::string Redirect;     // "redirect"
  std::string Location;     // "location"
  std::string Endpoint;     // "endpoint": the WebSocket URL
  std::string DisplayName;  // "displayName"
  std::string Description;  // "description"
  std::string AuthServer;   // "authServer"
  std::string AuthPortal;   // "authPortal"
  bool Locked = false;      // "locked", written when true
  std::optional<int64_t> ClientCount;  // "clientCount", written when set, even 0

  bool operator==(const groupStatus&) const = default;
};

// Decodes a status document: the first JSON value of body only; keys matched
// exactly, then ignoring ASCII case; null leaves a member empty; a member of
// another JSON type fails the decoding, and so does a "clientCount" that is
// not an integer (a fraction or an exponent in its text). Null as the whole
// document is an empty record; another non-object fails.
Result<groupStatus> decodeGroupStatus(std::string_view body);

// The same rules on a value already parsed. Numbers must be as
// json::parseFirstRaw leaves them (integers kept apart from doubles). path
// (empty, or ending in '.') goes before the keys in error texts.
Result<groupStatus> groupStatusFromJson(const nlohmann::json& v, const std::string& path = "");

// Appends the compact JSON object: "name" always, the others omitted when
// empty, false or unset.
void writeGroupStatus(std::string& out, const groupStatus& s);

}  // namespace gd
