#include "json/group_status.h"

#include <limits>

#include "json/json.h"

namespace gd {

Result<groupStatus> groupStatusFromJson(const nlohmann::json& v, const std::string& path) {
  groupStatus s;
  json::RecordReader r(v, path, path.empty() ? "group status" : path.substr(0, path.size() - 1));
  r.readString("name", s.Name);
  r.readString("redirect", s.Redirect);
  r.readString("location", s.Location);
  r.readString("endpoint", s.Endpoint);
  r.readString("displayName", s.DisplayName);
  r.readString("description", s.Description);
  r.readString("authServer", s.AuthServer);
  r.readString("authPortal", s.AuthPortal);
  r.readBool("locked", s.Locked);
  r.readInteger("clientCount", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                s.ClientCount);
  if (r.error()) return r.error();
  return s;
}

Result<groupStatus> decodeGroupStatus(std::string_view body) {
  Result<nlohmann::json> v = json::parseFirstRaw(body);
  if (!v.ok()) return v.error();
  return groupStatusFromJson(v.value());
}

void writeGroupStatus(std::string& out, const groupStatus& s) {
  json::ObjectWriter w(out);
  w.string("name", s.Name);
  w.stringIfNotEmpty("redirect", s.Redirect);
  w.stringIfNotEmpty("location", s.Location);
  w.stringIfNotEmpty("endpoint", s.Endpoint);
  w.stringIfNotEmpty("displayName", s.DisplayName);
  w.stringIfNotEmpty("description", s.Description);
  w.stringIfNotEmpty("authServer", s.AuthServer);
  w.stringIfNotEmpty("authPortal", s.AuthPortal);
  if (s.Locked) w.boolean("locked", true);
  if (s.ClientCount) {
    w.key("clientCount");
    out += std::to_string(*s.ClientCount);
  }
  w.end();
}

}  // namespace gd
