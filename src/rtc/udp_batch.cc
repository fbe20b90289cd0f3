#include "impl/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace rtc {
namespace {

// The kernel's answers that mean "not as a GSO message" rather than "not
// now": EIO (no checksum offload on the route, IPsec), EINVAL (checksums
// off, a run the kernel finds too long), EMSGSIZE (the path MTU is below
// the segment size, where a single datagram is fragmented instead),
// ENOPROTOOPT and EOPNOTSUPP.
bool refusesSegmentation(int error) {
  return error == EIO || error == EINVAL || error == EMSGSIZE || error == ENOPROTOOPT ||
         error == EOPNOTSUPP;
}

// A kernel without UDP GSO ignores a UDP_SEGMENT control message and would
// send a whole run as one datagram, so segmentation is used only where the
// socket knows the option.
bool kernelSegments(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
}

}  // namespace

size_t UdpBatchSender::send(int fd, const sockaddr_storage& to, socklen_t length,
                            const Datagrams& datagrams, size_t first, size_t count) {
  if (segmenting_ == Segmenting::Unknown)
    segmenting_ = kernelSegments(fd) ? Segmenting::On : Segmenting::Off;
  mmsghdr messages[kMaxMessages];
  iovec vectors[kMaxMessages];
  size_t runLength[kMaxMessages];  // datagrams in each message
  alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))];
  auto startOf = [&](size_t i) { return i ? datagrams.ends[i - 1] : size_t(0); };
  auto sizeOf = [&](size_t i) { return datagrams.ends[i] - startOf(i); };

  const size_t end = first + count;
  size_t i = first;
  while (i < end) {
    // One message per run: datagrams of the first one's size, and at most
    // one shorter to close it.
    size_t n = 0;
    for (size_t at = i; at < end && n < kMaxMessages; ++n) {
      const size_t size = sizeOf(at);
      size_t run = 1, bytes = size;
      if (segmenting_ == Segmenting::On && size > 0) {
        while (at + run < end && run < kMaxSegments) {
          const size_t next = sizeOf(at + run);
          if (next > size || next == 0 || bytes + next > kMaxRunBytes) break;
          ++run;
          bytes += next;
          if (next < size) break;
        }
      }
      vectors[n].iov_base = const_cast<std::byte*>(datagrams.bytes.data() + startOf(at));
      vectors[n].iov_len = bytes;
      messages[n] = {};
      messages[n].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
      messages[n].msg_hdr.msg_namelen = length;
      messages[n].msg_hdr.msg_iov = &vectors[n];
      messages[n].msg_hdr.msg_iovlen = 1;
      if (run > 1) {
        messages[n].msg_hdr.msg_control = control[n];
        messages[n].msg_hdr.msg_controllen = sizeof control[n];
        cmsghdr* c = CMSG_FIRSTHDR(&messages[n].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = uint16_t(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      runLength[n] = run;
      at += run;
    }

    size_t done = 0;
    while (done < n) {
      const int r = ::sendmmsg(fd, messages + done, unsigned(n - done), MSG_DONTWAIT);
      if (r > 0) {
        for (int k = 0; k < r; ++k) i += runLength[done + size_t(k)];
        done += size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && runLength[done] > 1 && refusesSegmentation(errno)) {
        // Built again from datagram i, one per message.
        segmenting_ = Segmenting::Off;
        break;
      }
      return i - first;  // the socket takes nothing more now
    }
  }
  return i - first;
}

void UdpBatchReceiver::attach(int fd) {
  detach();
  fd_ = fd;
  buffers_.reset(new std::byte[kMaxMessages * kMessageBytes]);
  int on = 1;
  merging_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void UdpBatchReceiver::detach() {
  if (fd_ < 0) return;
  if (merging_) {
    int off = 0;
    setsockopt(fd_, SOL_UDP, UDP_GRO, &off, sizeof off);
  }
  fd_ = -1;
  merging_ = false;
  buffers_.reset();
}

size_t UdpBatchReceiver::receive(const Each& each) {
  drained_ = true;
  if (fd_ < 0) return 0;
  mmsghdr messages[kMaxMessages];
  iovec vectors[kMaxMessages];
  sockaddr_storage from[kMaxMessages];
  alignas(cmsghdr) char control[kMaxMessages][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < kMaxMessages; ++i) {
    vectors[i].iov_base = buffers_.get() + i * kMessageBytes;
    vectors[i].iov_len = kMessageBytes;
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof from[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = control[i];
    messages[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int r;
  do {
    r = ::recvmmsg(fd_, messages, unsigned(kMaxMessages), MSG_DONTWAIT, nullptr);
  } while (r < 0 && errno == EINTR);
  drained_ = r < int(kMaxMessages);
  size_t datagrams = 0;
  for (int i = 0; i < r; ++i) {
    const msghdr& h = messages[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;  // cannot happen below 64 KiB; never half a run
    size_t segment = messages[i].msg_len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = size_t(size);
      }
    }
    const auto* bytes = static_cast<const std::byte*>(vectors[i].iov_base);
    const size_t length = messages[i].msg_len;
    if (length == 0) {
      each(from[i], {});
      ++datagrams;
      continue;
    }
    for (size_t at = 0; at < length; at += segment, ++datagrams)
      each(from[i], std::span(bytes + at, std::min(segment, length - at)));
  }
  return datagrams;
}

}  // namespace rtc
