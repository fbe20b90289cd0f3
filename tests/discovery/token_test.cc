#include "discovery/token.h"

#include <gtest/gtest.h>

#include "discovery/http.h"
#include "http_test_server.h"

namespace gd {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestHttpServer;

class Token : public ::testing::Test {
 protected:
  void SetUp() override { setHttpOptions({}); }
  void TearDown() override { setHttpOptions({}); }
};

TEST(TokenRequestBody, ExactText) {
  struct Case {
    const char* location;
    const char* username;
    const char* password;
    const char* body;
  } cases[] = {
      {"https://h/group/x/", "bob", "pw", R"({"location":"https://h/group/x/","password":"pw","username":"bob"})"},
      {"https://h/g/", "file-transfer", "", R"({"location":"https://h/g/","password":"","username":"file-transfer"})"},
      {"https://h/g/", "", "", R"({"location":"https://h/g/","password":"","username":""})"},
      {"https://h/a&b/", "tom & jerry", "<p>", R"({"location":"https://h/a\u0026b/","password":"\u003cp\u003e","username":"tom \u0026 jerry"})"},
      {"https://h/g/", "q\"uo\\te", "line\n", R"({"location":"https://h/g/","password":"line\n","username":"q\"uo\\te"})"},
  };
  for (auto& c : cases) EXPECT_EQ(tokenRequestBody(c.location, c.username, c.password), c.body);
}

TEST_F(Token, PostsTheBodyAsJson) {
  TestHttpServer server([](const SeenRequest&) { return testing::reply("200 OK", "tok"); });
  auto t = getToken(server.url("/auth"), "https://h/g/", "a&b", "");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t.value(), "tok");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/auth");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"location":"https://h/g/","password":"","username":"a\u0026b"})");
}

TEST_F(Token, Answers) {
  struct Case {
    std::string raw;  // the whole reply
    bool ok;
    std::string token;  // or the error's beginning
  } cases[] = {
      {testing::reply("200 OK", "tok").raw, true, "tok"},
      {testing::reply("200 OK", "").raw, true, ""},
      {testing::reply("200 OK", "tok\n").raw, true, "tok\n"},
      {testing::reply("200 OK", std::string(" a\0b\xff ", 6)).raw, true, std::string(" a\0b\xff ", 6)},
      {testing::reply("200 OK", "tok", {{"Content-Type", "text/html"}}).raw, true, "tok"},
      {testing::reply("204 No Content").raw, true, ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true, ""},
      {testing::reply("201 Created", "tok").raw, false, "201 Created"},
      {testing::reply("302 Found", "tok").raw, false, "302 Found"},
      {testing::reply("403 Forbidden", "no").raw, false, "403 Forbidden"},
      {testing::reply("401").raw, false, "401"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ncut short", false, ""},
  };
  for (auto& c : cases) {
    TestHttpServer server([&](const SeenRequest&) {
      Reply r;
      r.raw = c.raw;
      return r;
    });
    auto t = getToken(server.url("/auth"), "https://h/g/", "u", "p");
    ASSERT_EQ(t.ok(), c.ok) << c.raw << (t.ok() ? "" : ": " + t.error().text());
    if (c.ok) {
      EXPECT_EQ(t.value(), c.token) << c.raw;
    } else {
      EXPECT_EQ(t.error().text().rfind(c.token, 0), 0u) << t.error().text();
      if (!c.token.empty()) {
        EXPECT_EQ(t.error().text(), c.token);
      }
    }
  }
}

TEST_F(Token, A204BodyIsNeverRead) {
  // The body never ends: a client that tried to read it would wait forever.
  TestHttpServer server([](const SeenRequest&) {
    Reply r;
    r.raw = "HTTP/1.1 204 No Content\r\nContent-Length: 100000\r\n\r\nsome";
    r.holdOpen = true;
    return r;
  });
  auto t = getToken(server.url("/auth"), "https://h/g/", "u", "p");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t.value(), "");
}

TEST_F(Token, RedirectsAreFollowed) {
  struct Case {
    int code;
    const char* method;
  } cases[] = {{307, "POST"}, {308, "POST"}, {302, "GET"}};
  for (auto& c : cases) {
    TestHttpServer server([&](const SeenRequest& req) {
      if (req.target == "/auth") return testing::redirect(c.code, "/auth2");
      return testing::reply("200 OK", std::string("token for ") + req.method);
    });
    auto t = getToken(server.url("/auth"), "https://h/g/", "u", "p");
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t.value(), std::string("token for ") + c.method);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(seen[1].body, R"({"location":"https://h/g/","password":"p","username":"u"})");
    }
  }
}

TEST_F(Token, RequestFailures) {
  auto parse = getToken("http://h/%zz", "https://h/g/", "u", "p");
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().text(), "parse \"http://h/%zz\": invalid URL escape \"%zz\"");

  uint16_t port;
  {
    TestHttpServer gone([](const SeenRequest&) { return testing::reply("200 OK"); });
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/auth";
  auto unreachable = getToken(url, "https://h/g/", "u", "p");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().text().rfind("Post \"" + url + "\": ", 0), 0u) << unreachable.error().text();
}

TEST_F(Token, SelfSignedServer) {
  TestHttpServer server([](const SeenRequest&) { return testing::reply("200 OK", "tls-token"); },
                        TestHttpServer::Mode::tls);
  auto strict = getToken(server.url("/auth"), "https://h/g/", "u", "p");
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().text().find("certificate"), std::string::npos) << strict.error().text();
  setHttpOptions({.insecure = true});
  auto relaxed = getToken(server.url("/auth"), "https://h/g/", "u", "p");
  ASSERT_TRUE(relaxed.ok()) << relaxed.error().text();
  EXPECT_EQ(relaxed.value(), "tls-token");
}

}  // namespace
}  // namespace gd
