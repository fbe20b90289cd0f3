// The test server itself, driven through its HTTP interface and a plain
// WebSocket client, so that the client's end-to-end tests can rely on it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "process.h"
#include "ws_client.h"

namespace gd::test {
namespace {

using nlohmann::json;

std::unique_ptr<TestServer> startServer(const std::vector<std::string>& args = {}) {
  auto s = TestServer::start(args);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? s.take() : nullptr;
}

std::unique_ptr<WsClient> dial(TestServer& s) {
  auto c = WsClient::connect(s.wsUrl());
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? c.take() : nullptr;
}

// The status line of a plain HTTP/1.1 request, read off the socket, because
// the reason phrase is part of what the client reports.
std::string statusLine(int port, const std::string& method, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

TEST(TestServer, PrintsItsUrlAndServesTheStatusDocument) {
  auto s = startServer();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->url(), "http://127.0.0.1:" + std::to_string(s->port()) + "/");
  auto r = s->http("GET", "/group/a%20b+c/.status.json");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().code, 200);
  auto doc = json::parse(r.value().body);
  EXPECT_EQ(doc["name"], "a b+c");  // decoded, as a group server reads its path
  EXPECT_EQ(doc["endpoint"], s->wsUrl());
  EXPECT_FALSE(doc.contains("authServer"));
  // Every HTTP request shows in the log with its exact target.
  auto entry = s->waitForLog([](const json& e) { return e.value("from", "") == "http"; }, 10s);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["target"], "/group/a%20b+c/.status.json");
}

struct StatusCase {
  std::vector<std::string> args;
  std::string statusLine;   // expected status line of the status request
  std::string body;         // expected body, when not empty
  bool endpoint, authServer;  // members of a 200 document
};

