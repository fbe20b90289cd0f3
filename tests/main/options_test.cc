#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usage_listing.h"

namespace gd {
namespace {

TEST(UsageText, ListingByteForByte) {
  const std::string want = std::string("Usage: ./groupdrop") + test::kUsageListing;
  EXPECT_EQ(usageText("./groupdrop"), want);
}

TEST(UsageText, ProgramPathAsInvoked) {
  // The program path goes in unchanged: blanks are not quoted, and an empty path leaves two blanks
  // after the colon. Comparing only the head keeps this independent of the rest of the listing.
  for (std::string argv0 : {"/usr/local/bin/x y", "", "groupdrop"}) {
    std::string head = "Usage: " + argv0 + " group [file...]\n  -debug\n";
    EXPECT_EQ(usageText(argv0).substr(0, head.size()), head);
  }
}

TEST(Defaults, NoArguments) {
  // An empty argument list is Ok at this level, so code that needs a group has to check positional
  // itself.
  ParseOutcome r = parseOptions({});
  ASSERT_EQ(r.kind, ParseOutcome::Ok);
  const Options& o = r.options;
  EXPECT_EQ(o.username, "file-transfer");
  EXPECT_EQ(o.password, "");
  EXPECT_EQ(o.to, "");
  EXPECT_EQ(o.outputDir, ".");
  EXPECT_FALSE(o.persist);
  EXPECT_FALSE(o.insecure);
  EXPECT_FALSE(o.debug);
  EXPECT_TRUE(o.positional.empty());
}

// What a successful parse leaves; fields not named keep their defaults.
struct Parsed {
  // The defaults are spelled out here instead of being taken from Options, so changing one there
  // makes rows fail that do not set it.
  std::string username = "file-transfer", password, to, outputDir = ".";
  bool persist = false, insecure = false, debug = false;
  std::vector<std::string> positional;
};

struct OkCase {
  const char* what;
  std::vector<std::string> args;
  Parsed want;
};

// For rows in which every option ends at its default and only the positional arguments matter.
Parsed with(std::vector<std::string> positional) {
  Parsed p;
  p.positional = std::move(positional);
  return p;
}

TEST(ParseOptions, Accepted) {
  // Applies a row's changes to a fresh Parsed, so a row states only what differs. The lambdas
  // chain their assignments with the comma operator to stay a single statement.
  auto P = [](auto f) {
    Parsed p;
    f(p);
    return p;
  };
  // A string option takes the next argument unseen, so -to -debug u sets to to "-debug" and leaves
  // debug off. A boolean takes a value only after =, which is why the false after -persist becomes
  // the first positional argument. Options end at the first argument that is not one, including a
  // lone hyphen or an empty string, or at --, which is itself dropped once.
  const OkCase cases[] = {
      {"group only", {"http://h/group/g/"}, with({"http://h/group/g/"})},
      {"send list kept in order", {"-to", "bob", "u", "b", "a"},
       P([](Parsed& p) { p.to = "bob", p.positional = {"u", "b", "a"}; })},
      {"string option from =value", {"-to=bob", "u"},
       P([](Parsed& p) { p.to = "bob", p.positional = {"u"}; })},
      {"two hyphens with =value", {"--to=v", "u"}, P([](Parsed& p) { p.to = "v", p.positional = {"u"}; })},
      {"two hyphens, value next", {"--username", "al", "u"},
       P([](Parsed& p) { p.username = "al", p.positional = {"u"}; })},
      {"empty value after =", {"-username=", "u"},
       P([](Parsed& p) { p.username = "", p.positional = {"u"}; })},
      {"value keeps further =", {"-password=a=b", "u"},
       P([](Parsed& p) { p.password = "a=b", p.positional = {"u"}; })},
      {"next argument taken whatever it looks like", {"-to", "-debug", "u"},
       P([](Parsed& p) { p.to = "-debug", p.positional = {"u"}; })},
      {"next argument may be --", {"-o", "--", "u"}, P([](Parsed& p) { p.outputDir = "--", p.positional = {"u"}; })},
      {"bare boolean is true", {"-persist", "-insecure", "--debug", "u"},
       P([](Parsed& p) { p.persist = p.insecure = p.debug = true, p.positional = {"u"}; })},
      {"-persist=false leaves it off", {"-persist=false", "u"}, with({"u"})},
      {"-persist false: false is the group", {"-persist", "false"},
       P([](Parsed& p) { p.persist = true, p.positional = {"false"}; })},
      {"options after the group are positional", {"u", "-to", "bob", "f"}, with({"u", "-to", "bob", "f"})},
      {"- alone is positional", {"-", "-debug"}, with({"-", "-debug"})},
      {"-- is dropped and ends the options", {"-debug", "--", "-to", "x"},
       P([](Parsed& p) { p.debug = true, p.positional = {"-to", "x"}; })},
      {"only the first -- is dropped", {"--", "--", "u"}, with({"--", "u"})},
      {"-- as the last argument", {"--"}, with({})},
      {"repeated option keeps the last", {"-to", "a", "-to=b", "--to", "c", "u"},
       P([](Parsed& p) { p.to = "c", p.positional = {"u"}; })},
      {"repeated boolean keeps the last", {"-debug", "-debug=0", "u"}, with({"u"})},
      {"every option", {"-username", "u1", "-password", "pw", "-to", "t", "-o", "/tmp/d", "-persist=T",
                        "-insecure=1", "-debug=True", "g", "f"},
       P([](Parsed& p) {
         p.username = "u1", p.password = "pw", p.to = "t", p.outputDir = "/tmp/d";
         p.persist = p.insecure = p.debug = true;
         p.positional = {"g", "f"};
       })},
      {"empty argument is positional", {"", "-debug"}, with({"", "-debug"})},
  };
  for (const OkCase& c : cases) {
    SCOPED_TRACE(c.what);
    ParseOutcome r = parseOptions(c.args);
    // Options are compared only after an Ok outcome; otherwise the test stops here and shows the
    // parser's error line.
    ASSERT_EQ(r.kind, ParseOutcome::Ok) << r.line;
    const Options& o = r.options;
    EXPECT_EQ(o.username, c.want.username);
    EXPECT_EQ(o.password, c.want.password);
    EXPECT_EQ(o.to, c.want.to);
    EXPECT_EQ(o.outputDir, c.want.outputDir);
    EXPECT_EQ(o.persist, c.want.persist);
    EXPECT_EQ(o.insecure, c.want.insecure);
    EXPECT_EQ(o.debug, c.want.debug);
    EXPECT_EQ(o.positional, c.want.positional);
  }
}

TEST(ParseOptions, BooleanWords) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
    ParseOutcome r = parseOptions({"-insecure=false", std::string("-insecure=") + w, "u"});
    ASSERT_EQ(r.kind, ParseOutcome::Ok) << w;
    EXPECT_TRUE(r.options.insecure) << w;
  }
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The bare -insecure first turns the option on, so the word has to clear it. Without it the
    // default, already false, would satisfy the check even if the word were ignored.
    ParseOutcome r = parseOptions({"-insecure", std::string("-insecure=") + w, "u"});
    ASSERT_EQ(r.kind, ParseOutcome::Ok) << w;
    EXPECT_FALSE(r.options.insecure) << w;
  }
}

