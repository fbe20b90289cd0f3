// Answers the peer's connectivity and consent checks (STUN binding requests,
// RFC 8445 7.3 and RFC 7675) on the selected pair while we, not libnice,
// read that pair's socket. The checks are read and the answers written by
// libnice's STUN library, with our credentials: a request is answered only
// when its USERNAME is ours and the peer's ("local:remote") and its
// MESSAGE-INTEGRITY verifies under our password.
//
// What it does not answer (anything else in STUN, a request that does not
// verify, a role conflict) it calls foreign: the caller gives the socket
// back to libnice, and the sender's retransmission reaches libnice.
//
// Not thread-safe: one thread reads the socket.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <sys/socket.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <stun/stunagent.h>

namespace rtc {

class BindingResponder {
 public:
  enum class Verdict {
    Answered,  // a check for us: `out` holds the success response
    Ignored,   // a binding indication (a keepalive): nothing to do
    Foreign,   // not ours to handle
  };

  BindingResponder(std::string localUfrag, std::string localPassword, std::string remoteUfrag,
                   bool controlling);

  // `message` (a datagram whose first byte is 0-3) came from `from`.
  Verdict handle(std::span<const std::byte> message, const sockaddr_storage& from,
                 socklen_t fromLength, std::vector<std::byte>& out);

 private:
  std::string username_;  // "local:remote", as the peer's checks carry it
  std::string password_;
  bool controlling_;
  StunAgent agent_;
};

}  // namespace rtc
