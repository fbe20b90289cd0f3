#include "main/options.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/text.h"

namespace gd {
namespace {

enum class Type { String, Bool };

// One registered option. The table is in registration order; the usage
// listing goes by name instead (kListing).
struct OptionDef {
  const char* name;
  Type type;
  const char* valueName;  // printed after the name in the listing; "" for none
  const char* help;       // help text with the value name's grave accents removed
  std::string Options::*str;
  bool Options::*flag;
};

const OptionDef kOptions[] = {
    {"username", Type::String, "username", "username to use for login", &Options::username, nullptr},
    {"password", Type::String, "password", "password to use for login", &Options::password, nullptr},
    {"to", Type::String, "username", "username to send files to", &Options::to, nullptr},
    {"o", Type::String, "directory", "directory to store files in", &Options::outputDir, nullptr},
    {"persist", Type::Bool, "", "receive multiple files", nullptr, &Options::persist},
    {"insecure", Type::Bool, "", "don't check server certificates", nullptr, &Options::insecure},
    {"debug", Type::Bool, "", "enable protocol logging", nullptr, &Options::debug},
};

const OptionDef* find(std::string_view name) {
  for (const OptionDef& s : kOptions)
    if (name == s.name) return &s;
  return nullptr;
}

// The twelve words a boolean option accepts after "=".
bool parseBool(std::string_view v, bool* out) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == w) return *out = true, true;
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == w) return *out = false, true;
  return false;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t decodeRune(std::string_view s, size_t i, uint32_t* r) { return text::utf8Sequence(s.substr(i), *r); }

// Whether %q shows the rune as it is: letters, marks, numbers, punctuation,
// symbols and the ASCII blank. The runes held back are the controls, the
// separators other than U+0020, the format characters, private use and the
// noncharacters; unassigned code points otherwise count as printable.
bool printable(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r < 0x7F) return true;
  struct Range { uint32_t lo, hi; };
  static const Range kHeld[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& g : kHeld)
    if (r >= g.lo && r <= g.hi) return false;
  return true;
}

void malformed(ParseOutcome& out, std::string line) {
  out.kind = ParseOutcome::Malformed;
  out.line = std::move(line);
}

}  // namespace

std::string quote(const std::string& s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, &r);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s, i, n);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  Options& o = out.options;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and non-options are positional
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name(arg);
    name.remove_prefix(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      malformed(out, "bad flag syntax: " + arg);
      return out;
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = find(name);
    if (!def) {
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::Help;
        return out;
      }
      malformed(out, "flag provided but not defined: -" + std::string(name));
      return out;
    }
    if (def->type == Type::Bool) {
      bool v = true;
      if (hasValue && !parseBool(value, &v)) {
        malformed(out, "invalid boolean value " + quote(std::string(value)) + " for -" +
                           std::string(name) + ": parse error");
        return out;
      }
      o.*(def->flag) = v;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        malformed(out, "flag needs an argument: -" + std::string(name));
        return out;
      }
      value = args[i++];
    }
    o.*(def->str) = std::string(value);
  }
  o.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string usageText(const std::string& argv0) {
  // The listing goes in ascending byte order of the names.
  static const char* const kListing[] = {"debug", "insecure", "o",       "password",
                                         "persist", "to",     "username"};
  static const Options defaults;
  std::string out = "Usage: " + argv0 + " group [file...]\n";
  for (const char* name : kListing) {
    const OptionDef& s = *find(name);
    out += "  -";
    out += s.name;
    if (*s.valueName) {
      out += ' ';
      out += s.valueName;
    }
    out += "\n    \t";
    out += s.help;
    // Defaults equal to the zero value of their type are not shown.
    if (s.type == Type::String && !(defaults.*(s.str)).empty())
      out += " (default " + quote(defaults.*(s.str)) + ")";
    if (s.type == Type::Bool && defaults.*(s.flag)) out += " (default true)";
    out += '\n';
  }
  return out;
}

}  // namespace gd
