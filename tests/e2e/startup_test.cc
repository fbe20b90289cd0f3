// Start-up seen from outside: the real groupdrop process against the test
// server, one case per way that start-up can end, each checked by what the
// user sees (standard error, the exit status) and by what reached the server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log_line.h"
#include "process.h"
#include "usage_listing.h"

namespace gd::test {
namespace {

std::string usage() { return "Usage: " + binPath("groupdrop") + kUsageListing; }

// Whether one line of `text` is a log line whose message matches `message`
// from its start (a regex).
bool hasLogLine(const std::string& text, const std::string& message) {
  const std::regex re("^" + message);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::optional<std::string> m = logMessage(line);
    if (m && std::regex_search(*m, re)) return true;
  }
  return false;
}

// A TCP port on 127.0.0.1 on which nothing listens: bound, then released.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gd-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Start-up that fails writes nothing to disk: the run's directory (its
    // working directory and -o) stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "files left in " << dir_;
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<TestServer> server(const std::vector<std::string>& args) {
    auto s = TestServer::start(args);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? s.take() : nullptr;
  }

  // Starts groupdrop in the run's directory with its environment cleared of
  // proxies (loopback must be reached directly).
  std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    ProcessOptions po;
    po.cwd = dir_;
    po.unsetEnv = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    auto p = Process::start(binPath("groupdrop"), args, po);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? p.take() : nullptr;
  }

  // Runs groupdrop to its end; the process is reaped, so none is left.
  struct Run {
    ExitStatus status;
    std::string err;
  };
  Run run(const std::vector<std::string>& args) {
    auto p = start(args);
    if (!p) return {};
    auto st = p->wait(60s);
    EXPECT_TRUE(st.has_value()) << "groupdrop still running: " << p->err();
    if (!st) p->kill();
    EXPECT_FALSE(p->running());
    return {st.value_or(ExitStatus{}), p->err()};
  }

  // A fatal start-up failure: exactly one log line, matching `message`
  // (a regex for the text after the timestamp), and exit status 1.
  void expectFatal(const Run& r, const std::string& message) {
    EXPECT_EQ(r.status, ExitStatus::ofCode(1)) << describe(r.status) << "\n" << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(kLogStamp + message + "\n$")))
        << "stderr: " << r.err << "\nwanted: " << message;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  // Messages of one type that the server received from clients.
  static std::vector<nlohmann::json> received(TestServer& s, const std::string& type) {
    std::vector<nlohmann::json> out;
    auto log = s.log();
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return out;
    for (auto& e : log.value())
      if (e.contains("msg") && e["msg"].is_object() && e["msg"].value("type", "") == type)
        out.push_back(e["msg"]);
    return out;
  }
  static std::vector<nlohmann::json> entries(TestServer& s, const std::string& from) {
    std::vector<nlohmann::json> out;
    auto log = s.log();
    EXPECT_TRUE(log.ok());
    if (log.ok())
      for (auto& e : log.value())
        if (e.value("from", "") == from) out.push_back(e);
    return out;
  }

  // Waits until the server has the client's join, then interrupts the
  // client; an orderly end is status 0.
  nlohmann::json joinThenInterrupt(TestServer& s, Process& p) {
    std::optional<nlohmann::json> join;
    eventually(
        [&] {
          if (auto joins = received(s, "join"); !joins.empty()) {
            join = joins[0];
            return true;
          }
          return !p.running();  // no need to wait on a client that has ended
        },
        30s);
    EXPECT_TRUE(join.has_value()) << "no join reached the server; stderr:\n" << p.err();
    p.signal(SIGINT);
    auto st = p.wait(30s);
    EXPECT_EQ(st, ExitStatus::ofCode(0)) << p.err();
    return join.value_or(nlohmann::json());
  }

  std::string dir_;
};

