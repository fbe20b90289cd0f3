// Two DtlsTransports joined in memory: the handshake, fingerprint checks,
// and datagrams from the network that are not what they should be.
#include "impl/dtls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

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
  // With `shared`, both ends use the process's certificate. With `suite`,
  // the client offers that cipher suite only.
  explicit Ends(bool tamper, bool shared = false, const char* suite = nullptr) {
    auto clientCert = (shared ? Certificate::shared() : Certificate::generate()).value();
    auto serverCert = (shared ? Certificate::shared() : Certificate::generate()).value();
    if (suite) SSL_CTX_set_cipher_list(clientCert->context(), suite);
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

TEST(DtlsTest, RecordsAsLargeAsTheLargestPacket) {
  Ends ends(false);
  ends.client->start();
  ends.pump();
  ASSERT_EQ(ends.clientEvent, DtlsTransport::Event::Connected) << ends.clientError.text();
  const size_t overhead = ends.client->recordOverhead();
  // AES-GCM: a 13-byte header, an 8-byte explicit nonce, a 16-byte tag.
  EXPECT_EQ(overhead, 37u);
  for (size_t size : {size_t(1200), size_t(1201), size_t(1500), size_t(9000), DtlsTransport::kMaxPacket}) {
    std::vector<std::byte> packet(size, std::byte(size & 0xff));
    Datagrams out;
    ASSERT_TRUE(ends.client->encrypt(packet, out)) << size;
    ASSERT_EQ(out.ends.size(), 1u) << size;
    EXPECT_EQ(out.bytes.size(), size + overhead) << size;
    ends.wire.serverGot.clear();
    into(ends.wire.toServer)(out);
    ends.pump();
    ASSERT_EQ(ends.wire.serverGot.size(), 1u) << size;
    EXPECT_EQ(ends.wire.serverGot[0], packet) << size;
  }
  std::vector<std::byte> tooLarge(DtlsTransport::kMaxPacket + 1);
  Datagrams out;
  EXPECT_FALSE(ends.client->encrypt(tooLarge, out));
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

// Records of application data in the order a path that holds some of its
// packets back delivers them, with every suite offered, both ways: each is
// read once, however late, within the replay window; a copy, a record
// older than the window and a forged one are dropped.
TEST(DtlsTest, ReadsRecordsThatArriveLate) {
  const char* suites[] = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                          "ECDHE-ECDSA-CHACHA20-POLY1305"};
  struct Case {
    const char* name;
    size_t records;
    size_t late;      // record 0 arrives after this many others
    bool arrives;     // and is read
  };
  const Case cases[] = {
      {"a little late", 10, 9, true},
      {"past 64 records", 300, 299, true},
      {"at the window's edge", DtlsReader::kWindow, DtlsReader::kWindow - 1, true},
      {"past the window", DtlsReader::kWindow + 2, DtlsReader::kWindow + 1, false},
  };
  for (const char* suite : suites) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(suite) + ", " + c.name);
      Ends ends(false, false, suite);
      ends.client->start();
      ends.pump();
      ASSERT_EQ(ends.clientEvent, DtlsTransport::Event::Connected) << ends.clientError.text();
      ASSERT_EQ(ends.serverEvent, DtlsTransport::Event::Connected) << ends.serverError.text();
      for (const bool toClient : {false, true}) {
        DtlsTransport& from = toClient ? *ends.server : *ends.client;
        DtlsTransport& to = toClient ? *ends.client : *ends.server;
        auto& got = toClient ? ends.wire.clientGot : ends.wire.serverGot;
        got.clear();
        std::vector<std::vector<std::byte>> plain, sent;
        for (size_t i = 0; i < c.records; ++i) {
          plain.emplace_back(100 + i % 50, std::byte(i));
          plain.back()[0] = std::byte(i >> 8);
          Datagrams out;
          ASSERT_TRUE(from.encrypt(plain.back(), out));
          sent.push_back(out.bytes);
        }
        std::vector<size_t> order, expected;
        for (size_t i = 1; i <= c.late; ++i) order.push_back(i);
        order.push_back(0);
        for (size_t i = c.late + 1; i < c.records; ++i) order.push_back(i);
        for (size_t i : order)
          if (i != 0 || c.arrives) expected.push_back(i);
        order.push_back(1);  // a copy
        Error error;
        for (size_t i : order) to.handleDatagram(sent[i], &error);
        // A forged record: one bit of its tag flipped.
        std::vector<std::byte> forged = sent.back();
        forged.back() ^= std::byte(1);
        to.handleDatagram(forged, &error);
        ASSERT_EQ(got.size(), expected.size()) << "to the client " << toClient;
        for (size_t k = 0; k < expected.size(); ++k) EXPECT_TRUE(got[k] == plain[expected[k]]) << k;
      }
    }
  }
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
