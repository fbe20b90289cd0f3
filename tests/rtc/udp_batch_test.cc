// Batched sending on a UDP socket: whatever goes as GSO runs, the receiver
// gets the datagrams as they were queued, in order; and where the kernel
// refuses segmentation the same datagrams still arrive, one per message.
#include "impl/udp_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace rtc {
namespace {

struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  Socket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Socket() { ::close(fd); }
  sockaddr_storage address(socklen_t* length) const {
    sockaddr_storage a{};
    *length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), length);
    return a;
  }
};

// Datagrams of the given sizes, each filled with a byte of its own.
Datagrams datagramsOf(const std::vector<size_t>& sizes) {
  Datagrams d;
  for (size_t i = 0; i < sizes.size(); ++i) {
    d.bytes.insert(d.bytes.end(), sizes[i], std::byte(i * 7 + 1));
    d.ends.push_back(d.bytes.size());
  }
  return d;
}

// A datagram as "size:fill", its bytes' one value (or "mixed").
std::string describe(std::span<const std::byte> datagram) {
  std::string fill = datagram.empty() ? "-" : std::to_string(unsigned(datagram[0]));
  for (std::byte b : datagram)
    if (b != datagram[0]) fill = "mixed";
  return std::to_string(datagram.size()) + ":" + fill;
}

std::vector<std::string> describe(const Datagrams& d) {
  std::vector<std::string> out;
  size_t begin = 0;
  for (size_t end : d.ends) {
    out.push_back(describe(std::span(d.bytes).subspan(begin, end - begin)));
    begin = end;
  }
  return out;
}

// The next `count` datagrams `s` receives (fewer if it stays quiet for long).
std::vector<std::string> receive(const Socket& s, size_t count) {
  std::vector<std::string> out;
  std::vector<std::byte> buffer(65536);
  while (out.size() < count) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return out;
    const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return out;
    out.push_back(describe(std::span(buffer).first(size_t(n))));
  }
  return out;
}

std::vector<size_t> repeated(size_t n, size_t size) { return std::vector<size_t>(n, size); }

std::vector<size_t> concat(std::initializer_list<std::vector<size_t>> parts) {
  std::vector<size_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Case {
  const char* name;
  std::vector<size_t> sizes;
};

const Case kCases[] = {
    // Runs that end on a shorter datagram, a larger one that starts a new
    // run, one alone, a run of the smaller size after it.
    {"mixed runs", concat({repeated(5, 1237), {700}, repeated(3, 1000), {1237}, {90},
                           repeated(4, 1237), repeated(2, 60)})},
    // More datagrams than one message may carry.
    {"beyond the segment count", repeated(150, 100)},
    // More bytes than one IP packet carries.
    {"beyond an IP packet", concat({repeated(60, 1400), {1}})},
    // More messages than one sendmmsg takes.
    {"beyond one call", concat({repeated(70, 1200), repeated(70, 50)})},
};

void expectDelivered(bool refuse) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Socket from, to;
    if (refuse) {
      // Checksums off: the kernel takes no GSO message from this socket.
      const int on = 1;
      ASSERT_EQ(::setsockopt(from.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    socklen_t length;
    const sockaddr_storage address = to.address(&length);
    const Datagrams d = datagramsOf(c.sizes);
    UdpBatchSender sender;
    EXPECT_EQ(sender.send(from.fd, address, length, d, 0, d.ends.size()), d.ends.size());
    EXPECT_EQ(sender.segmenting(), !refuse);
    EXPECT_EQ(receive(to, d.ends.size()), describe(d));
  }
}

TEST(UdpBatchSender, DeliversRunsAsTheDatagramsTheyHold) { expectDelivered(false); }

TEST(UdpBatchSender, FallsBackToOneDatagramPerMessageWhenRefused) { expectDelivered(true); }

TEST(UdpBatchSender, SendsOnlyTheRangeAsked) {
  Socket from, to;
  socklen_t length;
  const sockaddr_storage address = to.address(&length);
  const Datagrams d = datagramsOf(concat({repeated(4, 500), repeated(4, 300)}));
  UdpBatchSender sender;
  EXPECT_EQ(sender.send(from.fd, address, length, d, 2, 4), 4u);
  // A last datagram of its own shows that nothing else came between.
  const std::byte mark{0xee};
  ::sendto(from.fd, &mark, 1, 0, reinterpret_cast<const sockaddr*>(&address), length);
  auto expected = describe(d);
  expected = std::vector(expected.begin() + 2, expected.begin() + 6);
  expected.push_back(describe(std::span(&mark, 1)));
  EXPECT_EQ(receive(to, 5), expected);
}

// What a batch receiver on `s` hands out for the next `count` datagrams,
// and the most one receive() gave at once.
std::vector<std::string> receiveBatched(UdpBatchReceiver& r, const Socket& s, size_t count,
                                        const sockaddr_storage& sender, size_t* most) {
  std::vector<std::string> out;
  *most = 0;
  while (out.size() < count) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return out;
    const size_t n = r.receive([&](const sockaddr_storage& from, std::span<const std::byte> d) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(from);
      const auto& b = reinterpret_cast<const sockaddr_in&>(sender);
      out.push_back(a.sin_port == b.sin_port ? describe(d) : "from elsewhere");
    });
    *most = std::max(*most, n);
  }
  return out;
}

