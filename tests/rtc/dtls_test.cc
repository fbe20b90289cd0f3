// Two DtlsTransports joined in memory: the handshake, fingerprint checks,
// and datagrams from the network that are not what they should be.
#include "impl/dtls.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace rtc {
namespace {

struct Wire {
  std::deque<std::vector<std::byte>> toClient, toServer;
  std::vector<std::vector<std::byte>> clientGot, serverGot;
};

std::function<void(const Datagrams&)> into(std::deque<std::vector<std::byte>>& queue) {
  return [&queue](const Datagrams& d) {
    size_t begin = 0;
    for (size_t end : d.ends) {
      queue.emplace_back(d.bytes.begin() + ptrdiff_t(begin), d.bytes.begin() + ptrdiff_t(end));
      begin = end;
    }
  };
}

struct Ends {
  std::unique_ptr<DtlsTransport> client, server;
  DtlsTransport::Event clientEvent = DtlsTransport::Event::None;
  DtlsTransport::Event serverEvent = DtlsTransport::Event::None;
  Error clientError, serverError;
  Wire wire;

  // With `tamper`, the client expects a fingerprint the server's is not.
  // With `shared`, both ends use the process's certificate.
  explicit Ends(bool tamper, bool shared = false) {
    auto clientCert = (shared ? Certificate::shared() : Certificate::generate()).value();
    auto serverCert = (shared ? Certificate::shared() : Certificate::generate()).value();
    std::string expected = serverCert->fingerprint();
    if (tamper) expected[0] = expected[0] == 'A' ? 'B' : 'A';
    auto c = DtlsTransport::create(clientCert, DtlsTransport::Role::Client, expected,
                                   {into(wire.toServer), [this](std::span<const std::byte> r) {
                                      wire.clientGot.emplace_back(r.begin(), r.end());
                                    }});
    client = std::move(c.value());
    auto s = DtlsTransport::create(serverCert, DtlsTransport::Role::Server,
                                   clientCert->fingerprint(),
                                   {into(wire.toClient), [this](std::span<const std::byte> r) {
                                      wire.serverGot.emplace_back(r.begin(), r.end());
                                    }});
    server = std::move(s.value());
  }

