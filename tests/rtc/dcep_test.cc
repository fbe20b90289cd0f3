// DCEP messages: what we write reads back, and what the network may send
// (truncated, inconsistent) is refused rather than trusted.
#include "impl/dcep.h"

#include <gtest/gtest.h>

namespace rtc::dcep {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

TEST(DcepTest, OpenRoundTrips) {
  Open open;
  open.label = "file";
  open.protocol = "x";
  open.priority = 256;
  auto encoded = encodeOpen(open);
  // RFC 8832 layout: type, channel type, priority, reliability, lengths.
  ASSERT_EQ(encoded.size(), 12u + 4 + 1);
  EXPECT_EQ(encoded[0], std::byte(0x03));
  EXPECT_EQ(encoded[1], std::byte(0x00));
  EXPECT_EQ(encoded[2], std::byte(0x01));
  EXPECT_EQ(encoded[9], std::byte(4));
  EXPECT_EQ(encoded[11], std::byte(1));
  auto decoded = decodeOpen(encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().label, "file");
  EXPECT_EQ(decoded.value().protocol, "x");
  EXPECT_EQ(decoded.value().priority, 256);
  EXPECT_EQ(messageType(encoded).value(), kOpen);
  EXPECT_EQ(messageType(encodeAck()).value(), kAck);
}

TEST(DcepTest, RefusesBadOpenMessages) {
  struct Case {
    const char* name;
    std::vector<std::byte> message;
  };
  const Case cases[] = {
      {"empty", {}},
      {"header cut short", bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"label longer than the message", bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 'a'})},
      {"bytes after the protocol", bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'})},
      {"not an open", bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"lengths wrap", bytes({3, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const Case& c : cases) EXPECT_FALSE(decodeOpen(c.message).ok()) << c.name;
  EXPECT_FALSE(messageType({}).ok());
}

}  // namespace
}  // namespace rtc::dcep
