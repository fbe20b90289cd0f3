#include "discovery/http.h"

#include <curl/curl.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "discovery/proxy.h"
#include "base/url.h"

namespace gd {

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  HttpOptions options;
  HttpLimits limits;
};

std::mutex settingsMutex;
Settings settings;

Settings currentSettings() {
  std::lock_guard<std::mutex> lock(settingsMutex);
  return settings;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

std::string_view stripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One request-response exchange (one hop of a redirect chain). The header
// callback sees every response of the exchange: interim 1xx ones, then the
// final one; each status line starts its fields afresh.
struct Exchange {
  CURL* easy = nullptr;
  long bodyFor = 200;
  HttpLimits limits;
  Clock::time_point start = Clock::now();

  std::string statusLine;
  long code = 0;
  std::string location;  // the first Location header of the response
  bool headerDone = false;  // the final response's header is complete
  bool stoppedAtHeader = false;  // we ended the transfer there on purpose
  bool tooLarge = false;  // the body would pass limits.maxBody: we ended the transfer
  std::optional<curl_off_t> contentLength;  // of the final response, when it says
  std::string body;

  // When the TLS handshake began (the TLS library is set up only once the
  // TCP connection, or the proxy tunnel, is open).
  std::optional<Clock::time_point> tlsStart;
  std::string timeoutText;  // why the progress callback ended the transfer
};

long parseCode(std::string_view statusLine) {
  size_t blank = statusLine.find(' ');
  if (blank == std::string_view::npos) return 0;
  std::string_view rest = statusLine.substr(blank + 1);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  long code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (i >= rest.size() || rest[i] < '0' || rest[i] > '9') return 0;
    code = code * 10 + (rest[i] - '0');
  }
  return code;
}

// The status text as users see it: HTTP/1.x gives the server's own line
// after the version; HTTP/2 and later carry no reason phrase, so the
// standard one stands in.
std::string statusTextOf(std::string_view statusLine, long code) {
  if (statusLine.substr(0, 7) != "HTTP/1.") return standardStatusText(code);
  size_t blank = statusLine.find(' ');
  std::string_view rest = blank == std::string_view::npos ? "" : statusLine.substr(blank + 1);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  return std::string(rest);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line = stripLineEnd(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    x.statusLine = std::string(line);
    x.code = parseCode(line);
    x.location.clear();
    x.contentLength.reset();
    return n;
  }
  if (line.empty()) {
    if (x.code < 200) return n;  // an interim response; the final one follows
    x.headerDone = true;
    if (x.code != x.bodyFor) {
      // Nobody reads this body: end here rather than wait for it.
      x.stoppedAtHeader = true;
      return 0;
    }
    if (x.contentLength && *x.contentLength > static_cast<curl_off_t>(x.limits.maxBody)) {
      x.tooLarge = true;  // announced too large: not a byte of it is read
      return 0;
    }
    return n;
  }
  if (startsWithNoCase(line, "content-length:")) {
    curl_off_t length = 0;
    bool digits = false;
    for (char c : line.substr(15)) {
      if (c == ' ' || c == '\t') continue;
      if (c < '0' || c > '9' || length > (std::numeric_limits<curl_off_t>::max() - 9) / 10) return n;  // not ours to judge
      length = length * 10 + (c - '0');
      digits = true;
    }
    if (digits) x.contentLength = length;
    return n;
  }
  if (x.location.empty() && startsWithNoCase(line, "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    x.location = std::string(v);
  }
  return n;
}

// Past the cap the transfer ends at once (a short count is a write error to
// libcurl), so the body never holds more than the cap.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (n > x.limits.maxBody - x.body.size()) {
    x.tooLarge = true;
    return 0;
  }
  x.body.append(data, n);
  return n;
}

CURLcode onSslContext(CURL*, void*, void* user) {
  static_cast<Exchange*>(user)->tlsStart = Clock::now();
  return CURLE_OK;
}

