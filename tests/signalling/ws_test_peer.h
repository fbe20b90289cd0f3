// The server side of one connection of WsTestServer as a template over the
// kind of stream; only ws_test_server_plain.cc and ws_test_server_tls.cc
// include this, one kind each, which keeps Beast's instantiations apart.
#pragma once

#include <optional>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_test_accept.h"
#include "ws_test_server.h"

namespace gd::testing::wspeer {

namespace wsnet = boost::asio;
namespace wsbeast = boost::beast;
using PlainWs = wsbeast::websocket::stream<wsbeast::tcp_stream>;
using TlsWs = wsbeast::websocket::stream<wsbeast::ssl_stream<wsbeast::tcp_stream>>;

// Each operation starts one asynchronous Beast call and blocks in runOne until its handler has
// run, so locals captured by reference stay alive for the whole call. The io_context only turns
// inside these calls: between them nothing is received or answered. It must outlive the peer,
// whose socket is bound to it.
template <typename Ws>
class WsPeerOf final : public WsPeer {
 public:
  WsPeerOf(wsnet::io_context& ioc, std::unique_ptr<Ws> ws) : ioc_(ioc), ws_(std::move(ws)) {
    // Beast runs this callback while a read is in progress, so a pong is recorded only once the
    // test calls read() or close(). Pings need no code here, as Beast answers them itself.
    ws_->control_callback([this](wsbeast::websocket::frame_type kind, wsbeast::string_view payload) {
      if (kind == wsbeast::websocket::frame_type::pong) pongs.emplace_back(payload.data(), payload.size());
    });
    // Zero lifts Beast's limit on message size, so large test messages don't fail the read.
    ws_->read_message_max(0);
  }
  ~WsPeerOf() override { drop(); }

  Result<std::string> read(std::chrono::milliseconds limit) override {
    wsbeast::flat_buffer buffer;
    Error e = run(limit, [&](auto h) { ws_->async_read(buffer, std::move(h)); });
    if (e) return e;
    return wsbeast::buffers_to_string(buffer.data());
  }
  bool lastWasBinary() const override { return ws_->got_binary(); }
  Error write(std::string_view payload, bool binary) override {
    // The setting sticks to the stream, so it is set on every write; otherwise a text message
    // after a binary one would go out as binary.
    ws_->binary(binary);
    return run(std::chrono::seconds(30), [&](auto h) { ws_->async_write(wsnet::buffer(payload), std::move(h)); });
  }
  Error ping(std::string_view payload) override {
    wsbeast::websocket::ping_data data(payload.data(), payload.size());
    return run(std::chrono::seconds(10), [&](auto h) { ws_->async_ping(data, std::move(h)); });
  }
  // Completes once the client's close frame has arrived too, dropping any messages that come
  // before it; reason() then gives the client's code.
  Error close(uint16_t code) override {
    return run(std::chrono::seconds(10),
               [&](auto h) { ws_->async_close(wsbeast::websocket::close_reason(code), std::move(h)); });
  }
  CloseReason reason() const override {
    const wsbeast::websocket::close_reason& r = ws_->reason();
    return {static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
  }
  // Closes the TCP socket with no closing handshake. The error is discarded, so a second call,
  // such as the destructor's after a timeout, does no harm.
  void drop() override {
    wsbeast::error_code ignored;
    wsbeast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  template <typename Start>
  Error run(std::chrono::milliseconds limit, Start start) {
    // A timeout closes the socket to end the pending operation, so the peer can't be used
    // afterwards.
    return runOne(ioc_, limit, start, [this] { drop(); });
  }
  wsnet::io_context& ioc_;
  std::unique_ptr<Ws> ws_;
};

// The TLS peer's stream operations, instantiated in ws_test_peer_tls.cc
// alone (the TLS accept around them is heavy enough by itself).
std::unique_ptr<WsPeer> makeTlsPeer(wsnet::io_context& ioc, std::unique_ptr<TlsWs> ws);

// The rest of an accept once the TCP connection is there: TLS, the opening
// request, then the upgrade or the rejection.
template <typename Ws>
Result<std::unique_ptr<WsPeer>> finishAccept(wsnet::io_context& ioc_, std::unique_ptr<Ws> ws, int rejectStatus,
                                           std::chrono::milliseconds limit) {
  // Uses ws by reference, so it may run only before ws is moved into the peer below.
  auto drop = [&] {
    wsbeast::error_code ignored;
    wsbeast::get_lowest_layer(*ws).socket().close(ignored);
  };
  // Must be decided at compile time: the plain stream's next layer has no async_handshake.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    Error e = runOne(
        ioc_, limit,
        [&](auto h) { ws->next_layer().async_handshake(wsnet::ssl::stream_base::server, std::move(h)); }, drop);
    if (e) return e;
  }
  wsbeast::flat_buffer buffer;
  wsbeast::http::request<wsbeast::http::string_body> request;
  // The request is read apart from the upgrade so that it can be refused, or its target and
  // headers kept.
  Error e = runOne(
      ioc_, limit, [&](auto h) { wsbeast::http::async_read(ws->next_layer(), buffer, request, std::move(h)); },
      drop);
  if (e) return e;
  if (rejectStatus != 0) {
    wsbeast::http::response<wsbeast::http::string_body> answer(
        static_cast<wsbeast::http::status>(rejectStatus), 11);
    answer.body() = "no\n";
    // Sets Content-Length from the body, here 3 for "no\n", so it must follow the body's
    // assignment.
    answer.prepare_payload();
    runOne(
        ioc_, limit, [&](auto h) { wsbeast::http::async_write(ws->next_layer(), answer, std::move(h)); }, drop);
    drop();
    // A rejection yields an error even when the answer was sent, since there is no peer to return.
    return Error("rejected");
  }
  e = runOne(ioc_, limit, [&](auto h) { ws->async_accept(request, std::move(h)); }, drop);
  if (e) return e;
  std::unique_ptr<WsPeer> peer;
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    peer = makeTlsPeer(ioc_, std::move(ws));
  } else {
    peer = std::make_unique<WsPeerOf<Ws>>(ioc_, std::move(ws));
  }
  peer->upgrade.target = std::string(request.target());
  // A header sent twice gives two entries.
  for (const auto& field : request)
    peer->upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return peer;
}

}  // namespace gd::testing::wspeer
