// getGroupStatus: fetches and decodes the status document that the server
// publishes next to a group's URL (".status.json").
#pragma once

#include <string>

#include "base/error.h"
#include "json/group_status.h"

namespace gd {

// groupUrl is the group URL as start-up prepares it (query removed, written
// back from its parsed form). The document's URL is the group URL with its
// decoded path joined with ".status.json", cleaned lexically and escaped
// anew. Fails with the URL parser's text, the HTTP client's text, the
// decoder's text, or, for any status but 200, the response's status text
// ("404 Not Found").
Result<groupStatus> getGroupStatus(const std::string& groupUrl);

// The URL that getGroupStatus fetches for groupUrl (without any fragment).
Result<std::string> groupStatusUrl(const std::string& groupUrl);

}  // namespace gd
