// The transport: the listener on 127.0.0.1, one HTTP session per TCP (or TLS)
// connection, and the WebSocket session that an upgrade on /ws turns it into.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string>

#include "state.h"

namespace gd::testserver {

// Binds 127.0.0.1:port (0: a free port) and accepts for ever. `tls` may be
// null for plain HTTP/WS. Returns false with the reason on failure.
bool listen(boost::asio::io_context& ioc, boost::asio::ssl::context* tls, State& state, int port,
            int& boundPort, std::string& error);

// Serves one accepted connection until it closes; each kind of stream has a
// unit of its own (sessions_plain.cc, sessions_tls.cc).
void servePlain(boost::asio::ip::tcp::socket socket, State& state);
void serveTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls, State& state);

}  // namespace gd::testserver