TEST_F(Startup, OptionParserOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1, usage()},
      {{"-h"}, 0, usage()},
      {{"--help", "-x"}, 0, usage()},
      {{"-debug", "-x", "-h"}, 2, "flag provided but not defined: -x\n" + usage()},
      {{"---x"}, 2, "bad flag syntax: ---x\n" + usage()},
      {{"-persist=maybe", "g"}, 2, "invalid boolean value \"maybe\" for -persist: parse error\n" + usage()},
      {{"-to"}, 2, "flag needs an argument: -to\n" + usage()},
      {{"-debug", "--"}, 1, usage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Run r = run(c.args);
    EXPECT_EQ(r.status, ExitStatus::ofCode(c.status)) << describe(r.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// The mode checks come before any request: the server sees nothing.
TEST_F(Startup, ModeChecks) {
  auto s = server({});
  ASSERT_TRUE(s);
  const std::string g = s->groupUrl("g");
  expectFatal(run({"-to", "bob", g}), "No files to send");
  expectFatal(run({g, "-to", "bob", "f"}), "Need destination username for sending");
  expectFatal(run({"-to=", g, "f"}), "Need destination username for sending");
  EXPECT_TRUE(entries(*s, "http").empty());
}

TEST_F(Startup, UnparsableGroupUrl) {
  for (const char* bad : {"http://[::1/group/g/", ":no-scheme", "http://h/%zz"}) {
    SCOPED_TRACE(bad);
    expectFatal(run({bad}), "Parse group: .+");
  }
}

TEST_F(Startup, StatusRequestFailures) {
  {
    auto s = server({"--status", "404"});
    ASSERT_TRUE(s);
    expectFatal(run({s->groupUrl("g")}), "Get group status: 404 Not Found");
  }
  {
    auto s = server({"--status-body", "{\"name\":"});
    ASSERT_TRUE(s);
    expectFatal(run({s->groupUrl("g")}), "Get group status: .+");
  }
  // Nothing listens there.
  expectFatal(run({"http://127.0.0.1:" + std::to_string(closedPort()) + "/group/g/"}),
              "Get group status: .+");
}

TEST_F(Startup, TokenRefused) {
  auto s = server({"--auth", "refuse"});
  ASSERT_TRUE(s);
  expectFatal(run({"-username", "al", s->groupUrl("g")}), "Get token: 403 Forbidden");
  // The request was made even with an empty password.
  auto auth = entries(*s, "auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["msg"], (nlohmann::json{{"location", s->groupUrl("g")}, {"password", ""}, {"username", "al"}}));
}

TEST_F(Startup, DialFailures) {
  const std::string refused = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/ws";
  struct Case {
    std::string endpoint, message;
  };
  const Case cases[] = {
      {refused, "Connect to server: .+"},
      {"http://127.0.0.1:1/ws", "Connect to server: malformed ws or wss URL"},
      {"ws://user@127.0.0.1:1/ws", "Connect to server: malformed ws or wss URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto s = server({"--status-body", nlohmann::json{{"name", "g"}, {"endpoint", c.endpoint}}.dump()});
    ASSERT_TRUE(s);
    expectFatal(run({s->groupUrl("g")}), c.message);
  }
}

// Without an endpoint in the status, the client warns and dials the group
// URL's host and port at "/ws" (http mapped to ws), and gets through.
TEST_F(Startup, EndpointFallback) {
  auto s = server({"--no-endpoint"});
  ASSERT_TRUE(s);
  auto p = start({s->groupUrl("g") + "#frag"});
  ASSERT_TRUE(p);
  joinThenInterrupt(*s, *p);
  EXPECT_TRUE(hasLogLine(p->err(), "Warning: endpoint not found, perhaps the server is very old\\?$"))
      << p->err();
  EXPECT_EQ(received(*s, "handshake").size(), 1u);
}

// A token in the URL is used as it is: no token request, the status asked
// for without the query, the join carrying the token.
TEST_F(Startup, TokenFromUrl) {
  auto s = server({"--auth", "refuse", "--token", "t k"});
  ASSERT_TRUE(s);
  auto p = start({"-password", "pw", s->groupUrl("g") + "?a=1&token=t+k&token=other&b=%41"});
  ASSERT_TRUE(p);
  auto join = joinThenInterrupt(*s, *p);
  EXPECT_EQ(join.value("token", ""), "t k");
  EXPECT_FALSE(join.contains("password")) << join.dump();
  EXPECT_TRUE(entries(*s, "auth").empty());
  auto http = entries(*s, "http");
  ASSERT_FALSE(http.empty());
  EXPECT_EQ(http[0].value("target", ""), "/group/g/.status.json");
}

// An empty "token" parameter counts as none: the token request is made
// with the URL without its query as the location.
TEST_F(Startup, EmptyTokenParameterAsksTheAuthServer) {
  auto s = server({"--auth", "token:T1", "--token", "T1"});
  ASSERT_TRUE(s);
  auto p = start({"-username", "u", "-password", "p", s->groupUrl("g") + "?token="});
  ASSERT_TRUE(p);
  auto join = joinThenInterrupt(*s, *p);
  EXPECT_EQ(join.value("token", ""), "T1");
  auto auth = entries(*s, "auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["msg"], (nlohmann::json{{"location", s->groupUrl("g")}, {"password", "p"}, {"username", "u"}}));
}

// An authorisation server that answers without a token does not stop the
// start: the join carries the password instead.
TEST_F(Startup, NoTokenFromAuthServer) {
  auto s = server({"--auth", "204", "--password", "pw"});
  ASSERT_TRUE(s);
  auto p = start({"-password", "pw", s->groupUrl("g")});
  ASSERT_TRUE(p);
  auto join = joinThenInterrupt(*s, *p);
  EXPECT_EQ(join.value("password", ""), "pw");
  EXPECT_FALSE(join.contains("token")) << join.dump();
}

// Start-up reaches the server's handshake and the join; with -debug the join
// is logged with its password masked while the server gets the password.
TEST_F(Startup, DebugMasksThePassword) {
  auto s = server({"--password", "s3cret-pw"});
  ASSERT_TRUE(s);
  auto p = start({"-debug", "-username", "al", "-password", "s3cret-pw", s->groupUrl("g")});
  ASSERT_TRUE(p);
  auto join = joinThenInterrupt(*s, *p);
  EXPECT_EQ(join.value("password", ""), "s3cret-pw");
  EXPECT_EQ(join.value("username", ""), "al");
  EXPECT_EQ(join.value("group", ""), "g");

  std::string err = p->err();
  EXPECT_EQ(err.find("s3cret-pw"), std::string::npos) << err;
  // The join's line shows that a password was sent, masked.
  EXPECT_TRUE(hasLogLine(err, "-> \\{\"type\":\"join\".*\"password\":\"[^\"]+\"")) << err;
  EXPECT_TRUE(hasLogLine(err, "<- \\{\"type\":\"handshake\"")) << err;
}

// Without -debug nothing but the client's own log lines: no protocol lines.
TEST_F(Startup, NoProtocolLinesWithoutDebug) {
  auto s = server({});
  ASSERT_TRUE(s);
  auto p = start({s->groupUrl("g")});
  ASSERT_TRUE(p);
  joinThenInterrupt(*s, *p);
  EXPECT_FALSE(hasLogLine(p->err(), "(-> |<- |ReadJSON: |WriteJSON: )")) << p->err();
}

// A self-signed server: without -insecure start-up stops at the status
// request with the certificate error; with it the status, the token and
// the WebSocket (wss) all get through.
TEST_F(Startup, SelfSignedCertificate) {
  auto s = server({"--tls", "--auth", "token:TT", "--token", "TT"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->groupUrl("g").rfind("https://", 0), 0u) << s->groupUrl("g");

  expectFatal(run({s->groupUrl("g")}), "Get group status: .*[Cc]ertificate.*");
  EXPECT_TRUE(entries(*s, "auth").empty());

  auto p = start({"-insecure", s->groupUrl("g")});
  ASSERT_TRUE(p);
  auto join = joinThenInterrupt(*s, *p);
  EXPECT_EQ(join.value("token", ""), "TT");
  EXPECT_EQ(entries(*s, "auth").size(), 1u);
}

}  // namespace
}  // namespace gd::test
