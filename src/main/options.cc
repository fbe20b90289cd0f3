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

void malformed(ParseOutcome& out, std::string line) {
  out.kind = ParseOutcome::Malformed;
  out.line = std::move(line);
}

}  // namespace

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
        malformed(out, "invalid boolean value " + text::quote(std::string(value)) + " for -" +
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
      out += " (default " + text::quote(defaults.*(s.str)) + ")";
    if (s.type == Type::Bool && defaults.*(s.flag)) out += " (default true)";
    out += '\n';
  }
  return out;
}

}  // namespace gd
