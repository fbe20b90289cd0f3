// The process-wide logger: whole lines on standard error, each one
// "YYYY/MM/DD HH:MM:SS message" in local time. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace gd::log {

// Protocol logging ("-> ", "<- ", "ReadJSON: ", "WriteJSON: " lines) is on
// only with -debug. Set once at start-up, read by every task.
void setDebug(bool on);
bool debug();

// Called (under the logger's lock) just before a line is written, so that a
// live progress display can clear itself first; and after, to redraw.
void setHooks(std::function<void()> before, std::function<void()> after);

// Runs f under the logger's lock, so that what f writes (with rawLocked)
// never mixes with a log line.
void underLock(const std::function<void()>& f);
void rawLocked(std::string_view text);

// Writes one timestamped line.
void line(std::string_view message);

// Writes one timestamped line and ends the process at once with status 1,
// running no destructors or exit handlers.
[[noreturn]] void fatalLine(std::string_view message);

// Writes raw text to standard error, bypassing the timestamp (usage text,
// option parser lines, progress display).
void raw(std::string_view text);

// The default textual form of a value, as "%v" prints it.
inline std::string text(std::string_view s) { return std::string(s); }
inline std::string text(const char* s) { return s ? std::string(s) : "<nil>"; }
inline std::string text(const std::string& s) { return s; }
inline std::string text(const Error& e) { return e ? e.text() : "<nil>"; }
std::string text(const nlohmann::json& j);
template <typename T>
  requires(std::is_arithmetic_v<T>)
std::string text(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    std::ostringstream out;
    out << v;
    return out.str();
  }
}
template <typename T>
std::string text(const std::optional<T>& v) {
  return v ? text(*v) : "<nil>";
}

namespace detail {
void formatInto(std::string& out, std::string_view& fmt, const std::string* arg);
}

// Fills "%v" and "%s" in order with the arguments' textual forms; "%%" is a
// percent sign. Missing arguments print as "%!v(MISSING)", extra ones are
// appended as "%!(EXTRA ...)".
template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  const std::string texts[] = {text(args)..., std::string()};
  for (size_t i = 0; i < sizeof...(Args); ++i) detail::formatInto(out, fmt, &texts[i]);
  detail::formatInto(out, fmt, nullptr);
  return out;
}

// A plain line: the values joined by single blanks.
template <typename... Args>
void print(const Args&... args) {
  std::string out;
  ((out += (out.empty() ? "" : " ") + text(args)), ...);
  line(out);
}

template <typename... Args>
void printf(std::string_view fmt, const Args&... args) {
  line(format(fmt, args...));
}

template <typename... Args>
[[noreturn]] void fatalf(std::string_view fmt, const Args&... args) {
  fatalLine(format(fmt, args...));
}

}  // namespace gd::log
