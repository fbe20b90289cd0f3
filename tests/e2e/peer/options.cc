#include "options.h"

#include <charconv>

namespace gd::testpeer {

const char* const kUsage =
    "usage: groupdrop-testpeer --ws URL --group NAME [--username NAME] [--timeout S] [--linger S]\n"
    "  --role up --to USER --file PATH [--name-json JSON] [--size-json JSON]\n"
    "            [--send-bytes N] [--after-send ACTION] [--on-usr1 ACTION] [--cancel-value JSON]\n"
    "            [--answer-sdp TEXT]\n"
    "            ACTION: wait|close|cancel|leave\n"
    "  --role down [--answer accept|reject|abort] [--reject-value JSON] [--out PATH]\n"
    "              [--done TEXT] [--done-binary] [--close-after N]\n"
    "JSON values are JSON texts (a string in quotes); a value not given is left out.\n";

namespace {

bool number(const std::string& s, uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool jsonValue(const std::string& s, std::optional<nlohmann::json>& out) {
  nlohmann::json v = nlohmann::json::parse(s, nullptr, false);
  if (v.is_discarded()) return false;
  out = std::move(v);
  return true;
}

bool action(const std::string& s, AfterSend& out) {
  if (s == "wait") {
    out = AfterSend::Wait;
  } else if (s == "close") {
    out = AfterSend::Close;
  } else if (s == "cancel") {
    out = AfterSend::Cancel;
  } else if (s == "leave") {
    out = AfterSend::Leave;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--done-binary") {
      o.doneBinary = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      error = "missing value for " + flag;
      return std::nullopt;
    }
    const std::string& v = args[++i];
    uint64_t n = 0;
    bool ok = true;
    if (flag == "--ws") {
      o.wsUrl = v;
    } else if (flag == "--group") {
      o.group = v;
    } else if (flag == "--username") {
      o.username = v;
    } else if (flag == "--timeout") {
      ok = number(v, n) && n > 0;
      o.timeoutSeconds = static_cast<int>(n);
    } else if (flag == "--linger") {
      ok = number(v, n);
      o.lingerSeconds = static_cast<int>(n);
    } else if (flag == "--role") {
      ok = v == "up" || v == "down";
      o.role = v == "up" ? Role::Up : Role::Down;
    } else if (flag == "--to") {
      o.to = v;
    } else if (flag == "--file") {
      o.file = v;
    } else if (flag == "--name-json") {
      ok = jsonValue(v, o.name);
    } else if (flag == "--size-json") {
      ok = jsonValue(v, o.size);
    } else if (flag == "--send-bytes") {
      ok = number(v, n);
      o.sendBytes = n;
    } else if (flag == "--after-send") {
      ok = action(v, o.afterSend);
    } else if (flag == "--on-usr1") {
      ok = action(v, o.onCue);
    } else if (flag == "--cancel-value") {
      ok = jsonValue(v, o.cancelValue);
    } else if (flag == "--answer-sdp") {
      o.answerSdp = v;
    } else if (flag == "--answer") {
      if (v == "accept") {
        o.answer = Answer::Accept;
      } else if (v == "reject") {
        o.answer = Answer::Reject;
      } else if (v == "abort") {
        o.answer = Answer::Abort;
      } else {
        ok = false;
      }
    } else if (flag == "--reject-value") {
      ok = jsonValue(v, o.rejectValue);
    } else if (flag == "--out") {
      o.out = v;
    } else if (flag == "--done") {
      o.done = v;
    } else if (flag == "--close-after") {
      ok = number(v, n);
      o.closeAfter = n;
    } else {
      error = "unknown option " + flag;
      return std::nullopt;
    }
    if (!ok) {
      error = "bad value for " + flag + ": " + v;
      return std::nullopt;
    }
  }
  if (o.wsUrl.empty() || o.group.empty()) {
    error = "--ws and --group are required";
    return std::nullopt;
  }
  if (o.role == Role::Up && (o.to.empty() || o.file.empty())) {
    error = "--role up needs --to and --file";
    return std::nullopt;
  }
  return o;
}

}  // namespace gd::testpeer
