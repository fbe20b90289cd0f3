#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace gd::log {
namespace {

std::atomic<bool> debugOn{false};
std::mutex mu;  // serialises whole lines and the hooks
std::function<void()> beforeHook, afterHook;

void writeAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string stamped(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

void setDebug(bool on) { debugOn = on; }
bool debug() { return debugOn; }

void setHooks(std::function<void()> before, std::function<void()> after) {
  std::lock_guard lock(mu);
  beforeHook = std::move(before);
  afterHook = std::move(after);
}

void line(std::string_view message) {
  std::string out = stamped(message);
  std::lock_guard lock(mu);
  if (beforeHook) beforeHook();
  writeAll(out);
  if (afterHook) afterHook();
}

void fatalLine(std::string_view message) {
  std::string out = stamped(message);
  {
    // Another thread may hold the lock for ever (it may be blocked); a fatal
    // line must still get out, so wait only briefly for it.
    std::unique_lock lock(mu, std::defer_lock);
    for (int i = 0; i < 100 && !lock.try_lock(); ++i) ::usleep(1000);
    if (lock.owns_lock() && beforeHook) beforeHook();
    writeAll(out);
  }
  ::_exit(1);
}

void underLock(const std::function<void()>& f) {
  std::lock_guard lock(mu);
  f();
}

void rawLocked(std::string_view text) { writeAll(text); }

void raw(std::string_view text) {
  std::lock_guard lock(mu);
  writeAll(text);
}

std::string text(const nlohmann::json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return "<nil>";
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace detail {

// Copies fmt up to and including the next verb into out, filling the verb
// with *arg; with arg == nullptr copies the rest of fmt.
void formatInto(std::string& out, std::string_view& fmt, const std::string* arg) {
  while (!fmt.empty()) {
    size_t pos = fmt.find('%');
    if (pos == std::string_view::npos || pos + 1 >= fmt.size()) {
      out.append(fmt);
      fmt = {};
      break;
    }
    out.append(fmt.substr(0, pos));
    char verb = fmt[pos + 1];
    fmt.remove_prefix(pos + 2);
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (arg) {
      out.append(*arg);
      return;
    }
    out.append("%!");
    out.push_back(verb);
    out.append("(MISSING)");
  }
  if (arg) {
    out.append("%!(EXTRA ");
    out.append(*arg);
    out.append(")");
  }
}

}  // namespace detail
}  // namespace gd::log
