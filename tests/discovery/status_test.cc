#include "discovery/status.h"

#include <gtest/gtest.h>

#include "discovery/http.h"
#include "http_test_server.h"

namespace gd {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestHttpServer;

TEST(GroupStatusUrl, PathJoinedCleanedAndEscapedAnew) {
  struct Case {
    const char* group;
    const char* status;
  } cases[] = {
      {"https://h/group/x/", "https://h/group/x/.status.json"},
      {"https://h/group/x", "https://h/group/x/.status.json"},
      {"https://h/group//x/.", "https://h/group/x/.status.json"},
      {"https://h/a/b/../c/", "https://h/a/c/.status.json"},
      {"https://h", "https://h/.status.json"},
      {"https://h:8443", "https://h:8443/.status.json"},
      {"https://h/", "https://h/.status.json"},
      {"https://h/group/a%2Fb/", "https://h/group/a/b/.status.json"},
      {"https://h/g/a%2F..%2F/", "https://h/g/.status.json"},
      {"https://h/my%20group/", "https://h/my%20group/.status.json"},
      {"https://h/caf%c3%a9/", "https://h/caf%C3%A9/.status.json"},
      {"https://h/../x/", "https://h/x/.status.json"},
      {"https://u:p@[::1]:8443/g/#frag", "https://u:p@[::1]:8443/g/.status.json"},
  };
  for (auto& c : cases) {
    auto u = groupStatusUrl(c.group);
    ASSERT_TRUE(u.ok()) << c.group << ": " << u.error().text();
    EXPECT_EQ(u.value(), c.status) << c.group;
  }
}

class GroupStatus : public ::testing::Test {
 protected:
  void SetUp() override { setHttpOptions({}); }
  void TearDown() override { setHttpOptions({}); }
};

// Serves body as the status document of every group.
Reply document(std::string_view body) { return testing::reply("200 OK", body, {{"Content-Type", "application/json"}}); }

TEST_F(GroupStatus, ReadsTheDocument) {
  TestHttpServer server([](const SeenRequest&) {
    return document(
        R"({"name":"x","endpoint":"wss://h/ws","authServer":"https://a/t","displayName":"X","locked":true,)"
        R"("clientCount":3,"somethingNew":{"a":[1,2]},"Description":"case"})");
  });
  auto s = getGroupStatus(server.url("/group/x/"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s.value().Name, "x");
  EXPECT_EQ(s.value().Endpoint, "wss://h/ws");
  EXPECT_EQ(s.value().AuthServer, "https://a/t");
  EXPECT_EQ(s.value().DisplayName, "X");
  EXPECT_EQ(s.value().Description, "case");
  EXPECT_TRUE(s.value().Locked);
  EXPECT_EQ(s.value().ClientCount, 3);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/group/x/.status.json");
}

TEST_F(GroupStatus, FetchesTheCleanedPath) {
  struct Case {
    const char* path;
    const char* target;
  } cases[] = {
      {"/group/x/", "/group/x/.status.json"},
      {"/group/x", "/group/x/.status.json"},
      {"/group//x/.", "/group/x/.status.json"},
      {"/a/b/../c/", "/a/c/.status.json"},
      {"", "/.status.json"},
      {"/g%2Fh/#frag", "/g/h/.status.json"},
  };
  TestHttpServer server([](const SeenRequest&) { return document(R"({"name":"g"})"); });
  for (auto& c : cases) {
    auto s = getGroupStatus(server.url(c.path));
    ASSERT_TRUE(s.ok()) << c.path << ": " << s.error().text();
    EXPECT_EQ(server.requests().back().target, c.target) << c.path;
  }
}

TEST_F(GroupStatus, Documents) {
  struct Case {
    const char* body;
    bool ok;
    const char* endpoint;  // when ok
  } cases[] = {
      {R"({"name":"x"})", true, ""},                                        // no endpoint, no authServer
      {R"({"name":"x","endpoint":null,"authServer":null})", true, ""},      // null leaves them empty
      {R"({"NAME":"x","Endpoint":"wss://e/ws"})", true, "wss://e/ws"},     // keys ignoring case
      {R"({"name":"x","clientCount":0})", true, ""},
      {R"({"endpoint":"wss://first/"} {"endpoint":"wss://second/"})", true, "wss://first/"},
      {R"({"endpoint":"wss://e/"} trailing garbage)", true, "wss://e/"},
      {R"({"name":"x","clientCount":2.5})", false, nullptr},
      {R"({"name":"x","clientCount":1e3})", false, nullptr},
      {R"({"name":"x","locked":"yes"})", false, nullptr},
      {R"({"name":5})", false, nullptr},
      {R"({"name":"x")", false, nullptr},
      {"", false, nullptr},
      {"not json", false, nullptr},
      {"[1,2]", false, nullptr},
  };
  for (auto& c : cases) {
    TestHttpServer server([&](const SeenRequest&) { return testing::reply("200 OK", c.body); });
    auto s = getGroupStatus(server.url("/g/"));
    EXPECT_EQ(s.ok(), c.ok) << c.body << (s.ok() ? "" : ": " + s.error().text());
    if (s.ok() && c.ok) {
      EXPECT_EQ(s.value().Endpoint, c.endpoint) << c.body;
      EXPECT_EQ(s.value().AuthServer, "") << c.body;
    }
    if (!s.ok()) {
      EXPECT_FALSE(s.error().text().empty());
    }
  }
}

TEST_F(GroupStatus, AnyCodeButOkIsTheStatusText) {
  struct Case {
    const char* statusLine;
    const char* error;
  } cases[] = {
      {"404 Not Found", "404 Not Found"},
      {"204 No Content", "204 No Content"},
      {"201 Created", "201 Created"},
      {"500", "500"},
      {"403 Go Away", "403 Go Away"},
      {"302 Found", "302 Found"},  // a redirect without Location is not followed
  };
  for (auto& c : cases) {
    TestHttpServer server([&](const SeenRequest&) { return testing::reply(c.statusLine, R"({"name":"x"})"); });
    auto s = getGroupStatus(server.url("/g/"));
    ASSERT_FALSE(s.ok()) << c.statusLine;
    EXPECT_EQ(s.error().text(), c.error);
  }
}

TEST_F(GroupStatus, RedirectsAreFollowed) {
  TestHttpServer server([](const SeenRequest& req) {
    if (req.target == "/old/.status.json") return testing::redirect(301, "/new/.status.json");
    return document(R"({"name":"moved"})");
  });
  auto s = getGroupStatus(server.url("/old/"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s.value().Name, "moved");
}

TEST_F(GroupStatus, RequestFailures) {
  auto parse = getGroupStatus("http://h/%zz");
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().text(), "parse \"http://h/%zz\": invalid URL escape \"%zz\"");

  uint16_t port;
  {
    TestHttpServer gone([](const SeenRequest&) { return testing::reply("200 OK"); });
    port = gone.port();
  }
  auto unreachable = getGroupStatus("http://127.0.0.1:" + std::to_string(port) + "/g/");
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().text().rfind(
                "Get \"http://127.0.0.1:" + std::to_string(port) + "/g/.status.json\": ", 0),
            0u)
      << unreachable.error().text();

  TestHttpServer truncated([](const SeenRequest&) {
    Reply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"name\":\"x\"}";
    return r;
  });
  auto cut = getGroupStatus(truncated.url("/g/"));
  EXPECT_FALSE(cut.ok());
}

TEST_F(GroupStatus, SelfSignedServer) {
  TestHttpServer server([](const SeenRequest&) { return document(R"({"name":"tls"})"); },
                        TestHttpServer::Mode::tls);
  auto strict = getGroupStatus(server.url("/g/"));
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().text().find("certificate"), std::string::npos) << strict.error().text();
  setHttpOptions({.insecure = true});
  auto relaxed = getGroupStatus(server.url("/g/"));
  ASSERT_TRUE(relaxed.ok()) << relaxed.error().text();
  EXPECT_EQ(relaxed.value().Name, "tls");
}

}  // namespace
}  // namespace gd
