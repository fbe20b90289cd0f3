/*
 * Pins down the JSON layer from the bottom up: writing strings, numbers and whole values, then
 * parsing the first value of a text, then looking up members and reading typed fields. Many parser
 * rows are checked by writing the parsed value back, so a fault in the writer can also fail parser
 * tests. Two parse functions are covered: parseFirst turns numbers into doubles, while
 * parseFirstRaw keeps integers apart from floats. The record reader is fed from the raw one
 * because it depends on that difference.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace gd::json {
namespace {

using nlohmann::json;

// Serves both directions: for the writer, in is raw text and out the quoted JSON; for the parser,
// in is JSON and out the decoded text.
struct StringCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(WriteString, EscapesAsTheWireWants) {
  const StringCase cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multi-byte kept", "é€😀\ufffd", "\"é€😀\ufffd\""},
      {"lone high byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence, one mark per byte", "a\xe2\x82" "b", R"("a\ufffd\ufffdb")"},
      {"truncated at the end", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"stray continuation", "\x80", R"("\ufffd")"},
      {"separator bytes cut short", "\xe2\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeString(out, c.in);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(WriteNumber, IntegralPlainShortestOtherwise) {
  // The notation switches with magnitude: 1e20 and 1e-6 are spelled out, while 1e21 and 1e-7 take
  // an exponent, which has a plus sign when positive and no zero padding. Negative zero keeps its
  // sign.
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {16384, "16384"},     {5.0, "5"},         {-3, "-3"},
      {10.7, "10.7"},       {0.1, "0.1"},       {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},          {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},                  {1e-6, "0.000001"},
      {1e-7, "1e-7"},       {2.5e-7, "2.5e-7"}, {1e-10, "1e-10"},
      {5e-324, "5e-324"},   {0.0, "0"},         {-0.0, "-0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeNumber(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(WriteNumber, ReadsBackAsTheSameDouble) {
  // The fixed seed makes a failing value reproducible on the next run.
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t b = bits(rng);
    double d;
    // Copying random bits into the double, rather than drawing a value from a range, spreads the
    // samples over the exponents, from tiny to huge magnitudes.
    std::memcpy(&d, &b, sizeof d);
    // Infinities and NaN have no JSON spelling. They fill one of 2048 exponent patterns, so only
    // about ten of the 20000 samples are skipped.
    if (!std::isfinite(d)) continue;
    std::string out;
    writeNumber(out, d);
    // strtod judges the text independently of our parser, so a failure here points at the writer
    // and a failure only further down at parseFirst. The comparison is exact on purpose, with no
    // tolerance.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
    Result<json> back = parseFirst(out);
    ASSERT_TRUE(back.ok()) << out << ": " << back.error().text();
    EXPECT_EQ(back.value().get<double>(), d) << out;
  }
}

TEST(WriteValue, CompactWithKeysInByteOrder) {
  json transfer = json::object();
  transfer["type"] = "invite";
  transfer["id"] = "x";
  transfer["value"] = "name";
  EXPECT_EQ(write(transfer), R"({"id":"x","type":"invite","value":"name"})");

  // Sorting goes by the raw key, before escaping. The key < is byte 3c and precedes B at 42;
  // sorted by its escaped form, it would start with a backslash, 5c, and land after B.
  json keys = json::object();
  keys["\xc3\xa9"] = 1;  // é sorts after every ASCII key
  keys["a"] = 2;
  keys["B"] = 3;
  keys["<"] = 4;
  EXPECT_EQ(write(keys), "{\"\\u003c\":4,\"B\":3,\"a\":2,\"\xc3\xa9\":1}");

  // Integers must not pass through a double on the way out: UINT64_MAX would round up to
  // 18446744073709551616 and no longer match. The nested braces become objects where each element
  // is a pair starting with a string, and arrays otherwise.
  json mixed = {{"list", {1, 2.5, "s", true, false, nullptr, json::object(), json::array()}},
                {"min", INT64_MIN},
                {"max", UINT64_MAX},
                {"nested", {{"z", 1}, {"y", {{"b", 0}, {"a", 0}}}}}};
  EXPECT_EQ(write(mixed),
            R"({"list":[1,2.5,"s",true,false,null,{},[]],"max":18446744073709551615,)"
            R"("min":-9223372036854775808,"nested":{"y":{"a":0,"b":0},"z":1}})");
  EXPECT_EQ(write(json()), "null");
  EXPECT_EQ(write(json(16384.0)), "16384");
}

struct ParseCase {
  const char* name;
  std::string in;
  bool ok;
  // An empty text in a failing row means that the exact wording is left open and only some error
  // text is required.
  std::string out;  // the value written back, or the error text
};

TEST(ParseFirst, ReadsTheFirstValueOnly) {
  // The two end-of-input errors differ: EOF means no value had begun, as with blanks only, and
  // unexpected EOF means the text stopped inside one, as after {"a":tru. Once the first value is
  // complete the rest is ignored, so 123abc yields 123.
  const ParseCase cases[] = {
      {"object", R"({"a":1,"b":[true,null,"x"]})", true, R"({"a":1,"b":[true,null,"x"]})"},
      {"surrounding blanks", " \t\r\n{\"a\":1} \n", true, R"({"a":1})"},
      {"two objects", R"({"type":"a"}{"type":"b"})", true, R"({"type":"a"})"},
      {"object then garbage", "{\"a\":1} \x00\xff junk", true, R"({"a":1})"},
      {"object then a stray bracket", R"({"a":1}])", true, R"({"a":1})"},
      {"number then letters", "123abc", true, "123"},
      {"scalar string", R"("s")", true, R"("s")"},
      {"null", "null", true, "null"},
      {"duplicate key, the last wins", R"({"a":1,"a":2})", true, R"({"a":2})"},
      {"empty", "", false, "EOF"},
      {"blanks only", " \n\t", false, "EOF"},
      {"open object", "{", false, "unexpected EOF"},
      {"missing close", R"({"a":1)", false, "unexpected EOF"},
      {"cut literal", R"({"a":tru)", false, "unexpected EOF"},
      {"cut string", R"({"a":"x)", false, "unexpected EOF"},
      {"bad literal", R"({"a":x})", false, ""},
      {"missing colon", R"({"a" 1})", false, ""},
      {"trailing comma", "[1,]", false, ""},
      {"control byte in a string", "\"a\x01\"", false, ""},
      {"bad byte outside strings", "{\xff}", false, ""},
      {"number too large", "1e400", false, ""},
  };
  for (const auto& c : cases) {
    Result<json> r = parseFirst(c.in);
    // The message asks ok() first because a result holds either a value or an error, and the wrong
    // accessor must not be called while reporting.
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? write(r.value()) : r.error().text());
    if (c.ok) {
      EXPECT_EQ(write(r.value()), c.out) << c.name;
    } else if (!c.out.empty()) {
      EXPECT_EQ(r.error().text(), c.out) << c.name;
    } else {
      EXPECT_FALSE(r.error().text().empty()) << c.name;
    }
  }
}

TEST(ParseFirst, InvalidUnicodeInStringsReadsAsReplacement) {
  const StringCase cases[] = {
      {"bad byte", "\"a\xff" "b\"", "a\ufffdb"},
      {"cut sequence", "\"\xe2\x82\"", "\ufffd\ufffd"},
      {"lone high surrogate", R"("\ud800x")", "\ufffdx"},
      {"lone low surrogate", R"("\udc00")", "\ufffd"},
      {"high then not low", R"("\ud800\u0041")", "\ufffdA"},
      {"surrogate pair kept", R"("\ud83d\ude00")", "😀"},
      {"bad byte in a key", "{\"k\xff\":1}", ""},
  };
  for (const auto& c : cases) {
    Result<json> r = parseFirst(c.in);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    // The row with the bad key parses to an object, so its out is unused and the repaired key is
    // looked up instead.
    if (r.value().is_object()) {
      EXPECT_TRUE(r.value().contains("k\ufffd")) << c.name;
    } else {
      EXPECT_EQ(r.value().get<std::string>(), c.out) << c.name;
    }
  }
}

TEST(ParseFirst, NumbersComeBackAsDoubles) {
  Result<json> r = parseFirst(R"({"size":16384,"neg":-3,"big":18446744073709551615,"list":[1,{"n":2}]})");
  ASSERT_TRUE(r.ok());
  const json& v = r.value();
  // Covers the top level, an array element and an object inside an array, so the conversion has to
  // reach nested values too. For big only the type is checked, as 18446744073709551615 has no
  // exact double.
  for (const json* n : {&v["size"], &v["neg"], &v["big"], &v["list"][0], &v["list"][1]["n"]}) {
    EXPECT_TRUE(n->is_number_float()) << n->dump();
  }
  EXPECT_EQ(v["size"].get<double>(), 16384.0);
  EXPECT_EQ(write(v["size"]), "16384");

  // The raw variant goes by spelling: 3.0 and 1e3 are floats although whole, and the u member
  // exceeds INT64_MAX, so it has to be held as unsigned.
  Result<json> raw = parseFirstRaw(R"({"i":3,"f":3.0,"e":1e3,"u":18446744073709551615,"huge":1e30})");
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(raw.value()["i"].is_number_integer());
  EXPECT_TRUE(raw.value()["f"].is_number_float());
  EXPECT_TRUE(raw.value()["e"].is_number_float());
  EXPECT_TRUE(raw.value()["u"].is_number_unsigned());
  EXPECT_TRUE(raw.value()["huge"].is_number_float());
}

TEST(ParseFirst, NestingIsBounded) {
  // Builds depth opening brackets followed by as many closing ones, so nested(2) is [[]]. The
  // limit lies exactly between 1000, accepted, and 1001, refused.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseFirst(nested(1000)).ok());
  Result<json> deep = parseFirst(nested(1001));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "exceeded max depth");
  // Only the first value counts: deep garbage behind it is never looked at.
  EXPECT_TRUE(parseFirst("{}" + std::string(20000, '[')).ok());
  EXPECT_TRUE(parseFirst("1 " + std::string(20000, '[')).ok());
}

TEST(Member, ExactKeyThenAsciiCase) {
  // An exact match wins; only then are ASCII letters compared without case. The last key differs
  // from its lookup only in É against é, which must not match.
  const json v = {{"type", "exact"}, {"Kind", "upper"}, {"\xc3\x89t\xc3\xa9", 1}};
  const struct {
    const char* key;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"type", "exact"}, {"TYPE", "exact"}, {"kind", "upper"}, {"KIND", "upper"},
      {"kin", nullptr},  {"kinds", nullptr}, {"\xc3\xa9t\xc3\xa9", nullptr},  // no folding beyond ASCII
  };
  for (const auto& c : cases) {
    const json* m = member(v, c.key);
    if (!c.want) {
      EXPECT_EQ(m, nullptr) << c.key;
    } else {
      ASSERT_NE(m, nullptr) << c.key;
      EXPECT_EQ(*m, c.want) << c.key;
    }
  }
  const json both = {{"type", "exact"}, {"Type", "folded"}};
  EXPECT_EQ(*member(both, "type"), "exact");
  EXPECT_EQ(*member(both, "Type"), "folded");
  EXPECT_EQ(*member(both, "TYPE"), "folded");  // first in key order: "Type" < "type"
  EXPECT_EQ(member(json::array({1}), "type"), nullptr);
  EXPECT_EQ(member(json("s"), "type"), nullptr);
}

TEST(RecordReader, TypesAndRanges) {
  // Needs the raw parser: parseFirst would make i a double, and readInteger refuses floats even
  // when they are whole.
  Result<json> v = parseFirstRaw(
      R"({"s":"x","n":null,"b":true,"l":["a",null],"i":3,"f":3.0,"e":1e1,"neg":-1,"u":18446744073709551615,"bad":5})");
  ASSERT_TRUE(v.ok());
  // The second argument is put in front of the key in error texts, giving rec.f, and the third
  // names the record when the value as a whole has the wrong type.
  RecordReader r(v.value(), "rec.", "rec");
  // The starting text reveals whether a read touched its target: null leaves n as it was, whereas
  // a null inside a list still yields an empty element.
  std::string s = "keep", n = "keep";
  bool b = false;
  std::vector<std::string> l;
  std::optional<int64_t> i, f, e, neg, u;
  r.readString("s", s);
  r.readString("n", n);
  r.readBool("b", b);
  r.readStrings("l", l);
  r.readInteger("i", 0, 10, i);
  EXPECT_FALSE(r.error());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(i, 3);

  // A float is a type error even if whole, while an integer outside lo and hi is a value error.
  // The u member also counts as the latter, although it does not fit in int64_t at all.
  const struct {
    const char* key;
    int64_t lo, hi;
    const char* error;
  } failing[] = {
      {"f", 0, 10, "bad type for rec.f"},    {"e", 0, 100, "bad type for rec.e"},
      {"neg", 0, 10, "bad value for rec.neg"}, {"u", 0, INT64_MAX, "bad value for rec.u"},
      {"s", 0, 10, "bad type for rec.s"},
  };
  for (const auto& c : failing) {
    // Each row needs a fresh reader, since an earlier error would stick and hide the one expected
    // here.
    RecordReader one(v.value(), "rec.", "rec");
    std::optional<int64_t> out;
    one.readInteger(c.key, c.lo, c.hi, out);
    EXPECT_EQ(one.error().text(), c.error) << c.key;
    EXPECT_FALSE(out) << c.key;
  }

  // The first error is kept; reading goes on.
  RecordReader twice(v.value(), "", "rec");
  twice.readBool("bad", b);
  twice.readString("s", s);
  // This read fails as well, because s is not a list, but the error from the first call must
  // survive it.
  twice.readStrings("s", l);
  EXPECT_EQ(twice.error().text(), "bad type for bad");

  // A value that is not an object is reported without any member being read, except for null,
  // which passes as a record with nothing in it.
  EXPECT_EQ(RecordReader(json::array(), "", "rec").error().text(), "bad type for rec");
  EXPECT_FALSE(RecordReader(json(), "", "rec").error());
}

}  // namespace
}  // namespace gd::json