TEST(TestServer, StatusOptions) {
  const std::vector<StatusCase> cases = {
      {{"--status", "404"}, "HTTP/1.1 404 Not Found", "", false, false},
      {{"--status", "204"}, "HTTP/1.1 204 No Content", "", false, false},
      {{"--status-body", "{\"name\": 7} trailing"}, "HTTP/1.1 200 OK", "{\"name\": 7} trailing", false, false},
      {{"--no-endpoint"}, "HTTP/1.1 200 OK", "", false, false},
      {{"--auth", "204"}, "HTTP/1.1 200 OK", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto s = startServer(c.args);
    ASSERT_TRUE(s);
    EXPECT_EQ(statusLine(s->port(), "GET", "/group/g/.status.json"), c.statusLine);
    auto r = s->http("GET", "/group/g/.status.json");
    ASSERT_TRUE(r.ok());
    if (!c.body.empty()) {
      EXPECT_EQ(r.value().body, c.body);
    } else if (r.value().code == 200) {
      auto doc = json::parse(r.value().body);
      EXPECT_EQ(doc["name"], "g");
      EXPECT_EQ(doc.contains("endpoint"), c.endpoint);
      EXPECT_EQ(doc.contains("authServer"), c.authServer);
      if (c.authServer) {
        EXPECT_EQ(doc["authServer"], s->url() + "auth");
      }
    } else {
      EXPECT_EQ(r.value().code == 204, r.value().body.empty());
    }
  }
}

TEST(TestServer, TokenEndpoint) {
  struct Case {
    std::string auth, statusLine, body;
  };
  const std::vector<Case> cases = {
      {"token:abc\n", "HTTP/1.1 200 OK", "abc\n"},
      {"204", "HTTP/1.1 204 No Content", ""},
      {"refuse", "HTTP/1.1 403 Forbidden", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto s = startServer({"--auth", c.auth});
    ASSERT_TRUE(s);
    EXPECT_EQ(statusLine(s->port(), "POST", "/auth"), c.statusLine);
    const std::string body = R"({"location":"http://x/group/g/","password":"pw","username":"u\u0026"})";
    auto r = s->http("POST", "/auth", body, "application/json");
    ASSERT_TRUE(r.ok());
    if (c.statusLine.find(" 200 ") != std::string::npos) {
      EXPECT_EQ(r.value().body, c.body);
    }
    // The request is recorded byte for byte, password included.
    auto e = s->waitForLog(
        [&](const json& e) { return e.value("from", "") == "auth" && e.value("raw", "") == body; }, 10s);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["contentType"], "application/json");
    EXPECT_EQ((*e)["msg"]["username"], "u&");
    EXPECT_EQ((*e)["msg"]["password"], "pw");
  }
}

TEST(TestServer, MembersHandshakeJoinRelayAndLeave) {
  auto s = startServer({"--rtc-config", R"({"iceServers":[{"urls":["stun:127.0.0.1:1"]}]})"});
  ASSERT_TRUE(s);
  auto a = dial(*s);
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->sendJson({{"type", "handshake"}, {"version", {"2", "1"}}, {"id", "idA"}}));
  auto hs = a->read(10s);
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  EXPECT_EQ(hs.value(), R"({"type":"handshake","version":["2"]})");
  ASSERT_FALSE(a->sendJson({{"type", "join"}, {"kind", "join"}, {"group", "g"}, {"username", "alice"}}));
  auto joined = a->readJson(10s);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value(), json::parse(R"({"type":"joined","kind":"join","group":"g","username":"alice",
      "rtcConfiguration":{"iceServers":[{"urls":["stun:127.0.0.1:1"]}]}})"));
  // Its own entry comes first to a lone member.
  auto self = a->readJson(10s);
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self.value(), json::parse(R"({"type":"user","kind":"add","id":"idA","username":"alice"})"));

  auto b = dial(*s);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->handshakeAndJoin("idB", "g", "bob").ok());
  auto b1 = b->readJson(10s), b2 = b->readJson(10s);
  ASSERT_TRUE(b1.ok() && b2.ok());
  EXPECT_EQ(b1.value()["id"], "idA");  // members in join order, itself last
  EXPECT_EQ(b2.value()["id"], "idB");
  EXPECT_EQ(b2.value()["username"], "bob");
  auto aSeesB = a->readJson(10s);
  ASSERT_TRUE(aSeesB.ok());
  EXPECT_EQ(aSeesB.value(), json::parse(R"({"type":"user","kind":"add","id":"idB","username":"bob"})"));

  // A member of another group hears nothing of g, and g nothing of it.
  auto c = dial(*s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->handshakeAndJoin("idC", "other", "bob").ok());
  auto cSelf = c->readJson(10s);
  ASSERT_TRUE(cSelf.ok());
  EXPECT_EQ(cSelf.value()["id"], "idC");

  // Relay: "source" is the sender's id whatever it wrote; an unknown dest
  // and a member of another group are dropped, so the next message that b
  // receives is the second relayed one.
  json um = {{"type", "usermessage"}, {"kind", "filetransfer"}, {"source", "forged"},
             {"dest", "idB"}, {"value", {{"type", "invite"}, {"id", "t1"}, {"size", 5}}}};
  ASSERT_FALSE(a->sendJson({{"type", "usermessage"}, {"dest", "nobody"}, {"value", 1}}));
  ASSERT_FALSE(c->sendJson({{"type", "usermessage"}, {"dest", "idB"}, {"value", 2}}));
  ASSERT_FALSE(a->sendJson(um));
  auto got = b->readJson(10s);
  ASSERT_TRUE(got.ok());
  json expected = um;
  expected["source"] = "idA";
  EXPECT_EQ(got.value(), expected);

  // The admin interface: the members, a message injected as it is, the log.
  auto ms = s->members();
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(ms.value(), json::parse(R"([{"id":"idA","username":"alice","group":"g","joined":true},
      {"id":"idB","username":"bob","group":"g","joined":true},
      {"id":"idC","username":"bob","group":"other","joined":true}])"));
  ASSERT_FALSE(s->send("idA", "not even JSON"));
  auto injected = a->read(10s);
  ASSERT_TRUE(injected.ok());
  EXPECT_EQ(injected.value(), "not even JSON");
  ASSERT_FALSE(s->sendTo("bob", "other", R"({"type":"ping"})"));
  auto toC = c->readJson(10s);
  ASSERT_TRUE(toC.ok());
  EXPECT_EQ(toC.value()["type"], "ping");
  EXPECT_TRUE(s->send("nobody", "{}"));  // no such member: an error
  auto logged = s->waitForLog(
      [](const json& e) {
        return e.value("from", "") == "idA" && e.value("username", "") == "alice" &&
               e.contains("msg") && e["msg"].value("source", "") == "forged";
      },
      10s);
  ASSERT_TRUE(logged) << "the log shows a message as it was received";
  EXPECT_EQ((*logged)["raw"], um.dump());

  // A client's close frame is logged with its code; the others hear
  // "user" "delete".
  ASSERT_FALSE(a->close(4001));
  auto gone = b->readJson(10s);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone.value(), json::parse(R"({"type":"user","kind":"delete","id":"idA","username":"alice"})"));
  EXPECT_TRUE(s->waitForLog(
      [](const json& e) { return e.value("from", "") == "idA" && e.value("close", 0) == 4001; }, 10s));

  // A kick sends a close frame with the chosen code.
  ASSERT_FALSE(s->kick("idB", 4002));
  EXPECT_TRUE(eventually([&] { return b->ended(); }, 10s));
  EXPECT_EQ(b->closeCode(), 4002);
}

