// groupdrop-testserver: a local group server for tests. It prints its base
// URL as the first line of standard output, then serves until it is
// signalled. See config.cc for the options.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cert.h"
#include "config.h"
#include "sessions.h"
#include "state.h"

int main(int argc, char** argv) {
  using namespace gd::testserver;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (auto& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(usageText, stderr);
      return 0;
    }
  }
  Config cfg;
  std::string error;
  if (!parseConfig(args, cfg, error)) {
    std::fprintf(stderr, "groupdrop-testserver: %s\n%s", error.c_str(), usageText);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  boost::asio::io_context ioc(1);
  std::unique_ptr<boost::asio::ssl::context> tls;
  if (cfg.tls) {
    tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    if (auto why = installSelfSignedCertificate(*tls); !why.empty()) {
      std::fprintf(stderr, "groupdrop-testserver: %s\n", why.c_str());
      return 1;
    }
  }
  State state(cfg);
  int port = 0;
  if (!listen(ioc, tls.get(), state, cfg.port, port, error)) {
    std::fprintf(stderr, "groupdrop-testserver: %s\n", error.c_str());
    return 1;
  }
  std::string hostPort = "127.0.0.1:" + std::to_string(port);
  state.baseUrl = std::string(cfg.tls ? "https" : "http") + "://" + hostPort + "/";
  state.wsUrl = std::string(cfg.tls ? "wss" : "ws") + "://" + hostPort + "/ws";

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });

  std::cout << state.baseUrl << std::endl;  // the first line, flushed: tests wait for it
  ioc.run();
  return 0;
}
