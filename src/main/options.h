// The command line: seven options, then the group URL and the files to send.
//
// The parser is our own so that what users see (the syntax accepted, the
// usage listing, the error lines) is fixed byte for byte:
//  - options come first; parsing stops at the first argument that does not
//    begin with "-" or is "-" alone, or after "--", which is dropped;
//  - one or two leading hyphens; a string option takes "=value" or the next
//    argument; a boolean is true by its bare name and takes a value only
//    after "=" (1 t T TRUE true True / 0 f F FALSE false False);
//  - a repeated option keeps its last value; -h and -help ask for the usage.
#pragma once

#include <string>
#include <vector>

namespace gd {

struct Options {
  std::string username = "file-transfer", password, to;
  std::string outputDir = ".";  // -o
  bool persist = false, insecure = false, debug = false;
  // The group URL, then the files to send, in the order given.
  std::vector<std::string> positional;
};

struct ParseOutcome {
  enum Kind { Ok, Help, Malformed } kind = Ok;
  // Meaningful with Ok; with Help or Malformed it holds what was parsed
  // before the parser stopped.
  Options options;
  // With Malformed: the parser's error line, without its line feed.
  std::string line;
};

// Parses the arguments after the program's path. The first problem in
// argument order decides the outcome ("-x -h" is Malformed, "-h -x" Help).
ParseOutcome parseOptions(const std::vector<std::string>& args);

// "Usage: <argv0> group [file...]\n" followed by the option listing.
std::string usageText(const std::string& argv0);

}  // namespace gd
