// The steps of WsTestServer: one operation at a time, and the two kinds of
// accept, each in a unit of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ws_test_server.h"

namespace gd::testing::wspeer {

// Runs one asynchronous operation on ioc until it ends or `limit` passes;
// on the limit, `abort` (closing the socket) ends the operation and its
// error is returned as a timeout.
template <typename Start, typename Abort>
Error runOne(boost::asio::io_context& ioc, std::chrono::milliseconds limit, Start start, Abort abort) {
  std::optional<boost::system::error_code> result;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && std::chrono::steady_clock::now() < deadline) ioc.run_one_until(deadline);
  if (!result) {
    abort();
    ioc.restart();
    while (!result) ioc.run_one();
    return Error("test server: timed out");
  }
  if (*result) return Error(result->message());
  return Error();
}

Result<std::unique_ptr<WsPeer>> acceptPlain(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket socket,
                                            int rejectStatus, std::chrono::milliseconds limit);
Result<std::unique_ptr<WsPeer>> acceptTls(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket socket,
                                          boost::asio::ssl::context& tls, int rejectStatus,
                                          std::chrono::milliseconds limit);

}  // namespace gd::testing::wspeer