// Gives the TCP connection and the TLS handshake each its own limit (see
// http.h for why libcurl's connect timeout is not enough).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.headerDone || !x.statusLine.empty()) return 0;
  curl_off_t connected = 0, tlsDone = 0, pretransfer = 0;
  curl_easy_getinfo(x.easy, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(x.easy, CURLINFO_APPCONNECT_TIME_T, &tlsDone);
  curl_easy_getinfo(x.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer > 0) return 0;
  const auto now = Clock::now();
  if (x.tlsStart) {
    if (tlsDone == 0 && now - *x.tlsStart > x.limits.tlsHandshake) {
      x.timeoutText = "TLS handshake timeout";
      return 1;
    }
  } else if (connected == 0 && now - x.start > x.limits.connect) {
    x.timeoutText = "Connection timed out after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - x.start).count()) +
                    " milliseconds";
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string opName(bool post) { return post ? "Post" : "Get"; }

Error hopError(bool post, const Url& url, const std::string& reason) {
  return Error(opName(post) + " \"" + url.redacted() + "\": " + reason);
}

// Sets up the reused handle for one hop: the URL as sent, the proxy
// ("" for none), the limits (`left` is what remains of the whole request's),
// certificate checks, the callbacks into `x`, the method and its body. The
// returned header list must live until the transfer has ended.
std::unique_ptr<curl_slist, ListDeleter> setUpHop(CURL* e, const Settings& s, const HttpRequest& request, bool post,
                                                  const std::string& wireUrl, const std::string& proxy,
                                                  std::chrono::milliseconds left, Exchange& x, char* errorText) {
  const HttpLimits& limits = s.limits;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (post) {
    curl_slist* list = curl_slist_append(nullptr, ("Content-Type: " + request.contentType).c_str());
    // libcurl would otherwise wait for "100 Continue" before a large body.
    if (list) list = curl_slist_append(list, "Expect:");
    headers.reset(list);
  }

  curl_easy_reset(e);
  errorText[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_URL, wireUrl.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" means direct, whatever the environment says
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Backstop only: onProgress enforces each phase's own limit first.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((limits.connect + limits.tlsHandshake).count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  const long verify = s.options.insecure ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, s.options.insecure ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, s.options.insecure ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  // Without an OpenSSL build of libcurl this is refused, and the TLS
  // handshake is bounded by the connect backstop alone.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &x);
  if (post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  return headers;
}

// The answer of the last hop, which is no redirect: its status, and its
// body or why that could not be read (`rc`, `errorText`) or was dropped.
HttpResponse finalResponse(Exchange& x, CURLcode rc, const char* errorText, bool firstPost, const Url& url,
                           const HttpLimits& limits) {
  HttpResponse response;
  response.code = x.code;
  response.statusText = statusTextOf(x.statusLine, x.code);
  if (x.tooLarge) {
    // What was read is no use to anyone: released at once.
    response.bodyError = hopError(firstPost, url,
                                  "response body larger than the limit of " + std::to_string(limits.maxBody) +
                                      " bytes");
  } else if (!x.stoppedAtHeader) {
    response.body = std::move(x.body);
    if (rc != CURLE_OK) {
      response.bodyError =
          hopError(firstPost, url, errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc)));
    }
  }
  return response;
}

}  // namespace

void setHttpOptions(const HttpOptions& options) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  settings.options = options;
}

void setHttpLimits(const HttpLimits& limits) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  settings.limits = limits;
}

Result<HttpResponse> httpDo(const HttpRequest& request) {
  globalInit();
  const Settings s = currentSettings();
  const HttpLimits& limits = s.limits;
  // One limit for the whole chain of redirects: each hop gets what is left.
  const Clock::time_point deadline = Clock::now() + limits.request;
  const ProxyEnvironment proxyEnv = ProxyEnvironment::fromEnvironment();

  auto parsed = Url::parse(request.url);
  if (!parsed.ok()) return parsed.error();
  Url url = parsed.take();
  const bool firstPost = request.post;  // errors are named after the first method
  bool post = request.post;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error("cannot create a libcurl handle");
  CURL* e = easy.get();
  char errorText[CURL_ERROR_SIZE];

  for (int redirects = 0;; ++redirects) {
    if (url.scheme != "http" && url.scheme != "https") {
      return hopError(firstPost, url, "unsupported protocol scheme \"" + url.scheme + "\"");
    }
    Url wire = url;  // a fragment is never sent
    wire.fragment.clear();
    wire.rawFragment.clear();
    const std::string wireUrl = wire.string();
    Result<std::string> proxy = proxyFor(url, proxyEnv);
    if (!proxy.ok()) return hopError(firstPost, url, proxy.error().text());

    Exchange x;
    x.easy = e;
    x.bodyFor = request.bodyFor;
    x.limits = limits;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return hopError(firstPost, url,
                      "timed out: the request took longer than its limit of " + std::to_string(limits.request.count()) + " ms");
    }

    std::unique_ptr<curl_slist, ListDeleter> headers = setUpHop(e, s, request, post, wireUrl, proxy.value(), left, x, errorText);

    x.start = Clock::now();
    CURLcode rc = curl_easy_perform(e);

    const bool responded = x.headerDone;
    if (!responded) {
      std::string reason = !x.timeoutText.empty() ? x.timeoutText
                           : errorText[0]         ? std::string(errorText)
                                                  : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_OK) reason = "no response";  // cannot happen: a complete transfer has a header
      return hopError(firstPost, url, reason);
    }

    const long code = x.code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (redirect && !x.location.empty()) {
      auto ref = Url::parse(x.location);
      if (!ref.ok()) {
        return hopError(firstPost, url,
                        "failed to parse Location header \"" + x.location + "\": " + ref.error().text());
      }
      if (redirects == 10) return hopError(firstPost, url, "stopped after 10 redirects");
      if (code != 307 && code != 308) post = false;
      url = url.resolve(ref.value());
      continue;
    }

    return finalResponse(x, rc, errorText, firstPost, url, limits);
  }
}

std::string_view reasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string standardStatusText(long code) {
  return std::to_string(code) + " " + std::string(reasonPhrase(code));
}

}  // namespace gd
