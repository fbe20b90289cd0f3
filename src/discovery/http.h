// The program's one HTTP client, on libcurl, shared by the status and the
// token requests: HTTP/1.1, and HTTP/2 where TLS negotiates it; proxies from
// the environment (proxy.h); 30 s to connect, 10 s for the TLS handshake, no
// limit on the request as a whole; redirects followed, at most ten in a row;
// certificate checks that -insecure switches off.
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

struct HttpOptions {
  bool insecure = false;  // do not verify server certificates or host names
};

// Set once at start-up, before the first request.
void setHttpOptions(const HttpOptions& options);

struct HttpResponse {
  long code = 0;
  // Over HTTP/1.x the status line after the version, as the server sent it
  // ("404 Not Found", or "404" alone); over HTTP/2 the code, a blank and the
  // standard reason phrase.
  std::string statusText;
  // The body, read only when code is the one the request asked the body for.
  std::string body;
  // Set when that body could not be read to its end; body is then partial.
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

// For tests: the connect and TLS-handshake limits (30 s and 10 s unless set).
void setHttpLimitsForTesting(std::chrono::milliseconds connect, std::chrono::milliseconds tlsHandshake);

}  // namespace gd
