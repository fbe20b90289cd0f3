// groupdrop's log lines as the tests read them: the local date and time
// ("2006/01/02 15:04:05 "), then the message.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace gd::test {

// The stamp at the start of a line, as a regular expression.
inline constexpr char kLogStamp[] = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

// The message of a log line; nullopt for a line without the stamp.
inline std::optional<std::string> logMessage(const std::string& line) {
  static const std::regex stamp(kLogStamp);
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return std::nullopt;
  return m.suffix().str();
}

// The messages of those of `lines` that are log lines.
inline std::vector<std::string> logMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (std::optional<std::string> m = logMessage(l)) out.push_back(std::move(*m));
  return out;
}

// The messages of `lines` that begin with `prefix`, without it ("Receive: ",
// "Send ").
inline std::vector<std::string> messagesWithPrefix(const std::vector<std::string>& lines,
                                                   const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& m : logMessages(lines))
    if (m.starts_with(prefix)) out.push_back(m.substr(prefix.size()));
  return out;
}

// A transfer's failure as its log line gives it: "TEXT (partial data kept in
// PATH)" split; `path` empty when the text has no such tail.
struct Failure {
  std::string text, path;
};
inline Failure splitPartial(const std::string& s) {
  static const std::regex tail(R"(^(.*) \(partial data kept in (.*)\)$)");
  std::smatch m;
  if (std::regex_match(s, m, tail)) return {m[1], m[2]};
  return {s, ""};
}

}  // namespace gd::test
