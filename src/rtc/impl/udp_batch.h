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
#include <functional>
#include <memory>
#include <span>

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

// Many datagrams per system call from one UDP socket: recvmmsg, and UDP GRO
// (UDP_GRO) where the kernel has it, with which a run of datagrams of one
// size from one sender (a GSO message, or what the network card merged)
// arrives as one message that is cut back into its datagrams here. A
// kernel without GRO gives one datagram per message, as does a run of one.
//
// While the receiver is attached the socket's messages may be runs, so
// nothing else may read it; detach() turns GRO off again (runs already
// queued stay runs).
//
// Not thread-safe: one thread reads.
class UdpBatchReceiver {
 public:
  static constexpr size_t kMaxMessages = 4;         // per recvmmsg
  static constexpr size_t kMessageBytes = 65536;    // the largest UDP message

  using Each = std::function<void(const sockaddr_storage& from, std::span<const std::byte>)>;

  // Reads from `fd` (non-blocking) from now on; asks for GRO.
  void attach(int fd);
  void detach();
  bool attached() const { return fd_ >= 0; }
  bool merging() const { return merging_; }

  // One recvmmsg: calls `each` for every datagram it brought, in order;
  // returns how many (0 when the socket had nothing, or failed).
  size_t receive(const Each& each);
  // The last receive() found the socket empty: it brought fewer messages
  // than it had room for.
  bool drained() const { return drained_; }

 private:
  int fd_ = -1;
  bool merging_ = false;  // GRO is on
  bool drained_ = true;
  std::unique_ptr<std::byte[]> buffers_;  // kMaxMessages of kMessageBytes, while attached
};

}  // namespace rtc