struct BadCase {
  std::vector<std::string> args;
  ParseOutcome::Kind kind;
  // Expected error line, without a trailing newline; empty for help.
  const char* line;
};

TEST(ParseOptions, HelpAndMalformed) {
  const auto Help = ParseOutcome::Help, Bad = ParseOutcome::Malformed;
  // Arguments are handled from left to right and the first decisive one settles the outcome: -h
  // before -nosuch gives help, while -x before -h is an error. Messages about a known or undefined
  // option name it with one hyphen and without its value, so --x=1 is reported as -x, but a syntax
  // error repeats the argument as given.
  const BadCase cases[] = {
      {{"-h"}, Help, ""},
      {{"-help"}, Help, ""},
      {{"--h"}, Help, ""},
      {{"--help", "u"}, Help, ""},
      {{"-h=1"}, Help, ""},
      {{"-debug", "-to", "x", "-h", "-nosuch"}, Help, ""},
      {{"-x"}, Bad, "flag provided but not defined: -x"},
      {{"--x=1"}, Bad, "flag provided but not defined: -x"},
      {{"-x", "-h"}, Bad, "flag provided but not defined: -x"},
      {{"-H"}, Bad, "flag provided but not defined: -H"},
      {{"-Debug"}, Bad, "flag provided but not defined: -Debug"},
      {{"---x"}, Bad, "bad flag syntax: ---x"},
      {{"-=x"}, Bad, "bad flag syntax: -=x"},
      {{"--=x"}, Bad, "bad flag syntax: --=x"},
      {{"-debug", "---"}, Bad, "bad flag syntax: ---"},
      {{"-to"}, Bad, "flag needs an argument: -to"},
      {{"-debug", "--o"}, Bad, "flag needs an argument: -o"},
      {{"-persist=maybe", "u"}, Bad, "invalid boolean value \"maybe\" for -persist: parse error"},
      {{"--debug=", "u"}, Bad, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=yes"}, Bad, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-insecure=a\"b\\c\td\x01\x7f\xff"}, Bad,
       "invalid boolean value \"a\\\"b\\\\c\\td\\x01\\x7f\\xff\" for -insecure: parse error"},
  };
  for (const BadCase& c : cases) {
    std::string shown;
    // Brackets keep the argument boundaries visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    ParseOutcome r = parseOptions(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.line, c.line);
  }
}

}  // namespace
}  // namespace gd