TEST(UdpBatchReceiver, CutsMergedRunsBackIntoTheirDatagrams) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Socket from, to;
    UdpBatchReceiver receiver;
    receiver.attach(to.fd);
    ASSERT_TRUE(receiver.merging());
    socklen_t length;
    const sockaddr_storage address = to.address(&length);
    const sockaddr_storage sender = from.address(&length);
    const Datagrams d = datagramsOf(c.sizes);
    UdpBatchSender batch;
    ASSERT_EQ(batch.send(from.fd, address, length, d, 0, d.ends.size()), d.ends.size());
    size_t most = 0;
    EXPECT_EQ(receiveBatched(receiver, to, d.ends.size(), sender, &most), describe(d));
    // More datagrams in one call than messages: runs came merged.
    EXPECT_GT(most, UdpBatchReceiver::kMaxMessages);
  }
}

// A reader that loops on receive() until drained() stops at the call that
// finds the socket empty, and not before.
TEST(UdpBatchReceiver, SaysWhenTheSocketIsDrained) {
  Socket from, to;
  UdpBatchReceiver receiver;
  receiver.attach(to.fd);
  socklen_t length;
  const sockaddr_storage address = to.address(&length);
  // Growing sizes: no two datagrams can be merged into one message.
  std::vector<size_t> sizes;
  for (size_t i = 0; i < UdpBatchReceiver::kMaxMessages + 2; ++i) sizes.push_back(100 + i);
  const Datagrams d = datagramsOf(sizes);
  size_t begin = 0;
  for (size_t end : d.ends) {
    ASSERT_EQ(::sendto(from.fd, d.bytes.data() + begin, end - begin, 0, reinterpret_cast<const sockaddr*>(&address),
                       length),
              ssize_t(end - begin));
    begin = end;
  }
  pollfd p{to.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  std::vector<std::string> got;
  auto each = [&](const sockaddr_storage&, std::span<const std::byte> datagram) { got.push_back(describe(datagram)); };
  EXPECT_EQ(receiver.receive(each), UdpBatchReceiver::kMaxMessages);
  EXPECT_FALSE(receiver.drained());
  EXPECT_EQ(receiver.receive(each), 2u);
  EXPECT_TRUE(receiver.drained());
  EXPECT_EQ(got, describe(d));
}

TEST(UdpBatchReceiver, LeavesTheSocketUnmergedOnceDetached) {
  Socket from, to;
  UdpBatchReceiver receiver;
  receiver.attach(to.fd);
  receiver.detach();
  EXPECT_FALSE(receiver.attached());
  socklen_t length;
  const sockaddr_storage address = to.address(&length);
  const Datagrams d = datagramsOf(repeated(20, 1200));
  UdpBatchSender batch;
  ASSERT_EQ(batch.send(from.fd, address, length, d, 0, d.ends.size()), d.ends.size());
  EXPECT_EQ(receive(to, d.ends.size()), describe(d));
}

}  // namespace
}  // namespace rtc
