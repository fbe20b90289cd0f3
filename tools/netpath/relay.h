// Makes 127.0.0.1:port in one namespace lead to 127.0.0.1:port in another,
// outside the emulated path: a server on loopback then looks the same from
// both sides of a Path.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace netpath {

class Relay {
 public:
  // `from` and `to` are namespace fds; the relay copies each connection
  // accepted in `from` to a new one in `to` until either side ends.
  Relay(int from, int to, uint16_t port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

 private:
  void run();

  int to_, listener_ = -1;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace netpath
