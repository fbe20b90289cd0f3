// Many datagrams per system call on one UDP socket of our own direct path.
//
// Runs of datagrams of one size (the last of a run may be shorter) leave as
// one UDP GSO message (UDP_SEGMENT): the kernel, or the network card, cuts
// it back into those datagrams, so the peer receives ordinary datagrams,
// and the stack is crossed once per run instead of once per datagram. Runs
// are as long as the kernel allows (kMaxSegments datagrams, an IP packet's
// worth of bytes), and several runs go in one sendmmsg.
//
// Where the kernel refuses segmentation (one older than 4.18, a route
// without checksum offload or through IPsec, the socket's checksums turned
// off, a path MTU below the datagram size), the refused datagrams are sent
// again one per message and segmentation stays off for the socket, so the
// sender behaves as it did without it.
//
// Not thread-safe: one sending thread owns it.
#pragma once

#ifndef GD_RTC_INTERNAL
#error "private header of the rtc library: include rtc/rtc.h"
#endif

#include <sys/socket.h>

#include <cstddef>

#include "impl/dtls.h"

namespace rtc {

class UdpBatchSender {
 public:
  static constexpr size_t kMaxMessages = 64;  // per sendmmsg
  // UDP_MAX_SEGMENTS of the kernels that have GSO (later ones take more).
  static constexpr size_t kMaxSegments = 64;
  // The most UDP payload one IPv4 packet holds (IPv6 allows 20 bytes more).
  static constexpr size_t kMaxRunBytes = 65507;

  // Sends datagrams [first, first + count) of `datagrams` to `to` over the
  // non-blocking socket `fd`, in order, without waiting. Returns how many
  // the socket took; it stops at the first it could not take (a full
  // buffer, an error), and the rest are lost like any other on the path.
  size_t send(int fd, const sockaddr_storage& to, socklen_t length, const Datagrams& datagrams,
              size_t first, size_t count);

  // Whether runs still go as GSO messages (true until the first send has
  // asked the socket).
  bool segmenting() const { return segmenting_ != Segmenting::Off; }
  // For a new socket: ask it again.
  void reset() { segmenting_ = Segmenting::Unknown; }

 private:
  enum class Segmenting { Unknown, On, Off };
  Segmenting segmenting_ = Segmenting::Unknown;
};

}  // namespace rtc
