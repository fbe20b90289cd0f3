// The test server's command line: what it serves and how it misbehaves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gd::testserver {

struct Config {
  int port = 0;  // 0: one of the system's choosing
  bool tls = false;

  // Status document.
  int statusCode = 200;                // --status N: answer N instead
  bool noEndpoint = false;             // --no-endpoint
  std::optional<std::string> statusBody;  // --status-body TEXT: served as it is
  std::optional<std::string> endpoint;    // --endpoint URL: instead of our own /ws
  std::optional<std::string> authServerOverride;  // --auth-server URL

  // Token endpoint (--auth token:TEXT | 204 | refuse | N).
  enum class Auth { Off, Token, Code } auth = Auth::Off;
  std::string authToken;
  int authCode = 0;

  // Join.
  std::optional<std::string> password;   // --password P
  std::optional<std::string> token;      // --token T
  std::optional<std::string> refuseJoin; // --refuse-join REASON
  nlohmann::json rtcConfig = {{"iceServers", nlohmann::json::array()}};  // --rtc-config JSON

  // Periodic "ping", in seconds; 0: none.
  double pingInterval = 0;

  // Misbehaviour.
  std::optional<std::string> firstMessage;  // --first-message JSON
  bool closeBeforeHandshake = false;
  int dropAfter = 0;        // --drop-after N (0: never)
  int closeCode = 0;        // --close-code N (0: never)
  bool leaveAfterJoin = false;

  std::string logFile;      // --log FILE
};

// Parses argv[1..]; on failure returns false with the reason in `error`.
bool parseConfig(const std::vector<std::string>& args, Config& cfg, std::string& error);

extern const char* const usageText;

}  // namespace gd::testserver
