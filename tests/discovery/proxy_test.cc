#include "discovery/proxy.h"

#include <gtest/gtest.h>

namespace gd {
namespace {

TEST(Proxy, ChoiceForEachUrl) {
  const std::string hp = "http://hp:3128";
  const std::string sp = "http://sp:3129";
  struct Case {
    const char* url;
    const char* noProxy;
    std::string want;
  } cases[] = {
      {"http://example.com/g/", "", hp},
      {"https://example.com/g/", "", sp},
      {"HTTPS://Example.com/g/", "", sp},
      {"ws://example.com/", "", ""},  // only http and https are proxied here
      {"http://localhost:8080/", "", ""},
      {"http://127.0.0.1/", "", ""},
      {"http://127.1.2.3/", "", ""},
      {"https://[::1]:443/", "", ""},
      {"http://LOCALHOST/", "", ""},
      {"http://example.com/", "*", ""},
      {"http://example.com/", "example.com", ""},
      {"http://sub.example.com/", "example.com", ""},
      {"http://notexample.com/", "example.com", hp},
      {"http://example.com/", ".example.com", ""},  // the domain itself too, as for the WebSocket
      {"http://sub.example.com/", ".example.com", ""},
      {"http://EXAMPLE.com/", " other.org , Example.COM ", ""},
      {"http://example.com:8080/", "example.com:8080", ""},
      {"http://example.com/", "example.com:8080", hp},
      {"http://example.com/", "example.com:80", ""},
      {"https://example.com/", "example.com:443", ""},
      {"http://10.1.2.3/", "10.0.0.0/8", ""},
      {"http://[2001:db8::5]:80/", "[2001:db8::5]:80", ""},
      {"http://[2001:db9::5]/", "2001:db8::/32", hp},
  };
  for (auto& c : cases) {
    auto u = Url::parse(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    ProxyEnvironment env{"hp:3128", "http://sp:3129", c.noProxy};
    EXPECT_EQ(proxyFor(u.value(), env).value(), c.want) << c.url << " NO_PROXY=" << c.noProxy;
  }
}

TEST(Proxy, ValuesWithAndWithoutScheme) {
  auto u = Url::parse("http://example.com/");
  ASSERT_TRUE(u.ok());
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"", ""},
      {"proxy:3128", "http://proxy:3128"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://user:pw@proxy:3128", "http://user:pw@proxy:3128"},
      {"socks5://proxy:1080", "socks5://proxy:1080"},
      {"https://proxy", "https://proxy"},
  };
  for (auto& c : cases) {
    ProxyEnvironment env{c.value, "", ""};
    Result<std::string> proxy = proxyFor(u.value(), env);
    ASSERT_TRUE(proxy.ok()) << c.value << ": " << proxy.error().text();
    EXPECT_EQ(proxy.value(), c.want) << c.value;
  }
  // A value that does not parse fails the request instead of going direct,
  // as the WebSocket's does.
  for (const char* bad : {"http://:8080", "http://proxy:port", "http://[fd00::1"}) {
    ProxyEnvironment env{bad, "", ""};
    Result<std::string> proxy = proxyFor(u.value(), env);
    ASSERT_FALSE(proxy.ok()) << bad;
    EXPECT_EQ(proxy.error().text(), std::string("proxy: malformed proxy URL ") + bad);
  }
}

}  // namespace
}  // namespace gd
