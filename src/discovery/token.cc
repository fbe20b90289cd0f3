#include "discovery/token.h"

#include "discovery/http.h"
#include "json/json.h"

namespace gd {

std::string tokenRequestBody(const std::string& location, const std::string& username,
                             const std::string& password) {
  std::string body = "{\"location\":";
  json::writeString(body, location);
  body += ",\"password\":";
  json::writeString(body, password);
  body += ",\"username\":";
  json::writeString(body, username);
  body += '}';
  return body;
}

Result<std::string> getToken(const std::string& authServer, const std::string& location,
                             const std::string& username, const std::string& password) {
  HttpRequest request;
  request.url = authServer;
  request.post = true;
  request.contentType = "application/json";
  request.body = tokenRequestBody(location, username, password);
  request.bodyFor = 200;  // a 204's body, if any, is never read
  auto response = httpDo(request);
  if (!response.ok()) return response.error();
  HttpResponse& r = response.value();
  if (r.code == 204) return std::string();
  if (r.code != 200) return Error(r.statusText);
  if (r.bodyError) return r.bodyError;
  return std::move(r.body);
}

}  // namespace gd
