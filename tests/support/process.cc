#include "process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "launch.h"

namespace gd::test {

std::string binDir() {
  if (const char* e = std::getenv("GROUPDROP_BIN_DIR"); e && *e) return e;
#ifdef GROUPDROP_BIN_DIR
  return GROUPDROP_BIN_DIR;
#else
  return ".";
#endif
}

std::string binPath(const std::string& name) { return binDir() + "/" + name; }

std::string describe(const ExitStatus& s) {
  return s.exited ? "exit " + std::to_string(s.code) : "signal " + std::to_string(s.signal);
}

namespace {

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A capture file: created here, written by the child, read by the test.
Result<std::pair<int, std::string>> makeCaptureFile(const std::string& suffix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/gd-test-XXXXXX" + suffix;
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return Error(errnoText("mkstemps", errno));
  return std::make_pair(fd, std::string(buf.data()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at line feeds; a last piece without one counts only when `all`.
std::vector<std::string> splitLines(const std::string& text, bool all) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (all && pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

ExitStatus fromWaitStatus(int ws) {
  if (WIFEXITED(ws)) return ExitStatus::ofCode(WEXITSTATUS(ws));
  return ExitStatus::ofSignal(WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
}

}  // namespace

Result<std::unique_ptr<Process>> Process::start(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options) {
  std::unique_ptr<Process> p(new Process());
  p->program_ = program;
  auto out = makeCaptureFile(".out");
  if (!out.ok()) return out.error();
  auto err = makeCaptureFile(".err");
  if (!err.ok()) {
    close(out.value().first);
    unlink(out.value().second.c_str());
    return err.error();
  }
  p->outPath_ = out.value().second;
  p->errPath_ = err.value().second;
  int outFd = out.value().first, errFd = err.value().first;

  ChildSpec spec;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());

  std::vector<std::string> envStore = environmentWith(options.env, options.unsetEnv);
  spec.env = &envStore;
  spec.stdinPath = options.stdinFile;
  spec.outFd = outFd;
  spec.errFd = errFd;
  spec.cwd = options.cwd;
  spec.defaultSignals = true;

  pid_t pid = spawnChild(spec);
  close(outFd);
  close(errFd);
  const int rc = pid < 0 ? -pid : 0;
  if (rc != 0) return Error(errnoText("posix_spawn " + program, rc));
  p->pid_ = pid;
  return p;
}

Process::~Process() {
  if (pid_ > 0 && !status_) kill();
  const char* keep = std::getenv("GD_KEEP_TEST_OUTPUT");
  if (!(keep && std::string(keep) == "1")) {
    if (!outPath_.empty()) unlink(outPath_.c_str());
    if (!errPath_.empty()) unlink(errPath_.c_str());
  }
}

bool Process::running() {
  if (status_) return false;
  int ws = 0;
  rusage ru{};
  pid_t r = wait4(pid_, &ws, WNOHANG, &ru);
  if (r == pid_) {
    status_ = fromWaitStatus(ws);
    peakRssKiB_ = ru.ru_maxrss;
    return false;
  }
  if (r < 0 && errno == ECHILD) {  // reaped elsewhere: treat as gone
    status_ = ExitStatus::ofSignal(0);
    return false;
  }
  return true;
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  auto step = 1ms;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
  return status_;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

ExitStatus Process::kill() {
  if (status_) return *status_;
  ::kill(pid_, SIGKILL);
  int ws = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &ws, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? fromWaitStatus(ws) : ExitStatus::ofSignal(SIGKILL);
  return *status_;
}

std::string Process::text(Stream s) const { return readFile(capturePath(s)); }

std::vector<std::string> Process::lines(Stream s) const { return splitLines(text(s), true); }

template <typename Match>
std::optional<Line> Process::waitFor(Stream s, Match match, std::chrono::milliseconds timeout,
                                     size_t fromLine) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Look at the exit first, so that the output read after it is complete.
    bool ended = !running();
    auto ls = splitLines(text(s), ended);
    for (size_t i = fromLine; i < ls.size(); ++i) {
      if (match(ls[i])) return Line{ls[i], i};
    }
    if (ended || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<Line> Process::waitForLine(Stream s, const std::string& substring,
                                         std::chrono::milliseconds timeout, size_t fromLine) {
  return waitFor(
      s, [&](const std::string& l) { return l.find(substring) != std::string::npos; }, timeout,
      fromLine);
}

std::optional<Line> Process::waitForLineMatching(Stream s, const std::regex& pattern,
                                                 std::chrono::milliseconds timeout,
                                                 size_t fromLine) {
  return waitFor(
      s, [&](const std::string& l) { return std::regex_search(l, pattern); }, timeout, fromLine);
}

// ---- TestServer ----

Result<std::unique_ptr<TestServer>> TestServer::start(const std::vector<std::string>& args,
                                                      std::chrono::milliseconds timeout) {
  auto p = Process::start(binPath("groupdrop-testserver"), args);
  if (!p.ok()) return p.error();
  std::unique_ptr<TestServer> s(new TestServer());
  s->process_ = p.take();
  auto first = s->process_->waitForLine(Stream::Out, "", timeout);
  std::smatch m;
  static const std::regex urlForm("^(https?)://127\\.0\\.0\\.1:([0-9]+)/$");
  if (!first || first->index != 0 || !std::regex_match(first->text, m, urlForm)) {
    std::string why = first ? "unexpected first line: " + first->text : "no URL line";
    auto st = s->process_->status();
    if (st) why += " (" + describe(*st) + ")";
    return Error("groupdrop-testserver: " + why + "; stderr: " + s->process_->err());
  }
  s->url_ = first->text;
  s->tls_ = m[1] == "https";
  s->port_ = std::stoi(m[2]);
  return s;
}

std::string TestServer::groupUrl(const std::string& name) const {
  return url_ + "group/" + name + "/";
}

std::string TestServer::wsUrl() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/ws";
}

namespace {

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

Result<TestServer::HttpReply> TestServer::http(const std::string& method, const std::string& target,
                                               const std::string& body,
                                               const std::string& contentType) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  CURL* c = curl_easy_init();
  if (!c) return Error("curl_easy_init failed");
  std::string url = url_ + (target.starts_with("/") ? target.substr(1) : target);
  HttpReply reply;
  curl_slist* headers = nullptr;
  if (!contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return Error(std::string("admin request: ") + curl_easy_strerror(rc));
  return reply;
}

namespace {

Error expectOk(const Result<TestServer::HttpReply>& r) {
  if (!r.ok()) return r.error();
  if (r.value().code != 200) {
    return Error("admin: " + std::to_string(r.value().code) + " " + r.value().body);
  }
  return Error();
}

}  // namespace

Result<nlohmann::json> TestServer::members() {
  auto r = http("GET", "/admin/members");
  if (auto e = expectOk(r)) return e;
  auto j = nlohmann::json::parse(r.value().body, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Error("admin: bad members list");
  return j;
}

Result<std::vector<nlohmann::json>> TestServer::log(size_t since) {
  auto r = http("GET", "/admin/log?since=" + std::to_string(since));
  if (auto e = expectOk(r)) return e;
  std::vector<nlohmann::json> out;
  for (auto& l : splitLines(r.value().body, true)) {
    if (l.empty()) continue;
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_discarded()) return Error("admin: bad log line: " + l);
    out.push_back(std::move(j));
  }
  return out;
}

Error TestServer::send(const std::string& id, const std::string& text, bool binary) {
  return expectOk(http("POST", "/admin/send?id=" + escape(id) + (binary ? "&binary=1" : ""), text,
                       "application/json"));
}

Error TestServer::sendRaw(const std::string& id, const std::string& bytes, size_t times) {
  return expectOk(http("POST", "/admin/sendraw?id=" + escape(id) + "&times=" + std::to_string(times), bytes,
                       "application/octet-stream"));
}

Error TestServer::sendTo(const std::string& username, const std::string& group,
                         const std::string& text) {
  return expectOk(http("POST", "/admin/send?username=" + escape(username) + "&group=" + escape(group),
                       text, "application/json"));
}

Error TestServer::kick(const std::string& id, int code, bool drop) {
  return expectOk(http("POST", "/admin/kick?id=" + escape(id) + "&code=" + std::to_string(code) +
                                   (drop ? "&drop=1" : "")));
}

std::optional<nlohmann::json> TestServer::waitForMember(const std::string& username,
                                                        const std::string& group,
                                                        std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> found;
  eventually(
      [&] {
        auto ms = members();
        if (!ms.ok()) return false;
        for (auto& m : ms.value()) {
          if (m.value("joined", false) && m.value("username", "") == username &&
              (group.empty() || m.value("group", "") == group)) {
            found = m;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

}  // namespace gd::test
