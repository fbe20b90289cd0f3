// The inside of WsClient: the stream behind an interface that hides its
// kind. Each kind is instantiated in a unit of its own (ws_client_plain.cc,
// ws_client_tls.cc), which keeps Beast's instantiations apart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace gd::test::wsclient {

using tcp = boost::asio::ip::tcp;

// What the reader thread hands over to the test.
struct Inbox {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool ended = false;
  std::optional<int> closeCode;
  std::string endError;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // All of these run on the io thread.
  virtual void connect(const tcp::endpoint& ep, const std::string& host, const std::string& target,
                       std::chrono::milliseconds timeout, std::function<void(std::string)> done) = 0;
  virtual void write(std::string payload, bool binary, std::function<void(std::string)> done) = 0;
  virtual void close(uint16_t code, std::function<void(std::string)> done) = 0;
  virtual void drop() = 0;
};

std::unique_ptr<Transport> makePlainTransport(boost::asio::io_context& ioc, Inbox& inbox);
std::unique_ptr<Transport> makeTlsTransport(boost::asio::io_context& ioc, boost::asio::ssl::context& tls,
                                            Inbox& inbox);

}  // namespace gd::test::wsclient
