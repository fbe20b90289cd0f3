#include "config.h"

#include <cstdlib>

namespace gd::testserver {

const char* const usageText =
    "Usage: groupdrop-testserver [option...]\n"
    "  --port N                listen on 127.0.0.1:N (default: a free port)\n"
    "  --tls                   HTTPS and WSS with a self-signed certificate\n"
    "  --status N              answer the status document with code N\n"
    "  --status-body TEXT      serve TEXT as the status document\n"
    "  --no-endpoint           leave \"endpoint\" out of the status document\n"
    "  --endpoint URL          announce URL as the endpoint\n"
    "  --auth token:TEXT|204|refuse|N   serve an authorisation server at /auth\n"
    "  --auth-server URL       announce URL as \"authServer\"\n"
    "  --password P            a join must carry password P\n"
    "  --token T               a join carrying token T is accepted\n"
    "  --refuse-join REASON    refuse every join with REASON\n"
    "  --rtc-config JSON       the \"rtcConfiguration\" of \"joined\"\n"
    "  --ping-interval SECONDS send \"ping\" this often (default 0: never)\n"
    "  --first-message JSON    send this instead of the handshake answer\n"
    "  --close-before-handshake  close the connection when the handshake arrives\n"
    "  --drop-after N          drop the TCP connection at the Nth message received\n"
    "  --close-code N          after the join, send a close frame with code N\n"
    "  --leave-after-join      send \"joined\" of kind \"leave\" right after the join\n"
    "  --log FILE              append every event to FILE as JSON lines\n"
    "Admin interface (from 127.0.0.1 only):\n"
    "  GET  /admin/members                 [{id, username, group, joined}, ...]\n"
    "  GET  /admin/log[?since=N]           the events as JSON lines\n"
    "  POST /admin/send?id=ID[&binary=1]   the body, as it is, to that member\n"
    "  POST /admin/sendraw?id=ID[&times=N] the body as raw bytes under the WebSocket\n"
    "                                      framing, N times over (default 1)\n"
    "  POST /admin/send?username=U&group=G\n"
    "  POST /admin/kick?id=ID[&code=N][&drop=1]  close frame N (1000), or drop\n";

namespace {

bool toInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

bool parseConfig(const std::vector<std::string>& args, Config& cfg, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto value = [&](std::string& out) {
      if (inlineValue) {
        out = *inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) {
        error = "missing value for " + name;
        return false;
      }
      out = args[++i];
      return true;
    };
    auto intValue = [&](int& out) {
      std::string v;
      if (!value(v)) return false;
      if (!toInt(v, out)) {
        error = "bad number for " + name + ": " + v;
        return false;
      }
      return true;
    };
    std::string v;
    if (name == "--port") {
      if (!intValue(cfg.port)) return false;
    } else if (name == "--tls") {
      cfg.tls = true;
    } else if (name == "--status") {
      if (!intValue(cfg.statusCode)) return false;
    } else if (name == "--status-body") {
      if (!value(v)) return false;
      cfg.statusBody = v;
    } else if (name == "--no-endpoint") {
      cfg.noEndpoint = true;
    } else if (name == "--endpoint") {
      if (!value(v)) return false;
      cfg.endpoint = v;
    } else if (name == "--auth") {
      if (!value(v)) return false;
      if (v.starts_with("token:")) {
        cfg.auth = Config::Auth::Token;
        cfg.authToken = v.substr(6);
      } else if (v == "refuse") {
        cfg.auth = Config::Auth::Code;
        cfg.authCode = 403;
      } else if (toInt(v, cfg.authCode)) {
        cfg.auth = Config::Auth::Code;
      } else {
        error = "bad value for --auth: " + v;
        return false;
      }
    } else if (name == "--auth-server") {
      if (!value(v)) return false;
      cfg.authServerOverride = v;
    } else if (name == "--password") {
      if (!value(v)) return false;
      cfg.password = v;
    } else if (name == "--token") {
      if (!value(v)) return false;
      cfg.token = v;
    } else if (name == "--refuse-join") {
      if (!value(v)) return false;
      cfg.refuseJoin = v;
    } else if (name == "--rtc-config") {
      if (!value(v)) return false;
      cfg.rtcConfig = nlohmann::json::parse(v, nullptr, false);
      if (cfg.rtcConfig.is_discarded()) {
        error = "--rtc-config is not JSON: " + v;
        return false;
      }
    } else if (name == "--ping-interval") {
      if (!value(v)) return false;
      char* end = nullptr;
      cfg.pingInterval = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || cfg.pingInterval < 0) {
        error = "bad value for --ping-interval: " + v;
        return false;
      }
    } else if (name == "--first-message") {
      if (!value(v)) return false;
      cfg.firstMessage = v;
    } else if (name == "--close-before-handshake") {
      cfg.closeBeforeHandshake = true;
    } else if (name == "--drop-after") {
      if (!intValue(cfg.dropAfter)) return false;
    } else if (name == "--close-code") {
      if (!intValue(cfg.closeCode)) return false;
    } else if (name == "--leave-after-join") {
      cfg.leaveAfterJoin = true;
    } else if (name == "--log") {
      if (!value(cfg.logFile)) return false;
    } else {
      error = "unknown option " + name;
      return false;
    }
  }
  return true;
}

}  // namespace gd::testserver
