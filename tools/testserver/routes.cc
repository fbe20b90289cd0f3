#include "routes.h"

#include <map>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "base/text.h"

namespace gd::testserver {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

struct Query {
  std::map<std::string, std::string> values;
  std::string get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? "" : it->second;
  }
  bool has(const std::string& k) const { return values.count(k) > 0; }
};

// `plusIsSpace` for query values, not for paths. A malformed escape stays
// as it is.
std::string percentDecode(std::string_view s, bool plusIsSpace = true) {
  std::string out;
  text::percentDecode(s, out, plusIsSpace, /*keepBadEscapes=*/true);
  return out;
}

Query parseQuery(std::string_view q) {
  Query out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.values[percentDecode(part)] = "";
    } else {
      out.values[percentDecode(part.substr(0, eq))] = percentDecode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}


Response reply(const Request& req, unsigned code, std::string body,
               const std::string& contentType = "text/plain; charset=utf-8") {
  Response res;
  res.version(req.version());
  res.result(code);
  res.set(http::field::server, "groupdrop-testserver");
  res.keep_alive(req.keep_alive());
  // A 1xx, 204 or 304 answer carries no body.
  if (code / 100 == 1 || code == 204 || code == 304) {
    res.prepare_payload();
    return res;
  }
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string reasonOf(unsigned code) {
  auto r = http::obsolete_reason(http::int_to_status(code));
  return std::string(r.data(), r.size());
}

Response statusDocument(State& st, const Request& req, const std::string& path) {
  const Config& cfg = st.cfg;
  if (cfg.statusBody) return reply(req, 200, *cfg.statusBody, "application/json");
  if (cfg.statusCode != 200) return reply(req, cfg.statusCode, reasonOf(cfg.statusCode) + "\n");
  // "/group/NAME/.status.json" names NAME (decoded, as a group server reads
  // its paths); any other ".../.status.json" the path before it.
  std::string dir = path.substr(0, path.size() - std::string("/.status.json").size());
  std::string name = percentDecode(dir, false);
  if (name.starts_with("/group/")) {
    name = name.substr(7);
  } else if (name.starts_with("/")) {
    name = name.substr(1);
  }
  json doc = {{"name", name}, {"location", st.baseUrl + (dir.empty() ? "" : dir.substr(1) + "/")}};
  if (!cfg.noEndpoint) doc["endpoint"] = cfg.endpoint ? *cfg.endpoint : st.wsUrl;
  if (cfg.authServerOverride) {
    doc["authServer"] = *cfg.authServerOverride;
  } else if (cfg.auth != Config::Auth::Off) {
    doc["authServer"] = st.baseUrl + "auth";
  }
  return reply(req, 200, dump(doc), "application/json");
}

Response tokenRequest(State& st, const Request& req) {
  const Config& cfg = st.cfg;
  json parsed = json::parse(req.body(), nullptr, false);
  st.record({{"from", "auth"},
             {"raw", req.body()},
             {"contentType", std::string(req[http::field::content_type])},
             {"msg", parsed.is_discarded() ? json() : parsed}});
  switch (cfg.auth) {
    case Config::Auth::Off:
      return reply(req, 404, "Not Found\n");
    case Config::Auth::Token:
      return reply(req, 200, cfg.authToken, "text/plain");
    case Config::Auth::Code:
      return reply(req, cfg.authCode, reasonOf(cfg.authCode) + "\n");
  }
  return reply(req, 500, "\n");
}

Response admin(State& st, const Request& req, const std::string& path, const Query& q) {
  bool post = req.method() == http::verb::post;
  if (path == "/admin/members" && !post) return reply(req, 200, dump(st.membersJson()), "application/json");
  if (path == "/admin/log" && !post) {
    size_t since = q.has("since") ? std::strtoul(q.get("since").c_str(), nullptr, 10) : 0;
    return reply(req, 200, st.logSince(since), "application/x-ndjson");
  }
  if ((path == "/admin/send" || path == "/admin/sendraw" || path == "/admin/kick") && post) {
    Member* m = q.has("id") ? st.byId(q.get("id")) : st.byName(q.get("username"), q.get("group"));
    if (!m) return reply(req, 404, "no such member\n");
    if (path == "/admin/send") {
      m->send(req.body(), q.get("binary") == "1");
      return reply(req, 200, "sent\n");
    }
    if (path == "/admin/sendraw") {
      m->sendRaw(req.body(), q.has("times") ? std::strtoul(q.get("times").c_str(), nullptr, 10) : 1);
      return reply(req, 200, "sent\n");
    }
    if (q.get("drop") == "1") {
      m->drop();
    } else {
      int code = q.has("code") ? std::atoi(q.get("code").c_str()) : 1000;
      m->closeWith(static_cast<uint16_t>(code));
    }
    return reply(req, 200, "kicked\n");
  }
  return reply(req, 404, "Not Found\n");
}

}  // namespace

Response handle(State& st, const Request& req, bool fromLoopback) {
  std::string target(req.target());
  size_t qpos = target.find('?');
  std::string path = target.substr(0, qpos);
  Query q = parseQuery(qpos == std::string::npos ? "" : std::string_view(target).substr(qpos + 1));
  if (path.starts_with("/admin/")) {
    if (!fromLoopback) return reply(req, 403, "Forbidden\n");
    return admin(st, req, path, q);
  }
  st.record({{"from", "http"}, {"method", std::string(req.method_string())}, {"target", target}});
  if (path.ends_with("/.status.json") && req.method() == http::verb::get) {
    return statusDocument(st, req, path);
  }
  if (path == "/auth" && req.method() == http::verb::post) return tokenRequest(st, req);
  if (path.starts_with("/group/") && req.method() == http::verb::get) {
    return reply(req, 200, "<!doctype html><title>groupdrop test server</title>\n", "text/html");
  }
  return reply(req, 404, "Not Found\n");
}

}  // namespace gd::testserver