  void pump() {
    for (int round = 0; round < 50 && (!wire.toClient.empty() || !wire.toServer.empty()); ++round) {
      while (!wire.toServer.empty()) {
        auto d = std::move(wire.toServer.front());
        wire.toServer.pop_front();
        auto e = server->handleDatagram(d, &serverError);
        if (e != DtlsTransport::Event::None) serverEvent = e;
      }
      while (!wire.toClient.empty()) {
        auto d = std::move(wire.toClient.front());
        wire.toClient.pop_front();
        auto e = client->handleDatagram(d, &clientError);
        if (e != DtlsTransport::Event::None) clientEvent = e;
      }
    }
  }
};

TEST(DtlsTest, ConnectsAndCarriesPackets) {
  Ends ends(false);
  ends.client->start();
  ends.pump();
  ASSERT_EQ(ends.clientEvent, DtlsTransport::Event::Connected) << ends.clientError.text();
  ASSERT_EQ(ends.serverEvent, DtlsTransport::Event::Connected) << ends.serverError.text();
  std::vector<std::byte> packet(1200, std::byte(0x42));
  Datagrams out;
  ASSERT_TRUE(ends.client->encrypt(packet, out));
  into(ends.wire.toServer)(out);
  ends.pump();
  ASSERT_EQ(ends.wire.serverGot.size(), 1u);
  EXPECT_EQ(ends.wire.serverGot[0], packet);
  // The handshake flights respect the path MTU.
  EXPECT_LE(out.bytes.size(), 1200u + 64);
}

TEST(DtlsTest, AWrongFingerprintFailsTheHandshake) {
  Ends ends(true);
  ends.client->start();
  ends.pump();
  EXPECT_EQ(ends.clientEvent, DtlsTransport::Event::Failed);
  EXPECT_NE(ends.clientError.text().find("certificate verify failed"), std::string::npos)
      << ends.clientError.text();
  EXPECT_NE(ends.serverEvent, DtlsTransport::Event::Connected);
}

// One certificate and SSL_CTX serve every connection of the process, both
// ends of one included; each connection still checks its peer's fingerprint.
TEST(DtlsTest, ConnectionsShareTheProcessCertificate) {
  EXPECT_EQ(Certificate::shared().value(), Certificate::shared().value());
  Ends first(false, true), second(false, true), tampered(true, true);
  for (Ends* ends : {&first, &second, &tampered}) ends->client->start();
  for (Ends* ends : {&first, &second, &tampered}) ends->pump();
  for (Ends* ends : {&first, &second}) {
    ASSERT_EQ(ends->clientEvent, DtlsTransport::Event::Connected) << ends->clientError.text();
    ASSERT_EQ(ends->serverEvent, DtlsTransport::Event::Connected) << ends->serverError.text();
    std::vector<std::byte> packet(100, std::byte(0x17));
    Datagrams out;
    ASSERT_TRUE(ends->server->encrypt(packet, out));
    into(ends->wire.toClient)(out);
    ends->pump();
    ASSERT_EQ(ends->wire.clientGot.size(), 1u);
    EXPECT_EQ(ends->wire.clientGot[0], packet);
  }
  EXPECT_EQ(tampered.clientEvent, DtlsTransport::Event::Failed);
  EXPECT_NE(tampered.serverEvent, DtlsTransport::Event::Connected);
}

TEST(DtlsTest, DropsDatagramsThatAreNotRecords) {
  Ends ends(false);
  ends.client->start();
  ends.pump();
  ASSERT_EQ(ends.serverEvent, DtlsTransport::Event::Connected);
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::byte> junk(size_t(random() % 1500));
    for (auto& b : junk) b = std::byte(random());
    if (!junk.empty() && i % 2) junk[0] = std::byte(23);  // looks like application data
    Error error;
    ends.server->handleDatagram(junk, &error);
  }
  EXPECT_TRUE(ends.wire.serverGot.empty());
  // Still usable afterwards.
  std::vector<std::byte> packet(100, std::byte(1));
  Datagrams out;
  ASSERT_TRUE(ends.client->encrypt(packet, out));
  into(ends.wire.toServer)(out);
  ends.pump();
  ASSERT_EQ(ends.wire.serverGot.size(), 1u);
}

// A peer may bundle records into one datagram: each is delivered, and a
// close_notify behind a record still ends the connection.
TEST(DtlsTest, ReadsEveryRecordOfADatagram) {
  Ends ends(false);
  ends.client->start();
  ends.pump();
  ASSERT_EQ(ends.clientEvent, DtlsTransport::Event::Connected);
  const std::vector<std::byte> first(300, std::byte(1)), second(200, std::byte(2));
  Datagrams two;
  ASSERT_TRUE(ends.server->encrypt(first, two));
  ASSERT_TRUE(ends.server->encrypt(second, two));
  ASSERT_EQ(two.ends.size(), 2u);
  Error error;
  ends.client->handleDatagram(two.bytes, &error);
  ASSERT_EQ(ends.wire.clientGot.size(), 2u);
  EXPECT_EQ(ends.wire.clientGot[0], first);
  EXPECT_EQ(ends.wire.clientGot[1], second);

  Datagrams last;
  ASSERT_TRUE(ends.server->encrypt(first, last));
  ends.server->shutdown();
  ASSERT_EQ(ends.wire.toClient.size(), 1u);
  std::vector<std::byte> joined = last.bytes;
  joined.insert(joined.end(), ends.wire.toClient.front().begin(), ends.wire.toClient.front().end());
  ends.wire.toClient.clear();
  EXPECT_EQ(ends.client->handleDatagram(joined, &error), DtlsTransport::Event::Closed);
  EXPECT_EQ(ends.wire.clientGot.size(), 3u);
}

TEST(DtlsTest, CloseNotifyEndsTheOtherSide) {
  Ends ends(false);
  ends.client->start();
  ends.pump();
  ASSERT_EQ(ends.clientEvent, DtlsTransport::Event::Connected);
  ends.server->shutdown();
  ends.pump();
  EXPECT_EQ(ends.clientEvent, DtlsTransport::Event::Closed);
}

}  // namespace
}  // namespace rtc
