// The plain HTTP side of the test server: the status documents, the token
// endpoint and the admin interface.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "state.h"

namespace gd::testserver {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to one request that is not a WebSocket upgrade; the admin
// interface answers only requests fromLoopback.
Response handle(State& st, const Request& req, bool fromLoopback);

}  // namespace gd::testserver
