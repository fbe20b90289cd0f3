#include "base/proxy.h"

#include "base/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace gd {
namespace {

TEST(NoProxyMatches, Table) {
  struct Case {
    const char* list;
    const char* host;
    uint16_t port;
    bool bypass;
  } cases[] = {
      {"", "example.com", 80, false},
      {"*", "example.com", 80, true},
      {" * ", "10.1.2.3", 443, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "www.example.com", 80, true},
      {"example.com", "notexample.com", 80, false},
      {".example.com", "www.example.com", 80, true},
      {".example.com", "example.com", 80, true},
      {"*.example.com", "a.b.example.com", 80, true},
      {"*.example.com", "example.com", 80, true},
      {"*.example.com", "notexample.com", 80, false},
      {"EXAMPLE.com", "www.Example.COM", 80, true},
      {"example.com", "example.com.", 80, true},
      {"example.com.", "example.com", 80, true},
      {" other.org , Example.COM ", "example.com", 80, true},
      {"other.org,,", "example.com", 80, false},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"example.com:port", "example.com", 80, false},
      {"10.0.0.1", "10.0.0.1", 80, true},
      {"10.0.0.1", "10.0.0.2", 80, false},
      {"10.0.0.1", "::ffff:10.0.0.1", 80, true},
      {"10.0.0.1:81", "10.0.0.1", 80, false},
      {"10.0.0.1:80", "10.0.0.1", 80, true},
      {"0.1", "10.0.0.1", 80, false},  // not a name suffix of an address
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"2001:db8::/32", "10.1.2.3", 80, false},  // a block matches its own family only
      {"::1", "::1", 80, true},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 80, false},
      {"fd00::/8", "fd12::1", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.bypass) << '"' << c.list << "\" " << c.host << ":" << c.port;
}

TEST(Proxy, LoopbackIsNeverProxied) {
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  for (const char* host : {"128.0.0.1", "::2", "localhost.example", "example.com", ""})
    EXPECT_FALSE(isLoopbackHost(host)) << host;

  ProxyEnvironment env{"http://hp:1", "http://sp:2", ""};
  EXPECT_EQ(proxySetting(env, false, "127.0.0.1", 80), "");
  EXPECT_EQ(proxySetting(env, true, "localhost", 443), "");
}

TEST(Proxy, SettingBySchemeAndNoProxy) {
  ProxyEnvironment env{"http://hp:1", "http://sp:2", "direct.example"};
  EXPECT_EQ(proxySetting(env, false, "server.example", 80), "http://hp:1");
  EXPECT_EQ(proxySetting(env, true, "server.example", 443), "http://sp:2");
  EXPECT_EQ(proxySetting(env, true, "direct.example", 443), "");
  EXPECT_EQ(proxySetting(env, false, "www.direct.example", 80), "");
  env.httpsProxy.clear();  // no fallback to the other variable
  EXPECT_EQ(proxySetting(env, true, "server.example", 443), "");
}

TEST(Proxy, UpperCaseWinsOverLowerCase) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  for (const char* n : names) unsetenv(n);

  setenv("http_proxy", "http://lower:1", 1);
  setenv("https_proxy", "http://lowers:1", 1);
  setenv("no_proxy", "a.example", 1);
  ProxyEnvironment lower = ProxyEnvironment::fromEnvironment();
  EXPECT_EQ(lower.httpProxy, "http://lower:1");
  EXPECT_EQ(lower.httpsProxy, "http://lowers:1");
  EXPECT_EQ(lower.noProxy, "a.example");

  setenv("HTTP_PROXY", "http://upper:2", 1);
  setenv("HTTPS_PROXY", "http://uppers:2", 1);
  setenv("NO_PROXY", "b.example", 1);
  ProxyEnvironment upper = ProxyEnvironment::fromEnvironment();
  EXPECT_EQ(upper.httpProxy, "http://upper:2");
  EXPECT_EQ(upper.httpsProxy, "http://uppers:2");
  EXPECT_EQ(upper.noProxy, "b.example");

  // An empty upper-case value does not hide the lower-case one.
  setenv("HTTP_PROXY", "", 1);
  EXPECT_EQ(ProxyEnvironment::fromEnvironment().httpProxy, "http://lower:1");
  for (const char* n : names) unsetenv(n);
}

// The one reading of a proxy value, for the HTTP requests and the
// WebSocket alike: what does not parse is an error, never no proxy.
TEST(ProxyValue, Table) {
  struct Case {
    const char* value;
    const char* scheme;  // nullptr: refused
    const char* host;
    uint16_t port;
    const char* user;  // nullptr: no credentials
    const char* password;
  } cases[] = {
      {"proxy.example:3128", "http", "proxy.example", 3128, nullptr, nullptr},
      {" http://proxy.example ", "http", "proxy.example", 80, nullptr, nullptr},
      {"HTTPS://proxy.example/path", "https", "proxy.example", 443, nullptr, nullptr},
      {"socks5://proxy.example", "socks5", "proxy.example", 1080, nullptr, nullptr},
      {"http://u%3Ax:p%2F@[fd00::1]:8080", "http", "fd00::1", 8080, "u:x", "p/"},
      {"http://u@proxy.example:1", "http", "proxy.example", 1, "u", ""},
      {"gopher://proxy.example", nullptr, nullptr, 0, nullptr, nullptr},  // no port to take
      {"http://:8080", nullptr, nullptr, 0, nullptr, nullptr},
      {"http://proxy.example:port", nullptr, nullptr, 0, nullptr, nullptr},
      {"http://[fd00::1", nullptr, nullptr, 0, nullptr, nullptr},
      {"://proxy.example", nullptr, nullptr, 0, nullptr, nullptr},
      {"http://u%zz@proxy.example", nullptr, nullptr, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<ProxyConfig> p = parseProxyValue(c.value);
    if (!c.scheme) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().text(), "proxy: malformed proxy URL " + std::string(text::trim(c.value)));
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p.value().scheme, c.scheme);
    EXPECT_EQ(p.value().host, c.host);
    EXPECT_EQ(p.value().port, c.port);
    EXPECT_EQ(p.value().hasCredentials, c.user != nullptr);
    EXPECT_EQ(p.value().username, c.user ? c.user : "");
    EXPECT_EQ(p.value().password, c.password ? c.password : "");
  }
}

}  // namespace
}  // namespace gd
