#include "base/url.h"

#include <gtest/gtest.h>

namespace gd {
namespace {

TEST(Url, WritesBackWhatItRead) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://example.com/group/x/", "https://example.com/group/x/"},
      {"HTTPS://Example.COM/g/", "https://Example.COM/g/"},
      {"wss://h:8443/ws", "wss://h:8443/ws"},
      {"http://user:pa%20ss@h:8443/a/b?x=1&y=2#frag", "http://user:pa%20ss@h:8443/a/b?x=1&y=2#frag"},
      {"http://user@h/", "http://user@h/"},
      {"http://user:@h/", "http://user:@h/"},
      {"http://[::1]:8443/g/", "http://[::1]:8443/g/"},
      {"http://h/a%2Fb/c", "http://h/a%2Fb/c"},
      {"http://h/a%2fb", "http://h/a%2fb"},
      {"http://h/caf%C3%A9", "http://h/caf%C3%A9"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/!x", "http://h/!x"},
      {"http://h", "http://h"},
      {"http://h?q", "http://h?q"},
      {"http://h/g/?", "http://h/g/?"},
      {"http://h/#a%20b", "http://h/#a%20b"},
      {"http:/g/x", "http:/g/x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"/relative/path", "/relative/path"},
      {"//h/p", "//h/p"},
  };
  for (auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text();
    EXPECT_EQ(u.value().string(), c.out) << c.in;
  }
}

TEST(Url, Components) {
  auto u = Url::parse("HTTP://al%40ice:s%3Acret@[fe80::1]:8443/a%2Fb/c?token=t#f%20g");
  ASSERT_TRUE(u.ok()) << u.error().text();
  const Url& v = u.value();
  EXPECT_EQ(v.scheme, "http");
  ASSERT_TRUE(v.user.has_value());
  EXPECT_EQ(v.user->username, "al@ice");
  EXPECT_EQ(v.user->password, "s:cret");
  EXPECT_TRUE(v.user->hasPassword);
  EXPECT_EQ(v.host, "[fe80::1]:8443");
  EXPECT_EQ(v.hostname(), "fe80::1");
  EXPECT_EQ(v.port(), "8443");
  EXPECT_EQ(v.path, "/a/b/c");
  EXPECT_EQ(v.escapedPath(), "/a%2Fb/c");
  EXPECT_EQ(v.rawQuery, "token=t");
  EXPECT_EQ(v.fragment, "f g");
  EXPECT_EQ(v.redacted(), "http://al%40ice:***@[fe80::1]:8443/a%2Fb/c?token=t#f%20g");

  auto plain = Url::parse("http://h.example:80");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value().hostname(), "h.example");
  EXPECT_EQ(plain.value().port(), "80");
  EXPECT_EQ(plain.value().path, "");
  auto noPort = Url::parse("https://[::1]/");
  ASSERT_TRUE(noPort.ok());
  EXPECT_EQ(noPort.value().hostname(), "::1");
  EXPECT_EQ(noPort.value().port(), "");
}

TEST(Url, ParseErrors) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://us\"er@h/", "parse \"http://us\\\"er@h/\": net/url: invalid userinfo"},
      {"a:b/c:d", nullptr},  // a scheme "a" with an opaque part: fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
  };
  for (auto& c : cases) {
    auto u = Url::parse(c.in);
    if (c.error == nullptr) {
      EXPECT_TRUE(u.ok()) << c.in;
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().text(), c.error);
  }
}

TEST(Url, QueryValues) {
  struct Case {
    const char* query;
    const char* token;
  } cases[] = {
      {"token=abc&x=1", "abc"},
      {"x=1&token=a%20b+c", "a b c"},
      {"token=%zz&token=ok", "ok"},  // the undecodable pair is skipped
      {"token=first&token=second", "first"},
      {"token=", ""},
      {"token", ""},
      {"tok%65n=x", "x"},
      {"a=1;token=x", ""},  // a pair holding ";" is skipped whole
      {"x=1&&token=y&", "y"},
      {"", ""},
      {"Token=x", ""},
  };
  for (auto& c : cases) {
    Url u;
    u.rawQuery = c.query;
    EXPECT_EQ(u.queryValue("token"), c.token) << c.query;
  }
  auto pairs = parseQuery("a=1&b=%2B&a=2");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>("b", "+")));
  EXPECT_EQ(pairs[2].second, "2");
}

TEST(Url, ClearQueryKeepsEverythingElse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u:p@h:8443/g/x/?token=abc&y=1#frag", "https://u:p@h:8443/g/x/#frag"},
      {"HTTPS://h/g/?token=x", "https://h/g/"},
      {"https://h/g/?", "https://h/g/"},
      {"https://h/a%2Fb/?x", "https://h/a%2Fb/"},
  };
  for (auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    u.value().clearQuery();
    EXPECT_EQ(u.value().string(), c.out);
  }
}

TEST(Url, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"../abc", "../abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Url, JoinPath) {
  struct Case {
    const char* a;
    const char* b;
    const char* out;
  } cases[] = {
      {"/group/x/", ".status.json", "/group/x/.status.json"},
      {"/group/x", ".status.json", "/group/x/.status.json"},
      {"/group//x/.", ".status.json", "/group/x/.status.json"},
      {"/a/b/../c/", ".status.json", "/a/c/.status.json"},
      {"", ".status.json", ".status.json"},
      {"/", ".status.json", "/.status.json"},
      {"/..", ".status.json", "/.status.json"},
      {"", "", ""},
      {"a", "", "a"},
  };
  for (auto& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.out) << c.a << " + " << c.b;
}

TEST(Url, ResolveReference) {
  auto base = Url::parse("http://h:81/a/b?q=1#f");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* ref;
    const char* out;
  } cases[] = {
      {"/x", "http://h:81/x"},
      {"c", "http://h:81/a/c"},
      {"../c", "http://h:81/c"},
      {"../../../c", "http://h:81/c"},
      {"./", "http://h:81/a/"},
      {"c/..", "http://h:81/a/"},
      {"?y=2", "http://h:81/a/b?y=2"},
      {"", "http://h:81/a/b?q=1#f"},
      {"#g", "http://h:81/a/b?q=1#g"},
      {"//other/p", "http://other/p"},
      {"https://other:9/p/../q", "https://other:9/q"},
      {"/x%2Fy", "http://h:81/x%2Fy"},
  };
  for (auto& c : cases) {
    auto ref = Url::parse(c.ref);
    ASSERT_TRUE(ref.ok()) << c.ref;
    EXPECT_EQ(base.value().resolve(ref.value()).string(), c.out) << c.ref;
  }
}

TEST(Url, EscapesAPathAnewFromItsDecodedForm) {
  auto u = Url::parse("http://h/a%2Fb/%7Ex%20y");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u.value().string(), "http://h/a%2Fb/%7Ex%20y");
  u.value().setPath(u.value().path);
  EXPECT_EQ(u.value().string(), "http://h/a/b/~x%20y");
  u.value().setPath("/a b/?#%/c;d,e@f+g");
  EXPECT_EQ(u.value().string(), "http://h/a%20b/%3F%23%25/c;d,e@f+g");
}

}  // namespace
}  // namespace gd
