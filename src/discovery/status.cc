#include "discovery/status.h"

#include "discovery/http.h"
#include "base/url.h"

namespace gd {

Result<std::string> groupStatusUrl(const std::string& groupUrl) {
  auto parsed = Url::parse(groupUrl);
  if (!parsed.ok()) return parsed.error();
  Url url = parsed.take();
  // Joining the decoded path lets an escaped slash ("%2F") take part in the
  // cleaning as a real one; setPath drops the old escaped form.
  url.setPath(joinPath(url.path, ".status.json"));
  url.fragment.clear();
  url.rawFragment.clear();
  return url.string();
}

Result<groupStatus> getGroupStatus(const std::string& groupUrl) {
  auto statusUrl = groupStatusUrl(groupUrl);
  if (!statusUrl.ok()) return statusUrl.error();
  HttpRequest request;
  request.url = statusUrl.take();
  request.bodyFor = 200;
  auto response = httpDo(request);
  if (!response.ok()) return response.error();
  HttpResponse& r = response.value();
  if (r.code != 200) return Error(r.statusText);
  if (r.bodyError) return r.bodyError;
  return decodeGroupStatus(r.body);
}

}  // namespace gd
