// The transport: the listener on 127.0.0.1, one HTTP session per TCP (or TLS)
// connection, and the WebSocket session that an upgrade on /ws turns it into.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "state.h"

namespace gd::testserver {

// Binds 127.0.0.1:port (0: a free port) and accepts for ever. `tls` may be
// null for plain HTTP/WS. Returns false with the reason on failure.
bool listen(boost::asio::io_context& ioc, boost::asio::ssl::context* tls, State& state, int port,
            int& boundPort, std::string& error);

}  // namespace gd::testserver
