/*
 * Starts an HTTP session over plain TCP; its pending operations keep it alive.
 */
#include "session.h"

namespace gd::testserver {

void servePlain(boost::asio::ip::tcp::socket socket, State& state) {
  using namespace session;
  std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), state)->run();
}

}  // namespace gd::testserver