TEST(TestServer, JoinCredentials) {
  struct Case {
    std::vector<std::string> args;
    json extra;
    std::string kind, value;
  };
  const std::vector<Case> cases = {
      {{}, json::object(), "join", ""},
      {{"--password", "pw"}, {{"password", "pw"}}, "join", ""},
      {{"--password", "pw"}, {{"password", "bad"}}, "fail", "not authorised"},
      {{"--password", "pw"}, json::object(), "fail", "not authorised"},
      {{"--token", "tk"}, {{"token", "tk"}}, "join", ""},
      {{"--token", "tk"}, {{"password", "tk"}}, "fail", "not authorised"},
      {{"--token", "tk", "--password", "pw"}, {{"password", "pw"}}, "join", ""},
      {{"--refuse-join", "group is full"}, {{"password", "pw"}}, "fail", "group is full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump() + " " + c.extra.dump());
    auto s = startServer(c.args);
    ASSERT_TRUE(s);
    auto m = dial(*s);
    ASSERT_TRUE(m);
    auto joined = m->handshakeAndJoin("id1", "g", "u", c.extra);
    ASSERT_TRUE(joined.ok()) << joined.error().text();
    EXPECT_EQ(joined.value()["kind"], c.kind);
    EXPECT_EQ(joined.value()["group"], "g");
    if (c.kind == "fail") {
      EXPECT_EQ(joined.value()["value"], c.value);
      auto ms = s->members();
      ASSERT_TRUE(ms.ok());
      EXPECT_FALSE(ms.value()[0]["joined"]);
    }
  }
}

TEST(TestServer, Misbehaviour) {
  const json handshake = {{"type", "handshake"}, {"version", {"2"}}, {"id", "x"}};
  const json join = {{"type", "join"}, {"kind", "join"}, {"group", "g"}, {"username", "u"}};
  {
    SCOPED_TRACE("--first-message");
    auto s = startServer({"--first-message", R"({"type":"ping"})"});
    ASSERT_TRUE(s);
    auto m = dial(*s);
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->sendJson(handshake));
    auto first = m->read(10s);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), R"({"type":"ping"})");
  }
  {
    SCOPED_TRACE("--close-before-handshake");
    auto s = startServer({"--close-before-handshake"});
    ASSERT_TRUE(s);
    auto m = dial(*s);
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->sendJson(handshake));
    auto r = m->read(10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "closed");
  }
  {
    SCOPED_TRACE("--drop-after 2");
    auto s = startServer({"--drop-after", "2"});
    ASSERT_TRUE(s);
    auto m = dial(*s);
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->sendJson(handshake));
    ASSERT_TRUE(m->read(10s).ok());
    ASSERT_FALSE(m->sendJson(join));
    // The join is not answered: the connection ends without a close frame.
    auto r = m->read(10s);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text(), "closed");
    EXPECT_NE(r.error().text(), "timeout");
    EXPECT_FALSE(m->closeCode());
  }
  {
    SCOPED_TRACE("--close-code 4000");
    auto s = startServer({"--close-code", "4000"});
    ASSERT_TRUE(s);
    auto m = dial(*s);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->handshakeAndJoin("x", "g", "u").ok());
    auto self = m->readJson(10s);
    ASSERT_TRUE(self.ok());
    EXPECT_EQ(self.value()["type"], "user");
    auto r = m->read(10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "closed");
    EXPECT_EQ(m->closeCode(), 4000);
    // Our side answered the close frame, with the same code, and the server
    // recorded that.
    EXPECT_TRUE(s->waitForLog([](const json& e) { return e.value("close", 0) == 4000; }, 10s));
  }
  {
    SCOPED_TRACE("--leave-after-join");
    auto s = startServer({"--leave-after-join"});
    ASSERT_TRUE(s);
    auto m = dial(*s);
    ASSERT_TRUE(m);
    auto joined = m->handshakeAndJoin("x", "g", "u");
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined.value()["kind"], "join");
    auto left = m->readJson(10s);
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left.value()["type"], "joined");
    EXPECT_EQ(left.value()["kind"], "leave");
  }
  {
    SCOPED_TRACE("--ping-interval");
    auto s = startServer({"--ping-interval", "0.05"});
    ASSERT_TRUE(s);
    auto m = dial(*s);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->handshakeAndJoin("x", "g", "u").ok());
    for (int i = 0; i < 2; ++i) {
      auto ping = m->readType("ping", "", 20s);
      ASSERT_TRUE(ping.ok()) << ping.error().text();
      EXPECT_EQ(ping.value(), json::parse(R"({"type":"ping"})"));
    }
  }
}

