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

}  // namespace rtc
