// The responder against checks built by libnice's STUN library as a peer
// would send them: what it answers, the answer as the peer's agent reads it,
// and what it leaves to libnice.
#include "impl/binding_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stun/usages/ice.h>

#include <cstring>
#include <string>
#include <vector>

namespace rtc {
namespace {

const uint16_t kPeerKnown[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                               STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, 0};

sockaddr_storage peerAddress(socklen_t* length) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(40123);
  inet_pton(AF_INET, "192.0.2.7", &a.sin_addr);
  *length = sizeof a;
  return s;
}

// The peer's side: an agent that sends checks and reads the answers.
struct Peer {
  StunAgent agent;
  Peer() {
    stun_agent_init(&agent, kPeerKnown, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                        STUN_AGENT_USAGE_USE_FINGERPRINT));
  }
  std::vector<std::byte> check(const std::string& username, const std::string& password,
                               bool controlling) {
    std::vector<std::byte> buffer(1024);
    StunMessage m;
    const size_t n = stun_usage_ice_conncheck_create(
        &agent, &m, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size(),
        reinterpret_cast<const uint8_t*>(username.data()), username.size(),
        reinterpret_cast<const uint8_t*>(password.data()), password.size(), true, controlling,
        0x6e7f00ff, 0x1234, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    buffer.resize(n);
    return buffer;
  }
  std::vector<std::byte> keepalive() {
    std::vector<std::byte> buffer(1024);
    StunMessage m;
    stun_agent_init_indication(&agent, &m, reinterpret_cast<uint8_t*>(buffer.data()),
                               buffer.size(), STUN_BINDING);
    buffer.resize(stun_agent_finish_message(&agent, &m, nullptr, 0));
    return buffer;
  }
  // Whether `answer` verifies as the answer to one of our checks under the
  // peer's view of our password, and the address it says we saw.
  bool read(const std::vector<std::byte>& answer, const std::string& password,
            std::string* mapped) {
    StunDefaultValidaterData key[2] = {
        {nullptr, 0, reinterpret_cast<uint8_t*>(const_cast<char*>(password.data())),
         password.size()},
        {nullptr, 0, nullptr, 0}};
    StunMessage m;
    if (stun_agent_validate(&agent, &m, reinterpret_cast<const uint8_t*>(answer.data()),
                            answer.size(), stun_agent_default_validater,
                            key) != STUN_VALIDATION_SUCCESS)
      return false;
    if (stun_message_get_class(&m) != STUN_RESPONSE) return false;
    sockaddr_storage seen{};
    socklen_t length = sizeof seen;
    if (stun_usage_ice_conncheck_process(&m, &seen, &length,
                                         STUN_USAGE_ICE_COMPATIBILITY_RFC5245) !=
        STUN_USAGE_ICE_RETURN_SUCCESS)
      return false;
    const auto& a = reinterpret_cast<const sockaddr_in&>(seen);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    *mapped = std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    return true;
  }
};

using Verdict = BindingResponder::Verdict;

struct Case {
  const char* name;
  std::string username, password;
  bool peerControlling;
  Verdict verdict;
};

// We are "LOCL" (password "ourpassword0123456789x"), controlled; the peer
// is "RMTE".
const Case kCases[] = {
    {"a check for us", "LOCL:RMTE", "ourpassword0123456789x", true, Verdict::Answered},
    {"signed with another password", "LOCL:RMTE", "notourpassword01234567", true,
     Verdict::Foreign},
    {"for another agent", "OTHR:RMTE", "ourpassword0123456789x", true, Verdict::Foreign},
    {"from another peer", "LOCL:ELSE", "ourpassword0123456789x", true, Verdict::Foreign},
    // Both controlled: a conflict only libnice, with its tie-breaker, decides.
    {"a role conflict", "LOCL:RMTE", "ourpassword0123456789x", false, Verdict::Foreign},
};

TEST(BindingResponder, AnswersOnlyChecksThatAreOurs) {
  socklen_t length;
  const sockaddr_storage from = peerAddress(&length);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BindingResponder responder("LOCL", "ourpassword0123456789x", "RMTE", false);
    Peer peer;
    std::vector<std::byte> answer;
    EXPECT_EQ(responder.handle(peer.check(c.username, c.password, c.peerControlling), from,
                               length, answer),
              c.verdict);
    if (c.verdict != Verdict::Answered) {
      EXPECT_TRUE(answer.empty());
      continue;
    }
    std::string mapped;
    ASSERT_TRUE(peer.read(answer, c.password, &mapped));
    EXPECT_EQ(mapped, "192.0.2.7:40123");
  }
}

TEST(BindingResponder, IgnoresKeepalivesAndLeavesOtherStunToLibnice) {
  socklen_t length;
  const sockaddr_storage from = peerAddress(&length);
  BindingResponder responder("LOCL", "ourpassword0123456789x", "RMTE", true);
  Peer peer;
  std::vector<std::byte> answer;
  EXPECT_EQ(responder.handle(peer.keepalive(), from, length, answer), Verdict::Ignored);

  // Our own answer coming back is a response, not a check.
  Peer other;
  ASSERT_EQ(responder.handle(other.check("LOCL:RMTE", "ourpassword0123456789x", false), from,
                             length, answer),
            Verdict::Answered);
  std::vector<std::byte> unused;
  EXPECT_EQ(responder.handle(answer, from, length, unused), Verdict::Foreign);

  // A check cut short, and bytes that are no STUN at all.
  std::vector<std::byte> cut = peer.check("LOCL:RMTE", "ourpassword0123456789x", false);
  cut.resize(cut.size() - 4);
  EXPECT_EQ(responder.handle(cut, from, length, unused), Verdict::Foreign);
  const std::vector<std::byte> noise(40, std::byte{1});
  EXPECT_EQ(responder.handle(noise, from, length, unused), Verdict::Foreign);
}

}  // namespace
}  // namespace rtc