TEST(TestServer, TlsAndLogFile) {
  char dir[] = "/tmp/gd-testserver-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string logPath = std::string(dir) + "/events.jsonl";
  auto s = startServer({"--tls", "--log", logPath});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->tls());
  EXPECT_EQ(s->url().substr(0, 8), "https://");
  auto r = s->http("GET", "/group/g/.status.json");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(json::parse(r.value().body)["endpoint"], "wss://127.0.0.1:" + std::to_string(s->port()) + "/ws");
  auto m = dial(*s);
  ASSERT_TRUE(m);
  // A binary frame is read like a text one.
  ASSERT_FALSE(m->send(R"({"type":"handshake","version":["2"],"id":"tlsid"})", true));
  auto hs = m->readJson(10s);
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  EXPECT_EQ(hs.value()["type"], "handshake");
  ASSERT_TRUE(s->waitForLog([](const json& e) { return e.value("from", "") == "tlsid"; }, 10s));
  std::ifstream in(logPath);
  std::string line, all;
  while (std::getline(in, line)) all += line + "\n";
  EXPECT_NE(all.find(R"("from":"tlsid")"), std::string::npos) << all;
  std::remove(logPath.c_str());
  ::rmdir(dir);
}

TEST(TestServer, EndsOnSigterm) {
  auto s = startServer();
  ASSERT_TRUE(s);
  s->process().signal(SIGTERM);
  auto st = s->process().wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, ExitStatus::ofCode(0));
}

}  // namespace
}  // namespace gd::test
