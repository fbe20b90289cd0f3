// getToken: trades a user name and password for a token at a group's
// authorisation server.
#pragma once

#include <string>

#include "base/error.h"

namespace gd {

// POSTs {"location":LOCATION,"password":PASSWORD,"username":USERNAME}
// (compact, keys in that order, "<" ">" "&" escaped) as "application/json" to
// authServer. 204: no token (empty, no error). 200: the body, byte for byte,
// is the token (possibly empty). Any other status fails with the response's
// status text; a failed request or body read fails with the client's text.
Result<std::string> getToken(const std::string& authServer, const std::string& location,
                             const std::string& username, const std::string& password);

// The request body getToken sends.
std::string tokenRequestBody(const std::string& location, const std::string& username,
                             const std::string& password);

}  // namespace gd
