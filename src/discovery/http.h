// The program's one HTTP client, on libcurl, shared by the status and the
// token requests: HTTP/1.1, and HTTP/2 where TLS negotiates it; proxies from
// the environment (proxy.h); the limits of HttpLimits below; redirects
// followed, at most ten in a row; certificate checks that -insecure switches
// off.
//
// How the two connection limits are kept: libcurl has one connect timeout for
// the TCP connection and the TLS handshake together, and no option for the
// handshake alone. Its timeout is set to the sum of both limits as a
// backstop, and a progress callback (which libcurl calls about once a second
// in every phase) ends a transfer whose phase has run too long: the TCP phase
// (name lookup and connect; the proxy tunnel too, when there is one) until
// CURLINFO_CONNECT_TIME is set or TLS begins, and the TLS phase from the
// moment libcurl sets up the TLS context for the connection
// (CURLOPT_SSL_CTX_FUNCTION) until CURLINFO_APPCONNECT_TIME is set. Neither
// limit applies once the request is on its way (CURLINFO_PRETRANSFER_TIME),
// so a reused connection or a server slow to answer is never cut short.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gd {

// What a request may take. The status document and the token are small
// JSON texts that a server sends in one go, so a request that takes longer,
// trickles, or grows beyond any real document has a server behind it that is
// broken or hostile, and the user is better told so than kept waiting.
struct HttpLimits {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds tlsHandshake{10000};
  // The whole request, from the first connection to the last byte of the
  // body, redirects included: what a user would wait for a small JSON
  // document before deciding the server is not going to answer.
  std::chrono::milliseconds request{30000};
  // Once connected, a transfer that moves fewer than lowSpeedBytes a second
  // for lowSpeedTime (libcurl counts it in whole seconds) ends: a server that
  // accepted and went silent, or trickles, is given up on before the whole
  // limit.
  std::chrono::seconds lowSpeedTime{10};
  long lowSpeedBytes = 100;
  // The largest body read: far above any real status document or token.
  // The reading stops at it, so memory stays near it whatever the server
  // sends.
  size_t maxBody = 1 << 20;
};

struct HttpOptions {
  bool insecure = false;  // do not verify server certificates or host names
};

// Set once at start-up, before the first request (tests set them as they
// need them).
void setHttpOptions(const HttpOptions& options);
void setHttpLimits(const HttpLimits& limits);

struct HttpResponse {
  long code = 0;
  // Over HTTP/1.x the status line after the version, as the server sent it
  // ("404 Not Found", or "404" alone); over HTTP/2 the code, a blank and the
  // standard reason phrase.
  std::string statusText;
  // The body, read only when code is the one the request asked the body for.
  std::string body;
  // Set when that body could not be read to its end; body is then partial.
  // A body larger than HttpLimits::maxBody is such a failure; its text names
  // the URL and the limit.
  Error bodyError;
};

struct HttpRequest {
  std::string url;
  bool post = false;
  std::string contentType;  // for a POST
  std::string body;         // for a POST
  // The status code whose body the caller reads. A response with any other
  // code ends the transfer as soon as its header is in, as a caller that
  // closes the body unread would.
  long bodyFor = 200;
};

// Sends the request, following redirects (301, 302 and 303 turn a POST into
// a GET without body; 307 and 308 repeat it). Fails only when no final
// response arrives; the error then reads `Get "URL": reason` (or `Post`), the
// reason being libcurl's text, or `parse "URL": ...` for a URL that does not
// parse.
Result<HttpResponse> httpDo(const HttpRequest& request);

// The standard reason phrase of a status code, empty for an unknown one.
std::string_view reasonPhrase(long code);

// The status text of an HTTP/2 (or later) response: the code, a blank and the
// standard reason phrase (the phrase may be empty).
std::string standardStatusText(long code);

}  // namespace gd
