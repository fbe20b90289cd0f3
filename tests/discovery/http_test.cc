#include "discovery/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>

#include "http_test_server.h"

namespace gd {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::SeenRequest;
using testing::TestHttpServer;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      save(name);
      unsetenv(name);
    }
    for (auto& [name, value] : vars) {
      save(name);
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void save(const char* name) {
    const char* v = getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every test starts from the defaults and no proxy settings.
class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    setHttpOptions({});
    setHttpLimits({});
  }
  void TearDown() override {
    setHttpOptions({});
    setHttpLimits({});
  }
  ScopedEnv env_{};
};

HttpLimits withTlsHandshake(std::chrono::milliseconds limit) {
  HttpLimits l;
  l.tlsHandshake = limit;
  return l;
}

// A reply of `raw`, then `more` written `times` times, `every` apart.
Reply streamed(std::string raw, std::string more = "", size_t times = 0,
               std::chrono::milliseconds every = 0ms, bool holdOpen = false) {
  Reply r;
  r.raw = std::move(raw);
  r.more = std::move(more);
  r.times = times;
  r.every = every;
  r.holdOpen = holdOpen;
  return r;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(HttpStatusText, StandardPhrases) {
  struct Case {
    long code;
    const char* text;
  } cases[] = {
      {200, "200 OK"},           {201, "201 Created"},   {204, "204 No Content"},
      {302, "302 Found"},        {404, "404 Not Found"}, {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"}, {599, "599 "},
  };
  for (auto& c : cases) EXPECT_EQ(standardStatusText(c.code), c.text) << c.code;
}

TEST_F(Http, StatusTextIsTheServersLineAfterTheVersion) {
  struct Case {
    const char* raw;
    long code;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 404\r\n", 404, "404"},
      {"HTTP/1.1 404 Nicht gefunden\r\n", 404, "404 Nicht gefunden"},
      {"HTTP/1.1 200 Fine Thanks\r\n", 200, "200 Fine Thanks"},
      {"HTTP/1.0 503 Try Later\r\n", 503, "503 Try Later"},
  };
  for (auto& c : cases) {
    TestHttpServer server([&](const SeenRequest&) {
      Reply r;
      r.raw = std::string(c.raw) + "Content-Length: 2\r\nConnection: close\r\n\r\nhi";
      return r;
    });
    auto r = httpDo(get(server.url("/x")));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().code, c.code);
    EXPECT_EQ(r.value().statusText, c.text);
    EXPECT_EQ(r.value().body, c.code == 200 ? "hi" : "");
  }
}

TEST_F(Http, AnInterimResponseIsNotTheAnswer) {
  TestHttpServer server([](const SeenRequest&) {
    Reply r = testing::reply("200 OK", "body");
    r.raw = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + r.raw;
    return r;
  });
  auto r = httpDo(get(server.url("/")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().statusText, "200 OK");
  EXPECT_EQ(r.value().body, "body");
}

TEST_F(Http, GetSendsNoHeaderOfItsOwnAndSpeaksHttp11) {
  TestHttpServer server([](const SeenRequest&) { return testing::reply("200 OK", "x"); });
  auto r = httpDo(get(server.url("/g/a%20b/.status.json#frag")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/g/a%20b/.status.json");  // no fragment
  EXPECT_EQ(seen[0].version, 11u);
  EXPECT_FALSE(seen[0].hasHeader("Upgrade"));
  EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
}

TEST_F(Http, UserInformationBecomesBasicAuthorization) {
  TestHttpServer server([](const SeenRequest&) { return testing::reply("200 OK"); });
  std::string url = server.url("/");
  url.insert(url.find("//") + 2, "al%40ice:pw@");
  ASSERT_TRUE(httpDo(get(url)).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Basic YWxAaWNlOnB3");  // al@ice:pw
}

TEST_F(Http, FollowsTenRedirectsButNotEleven) {
  TestHttpServer server([](const SeenRequest& req) {
    int n = std::stoi(req.target.substr(3));  // "/r/N"
    if (n == 0) return testing::reply("200 OK", "arrived");
    return testing::redirect(302, "/r/" + std::to_string(n - 1));
  });
  auto ten = httpDo(get(server.url("/r/10")));
  ASSERT_TRUE(ten.ok()) << ten.error().text();
  EXPECT_EQ(ten.value().body, "arrived");
  EXPECT_EQ(server.requests().size(), 11u);

  auto eleven = httpDo(get(server.url("/r/11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().text(), "Get \"" + server.url("/r/1") + "\": stopped after 10 redirects");
}

TEST_F(Http, RedirectsAndTheMethod) {
  struct Case {
    int code;
    const char* method;  // of the second request
    bool body;
  } cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true},
  };
  for (auto& c : cases) {
    TestHttpServer server([&](const SeenRequest& req) {
      if (req.target == "/first") return testing::redirect(c.code, "second");
      return testing::reply("200 OK", "tok");
    });
    HttpRequest post;
    post.url = server.url("/first");
    post.post = true;
    post.contentType = "application/json";
    post.body = "{\"a\":1}";
    auto r = httpDo(post);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().body, "tok");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << c.code;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[1].target, "/second");
    EXPECT_EQ(seen[1].method, c.method) << c.code;
    EXPECT_EQ(seen[1].body, c.body ? "{\"a\":1}" : "") << c.code;
    EXPECT_EQ(seen[1].header("Content-Type"), c.body ? "application/json" : "") << c.code;
  }
}

TEST_F(Http, RedirectsAcrossServers) {
  TestHttpServer target([](const SeenRequest&) { return testing::reply("200 OK", "there"); });
  TestHttpServer origin([&](const SeenRequest&) { return testing::redirect(301, target.url("/t?x=1")); });
  auto r = httpDo(get(origin.url("/o")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().body, "there");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].target, "/t?x=1");
}

TEST_F(Http, ARedirectWithoutLocationIsTheAnswer) {
  TestHttpServer server([](const SeenRequest&) { return testing::reply("302 Found", "moved"); });
  auto r = httpDo(get(server.url("/")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().code, 302);
  EXPECT_EQ(r.value().statusText, "302 Found");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Http, RedirectToAnotherSchemeFails) {
  TestHttpServer server([](const SeenRequest&) { return testing::redirect(302, "ftp://127.0.0.1/x"); });
  auto r = httpDo(get(server.url("/")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(Http, RequestFailuresNameTheUrl) {
  uint16_t port;
  {
    TestHttpServer gone([](const SeenRequest&) { return testing::reply("200 OK"); });
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/g/";
  auto r = httpDo(get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("Get \"" + url + "\": ", 0), 0u) << r.error().text();
  EXPECT_GT(r.error().text().size(), url.size() + 8);

  HttpRequest post = get(url);
  post.post = true;
  auto p = httpDo(post);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text().rfind("Post \"" + url + "\": ", 0), 0u) << p.error().text();

  auto bad = httpDo(get("http://h/%zz"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "parse \"http://h/%zz\": invalid URL escape \"%zz\"");
  auto noScheme = httpDo(get(".status.json"));
  ASSERT_FALSE(noScheme.ok());
  EXPECT_EQ(noScheme.error().text(), "Get \".status.json\": unsupported protocol scheme \"\"");
}

TEST_F(Http, ABodyCutShortIsABodyError) {
  TestHttpServer server([](const SeenRequest&) {
    Reply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this";
    return r;
  });
  auto r = httpDo(get(server.url("/")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().code, 200);
  EXPECT_TRUE(r.value().bodyError);
}

TEST_F(Http, AnUnwantedBodyIsNotWaitedFor) {
  // The server never finishes the body; a client that read it would hang.
  TestHttpServer server([](const SeenRequest&) {
    Reply r;
    r.raw = "HTTP/1.1 404 Not Found\r\nContent-Length: 1000000\r\n\r\npartial";
    r.holdOpen = true;
    return r;
  });
  auto r = httpDo(get(server.url("/")));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().statusText, "404 Not Found");
  EXPECT_EQ(r.value().body, "");
  EXPECT_FALSE(r.value().bodyError);
}

TEST_F(Http, UpperCaseHttpProxyIsUsed) {
  TestHttpServer proxy([](const SeenRequest&) { return testing::reply("200 OK", "via proxy"); });
  ScopedEnv env{{"HTTP_PROXY", proxy.url("").c_str()}, {"http_proxy", "http://127.0.0.1:1"}};
  auto r = httpDo(get("http://proxied.localhost/g/.status.json"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://proxied.localhost/g/.status.json");
}

TEST_F(Http, LowerCaseHttpProxyIsUsed) {
  TestHttpServer proxy([](const SeenRequest&) { return testing::reply("200 OK", "via proxy"); });
  ScopedEnv env{{"http_proxy", proxy.url("").c_str()}};
  auto r = httpDo(get("http://proxied.localhost/x"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().body, "via proxy");
}

TEST_F(Http, NoProxyAndLoopbackGoDirect) {
  TestHttpServer proxy([](const SeenRequest&) { return testing::reply("200 OK", "via proxy"); });
  TestHttpServer direct([](const SeenRequest&) { return testing::reply("200 OK", "direct"); });
  const std::string port = std::to_string(direct.port());
  {
    ScopedEnv env{{"HTTP_PROXY", proxy.url("").c_str()}, {"NO_PROXY", "other.example,proxied.localhost"}};
    auto r = httpDo(get("http://proxied.localhost:" + port + "/"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().body, "direct");
  }
  {
    ScopedEnv env{{"HTTP_PROXY", proxy.url("").c_str()}, {"ALL_PROXY", proxy.url("").c_str()}};
    auto r = httpDo(get(direct.url("/")));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().body, "direct");
  }
  EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST_F(Http, SelfSignedCertificateNeedsInsecure) {
  TestHttpServer server([](const SeenRequest&) { return testing::reply("200 OK", "secret"); },
                        TestHttpServer::Mode::tls);
  auto strict = httpDo(get(server.url("/")));
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().text().find("certificate"), std::string::npos) << strict.error().text();

  setHttpOptions({.insecure = true});
  auto relaxed = httpDo(get(server.url("/")));
  ASSERT_TRUE(relaxed.ok()) << relaxed.error().text();
  EXPECT_EQ(relaxed.value().body, "secret");
  // HTTP/2 is offered over TLS (this server takes HTTP/1.1).
  auto offered = server.alpnOffered();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "h2"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "http/1.1"), offered.end());
}

TEST_F(Http, AStalledTlsHandshakeTimesOut) {
  TestHttpServer silent(nullptr, TestHttpServer::Mode::silent);
  setHttpLimits(withTlsHandshake(300ms));
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto r = httpDo(get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Get \"" + url + "\": TLS handshake timeout");
}

TEST_F(Http, TheHandshakeLimitSparesPlainHttpAndSlowAnswers) {
  setHttpLimits(withTlsHandshake(300ms));
  setHttpOptions({.insecure = true});
  // Plain HTTP has no handshake: a server slow to answer is waited for.
  TestHttpServer slowPlain([](const SeenRequest&) {
    Reply r = testing::reply("200 OK", "late");
    r.delay = 1500ms;
    return r;
  });
  auto plain = httpDo(get(slowPlain.url("/")));
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain.value().body, "late");

  // After a quick handshake, a slow answer is no handshake timeout either.
  TestHttpServer slowTls(
      [](const SeenRequest&) {
        Reply r = testing::reply("200 OK", "late");
        r.delay = 1500ms;
        return r;
      },
      TestHttpServer::Mode::tls);
  auto tls = httpDo(get(slowTls.url("/")));
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  EXPECT_EQ(tls.value().body, "late");
}

// The body is read up to the cap and not a byte further: past it the request
// fails with a line that names the URL and the limit, whether the server
// announced the size or just kept sending.
TEST_F(Http, ABodyPastTheCapIsRefused) {
  const size_t cap = HttpLimits{}.maxBody;
  const std::string chunk(64 << 10, 'x');
  struct Case {
    std::string name;
    Reply reply;
    bool refused;
  } cases[] = {
      {"announced larger",
       streamed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\nx", "", 0, 0ms, true),
       true},
      {"announced 2^62",
       streamed("HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\n", "", 0, 0ms, true), true},
      // 1 GiB, unannounced, to the end of the connection.
      {"endless", streamed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", chunk, 16384), true},
      {"one byte past the cap", testing::reply("200 OK", std::string(cap + 1, 'y')), true},
      {"exactly the cap", testing::reply("200 OK", std::string(cap, 'z')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const SeenRequest&) { return c.reply; });
    const std::string url = server.url("/g/.status.json");
    auto r = httpDo(get(url));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().code, 200);
    if (c.refused) {
      EXPECT_EQ(r.value().bodyError.text(),
                "Get \"" + url + "\": response body larger than the limit of " + std::to_string(cap) + " bytes");
      EXPECT_EQ(r.value().body, "");
    } else {
      EXPECT_FALSE(r.value().bodyError) << r.value().bodyError.text();
      EXPECT_EQ(r.value().body.size(), cap);
    }
  }
}

// A server that accepts and never answers, or trickles, is given up on at
// the low-speed limit; one just fast enough for that, at the limit on the
// request as a whole, which also covers every hop of a redirect chain.
TEST_F(Http, SlowServersMeetTheRequestLimits) {
  HttpLimits quick;
  quick.request = 1500ms;
  quick.lowSpeedTime = 1s;
  quick.lowSpeedBytes = 100;
  setHttpLimits(quick);
  struct Case {
    std::string name;
    Reply reply;
    std::string reason;  // the start of the text after `Get "URL": `
    bool bodyError;      // the header came: the failure is the body's
  } cases[] = {
      {"never answers", streamed("", "", 0, 0ms, true), "Operation too slow", false},
      {"a byte every 100 ms", streamed("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x", 1000, 100ms),
       "Operation too slow", true},
      // Twenty times the low-speed limit, so that a loaded machine does not
      // make it look slow.
      {"2000 bytes a second, 10 s in all",
       streamed("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", std::string(200, 'x'), 100, 100ms),
       "Operation timed out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const SeenRequest&) { return c.reply; });
    const std::string url = server.url("/");
    auto r = httpDo(get(url));
    Error err = !r.ok() ? r.error() : r.value().bodyError;
    EXPECT_EQ(r.ok(), c.bodyError) << err.text();
    EXPECT_EQ(err.text().rfind("Get \"" + url + "\": " + c.reason, 0), 0u) << err.text();
  }

  // Each hop answers at once but late: ten of them pass the whole limit.
  TestHttpServer hops([](const SeenRequest& req) {
    Reply r = testing::redirect(302, req.target + "x");
    r.delay = 400ms;
    return r;
  });
  const std::string url = hops.url("/");
  auto r = httpDo(get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  EXPECT_LE(hops.requests().size(), 4u);
}

}  // namespace
}  // namespace gd
