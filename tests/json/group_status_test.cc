/*
 * Checks the JSON form of a group status in both directions, from body to record and from record
 * to text. Table rows pair an input with its expected result, and one fully populated record
 * serves both directions, so reader and writer are held to the same member names. The writer's
 * output is also decoded again, which ties what it leaves out to the defaults the reader fills in.
 */
#include "json/group_status.h"

#include <gtest/gtest.h>

#include <string>

namespace gd {
namespace {

groupStatus full() {
  groupStatus s;
  s.Name = "group/x";
  s.Redirect = "https://elsewhere/";
  s.Location = "https://host/group/x/";
  s.Endpoint = "wss://host/ws";
  s.DisplayName = "The <X> group";
  s.Description = "d";
  s.AuthServer = "https://auth/";
  s.AuthPortal = "https://portal/";
  s.Locked = true;
  s.ClientCount = 3;
  return s;
}

TEST(DecodeGroupStatus, ReadingRules) {
  groupStatus onlyName;
  onlyName.Name = "x";
  groupStatus withCount = onlyName;
  withCount.ClientCount = 3;
  // A count of 0 and an absent count are different states, so each has its own expected record.
  groupStatus zeroCount = onlyName;
  zeroCount.ClientCount = 0;

  // Unknown or null members leave the defaults alone, while a wrong type fails the whole decode.
  // The count goes by how the number is spelled: 3.0 and 3e0 fail although both equal 3, and
  // 9223372036854775808 fails because it is one above INT64_MAX. Failing rows leave want empty
  // since it is not compared.
  const struct {
    const char* name;
    std::string body;
    bool ok;
    groupStatus want;
  } cases[] = {
      {"every member",
       R"({"name":"group/x","redirect":"https://elsewhere/","location":"https://host/group/x/",)"
       R"("endpoint":"wss://host/ws","displayName":"The <X> group","description":"d",)"
       R"("authServer":"https://auth/","authPortal":"https://portal/","locked":true,"clientCount":3})",
       true, full()},
      {"unknown keys", R"({"name":"x","bogus":{"deep":[1,2]},"other":5})", true, onlyName},
      {"no endpoint nor authServer", R"({"name":"x"})", true, onlyName},
      {"key case", R"({"NAME":"x","ClientCount":3})", true, withCount},
      {"null members", R"({"name":"x","endpoint":null,"locked":null,"clientCount":null})", true, onlyName},
      {"clientCount 0 is set", R"({"name":"x","clientCount":0})", true, zeroCount},
      {"two objects", R"({"name":"x"}{"name":"y"})", true, onlyName},
      {"null document", "null", true, groupStatus{}},
      {"clientCount 2.5", R"({"name":"x","clientCount":2.5})", false, {}},
      {"clientCount 3.0", R"({"name":"x","clientCount":3.0})", false, {}},
      {"clientCount 3e0", R"({"name":"x","clientCount":3e0})", false, {}},
      {"clientCount as string", R"({"name":"x","clientCount":"3"})", false, {}},
      {"clientCount too big", R"({"clientCount":9223372036854775808})", false, {}},
      {"locked as string", R"({"name":"x","locked":"yes"})", false, {}},
      {"name as number", R"({"name":5})", false, {}},
      {"endpoint as object", R"({"endpoint":{}})", false, {}},
      {"array document", R"([{"name":"x"}])", false, {}},
      {"string document", R"("x")", false, {}},
      {"empty body", "", false, {}},
      {"malformed", R"({"name":)", false, {}},
  };
  for (const auto& c : cases) {
    Result<groupStatus> r = decodeGroupStatus(c.body);
    // Has to be an ASSERT, because value() may be read only once the result is known to be ok.
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().text());
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want) << c.name;
    }
  }
}

TEST(DecodeGroupStatus, ErrorTexts) {
  EXPECT_EQ(decodeGroupStatus("").error().text(), "EOF");
  EXPECT_EQ(decodeGroupStatus(R"({"locked":"yes"})").error().text(), "bad type for locked");
  EXPECT_EQ(decodeGroupStatus(R"({"clientCount":2.5})").error().text(), "bad type for clientCount");
  EXPECT_EQ(decodeGroupStatus("[]").error().text(), "bad type for group status");
}

TEST(WriteGroupStatus, OrderAndOmission) {
  const struct {
    const char* name;
    groupStatus in;
    const char* out;
  } cases[] = {
      {"empty record keeps name", groupStatus{}, R"({"name":""})"},
      {"every member", full(),
       R"({"name":"group/x","redirect":"https://elsewhere/","location":"https://host/group/x/",)"
       R"("endpoint":"wss://host/ws","displayName":"The \u003cX\u003e group","description":"d",)"
       R"("authServer":"https://auth/","authPortal":"https://portal/","locked":true,"clientCount":3})"},
      {"clientCount 0 written", [] { groupStatus s; s.ClientCount = 0; return s; }(),
       R"({"name":"","clientCount":0})"},
      {"only endpoint", [] { groupStatus s; s.Endpoint = "ws://h/"; return s; }(),
       R"({"name":"","endpoint":"ws://h/"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeGroupStatus(out, c.in);
    EXPECT_EQ(out, c.out) << c.name;
    // Decoding the text again shows that omission loses nothing: a member left out must come back
    // as its default, and a count of 0 must not come back as unset.
    Result<groupStatus> back = decodeGroupStatus(out);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(back.value(), c.in) << c.name;
  }
}

}  // namespace
}  // namespace gd
