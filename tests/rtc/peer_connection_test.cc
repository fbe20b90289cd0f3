// Peer connections in one process: two joined over loopback, and what one gathers.
#include "rtc/rtc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netpath/path.h"
#include "test_support.h"

namespace rtc::test {
namespace {

constexpr size_t kChunk = 16384;

// One direction of a transfer: sends `total` pattern bytes in messages of
// `chunk` bytes, from a thread of its own as the transfer code does.
class Sender {
 public:
  Sender(std::shared_ptr<DataChannel> channel, uint64_t total, uint8_t seed, size_t chunk = kChunk)
      : channel_(std::move(channel)), total_(total), seed_(seed), chunk_(chunk) {}
  void start() {
    thread_ = std::thread([this] {
      std::vector<std::byte> buffer(chunk_);
      for (uint64_t sent = 0; sent < total_ && !stop_;) {
        buffer.resize(std::min<uint64_t>(chunk_, total_ - sent));
        fillPattern(buffer, sent, seed_);
        if (Error e = channel_->send(buffer)) {
          error_ = e.text();
          return;
        }
        sent += buffer.size();
      }
    });
  }
  void stop() {
    stop_ = true;
    finish();
  }
  // Waits until all of it has been handed to send().
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  ~Sender() { stop(); }
  std::string error() const { return error_; }

 private:
  std::shared_ptr<DataChannel> channel_;
  uint64_t total_;
  uint8_t seed_;
  size_t chunk_;
  std::atomic<bool> stop_{false};
  std::string error_;
  std::thread thread_;
};

// One end of a two-way transfer: counts the peer's bytes and answers
// "done" once it has them all; records "done" from the peer.
struct End {
  PatternCheck check;
  uint64_t expect = 0;
  std::atomic<int> messagesAfterClose{0};
  Event gotAll, gotDone, closed, opened;
  std::atomic<bool> closedFlag{false};
  std::string error;

  void attach(const std::shared_ptr<DataChannel>& channel) {
    channel->onOpen([this] { opened.set(); });
    channel->onMessage([this, weak = std::weak_ptr<DataChannel>(channel)](const Message& m) {
      if (closedFlag) ++messagesAfterClose;
      if (!m.binary && m.data.size() == 4 && std::memcmp(m.data.data(), "done", 4) == 0) {
        gotDone.set();
        return;
      }
      check.add(m.data);
      if (check.received == expect) {
        gotAll.set();
        if (auto c = weak.lock()) c->sendText("done");
      }
    });
    channel->onError([this](const Error& e) { error = e.text(); });
    channel->onClose([this] {
      closedFlag = true;
      closed.set();
    });
  }
};

struct TransferCase {
  const char* name;
  bool offererSends;
  bool answererSends;
  bool offererCloses;  // who closes its peer connection after "done"
};

// The case's name is in the test's name; this keeps gtest from listing its bytes.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferTest, MovesSixteenMiBIntactAndCloses) {
  const TransferCase& c = GetParam();
  const uint64_t kTotal = 16ull << 20;
  Pair pair;
  ASSERT_TRUE(pair.offerer && pair.answerer);
  End offerEnd, answerEnd;
  offerEnd.check.seed = 2;  // what the answerer sends
  answerEnd.check.seed = 1;
  offerEnd.expect = c.answererSends ? kTotal : 0;
  answerEnd.expect = c.offererSends ? kTotal : 0;
  std::shared_ptr<DataChannel> offered = pair.connect();
  ASSERT_TRUE(offered);
  offerEnd.attach(offered);
  ASSERT_TRUE(pair.announcedEvent.wait());
  std::shared_ptr<DataChannel> announced = pair.announced();
  answerEnd.attach(announced);
  EXPECT_EQ(announced->label(), "file");
  EXPECT_EQ(announced->readyState(), DataChannelState::Open);
  ASSERT_TRUE(offerEnd.opened.wait());
  EXPECT_NE(offered->id(), announced->id() + 1);  // same stream on both ends
  EXPECT_EQ(offered->id(), announced->id());

  Sender fromOfferer(offered, kTotal, 1), fromAnswerer(announced, kTotal, 2);
  if (c.offererSends) fromOfferer.start();
  if (c.answererSends) fromAnswerer.start();
  if (c.offererSends) {
    ASSERT_TRUE(answerEnd.gotAll.wait())
        << "received " << answerEnd.check.received << " intact " << answerEnd.check.intact
        << " buffered " << offered->bufferedAmount() << " error " << fromOfferer.error();
    ASSERT_TRUE(offerEnd.gotDone.wait());
  }
  if (c.answererSends) {
    ASSERT_TRUE(offerEnd.gotAll.wait());
    ASSERT_TRUE(answerEnd.gotDone.wait());
  }
  fromOfferer.stop();
  fromAnswerer.stop();
  EXPECT_EQ(fromOfferer.error(), "");
  EXPECT_EQ(fromAnswerer.error(), "");
  EXPECT_TRUE(offerEnd.check.intact);
  EXPECT_TRUE(answerEnd.check.intact);

  (c.offererCloses ? pair.offerer : pair.answerer)->close();
  EXPECT_TRUE(offerEnd.closed.wait());
  EXPECT_TRUE(answerEnd.closed.wait());
  EXPECT_EQ(offerEnd.closed.count(), 1);
  EXPECT_EQ(answerEnd.closed.count(), 1);
  EXPECT_EQ(offerEnd.messagesAfterClose + answerEnd.messagesAfterClose, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, TransferTest,
    ::testing::Values(TransferCase{"OffererSendsAnswererCloses", true, false, false},
                      TransferCase{"AnswererSendsOffererCloses", false, true, true},
                      TransferCase{"BothWaysOffererCloses", true, true, true},
                      TransferCase{"BothWaysAnswererCloses", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });


TEST(PeerConnectionTest, RefusesCandidatesBeforeTheRemoteDescription) {
  Pair pair;
  ASSERT_TRUE(pair.offerer);
  IceCandidate early;
  early.candidate = "candidate:1 1 udp 2130706431 127.0.0.1 9999 typ host";
  early.sdpMid = "";
  Error e = pair.offerer->addIceCandidate(early);
  EXPECT_TRUE(e);
  EXPECT_NE(e.text(), "");
  // And it is still refused after a local description alone.
  ASSERT_TRUE(pair.offerer->createDataChannel("file").ok());
  auto offer = pair.offerer->createOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(pair.offerer->setLocalDescription(offer.value()));
  EXPECT_TRUE(pair.offerer->addIceCandidate(early));
}

TEST(PeerConnectionTest, AcceptsCandidatesWhateverTheirMidAndUfrag) {
  Pair pair;
  std::shared_ptr<DataChannel> channel = pair.connect();
  ASSERT_TRUE(channel);
  IceCandidate c;
  c.candidate = "candidate:7 1 udp 2130706431 127.0.0.1 9 typ host";
  c.sdpMid = "";
  c.usernameFragment = std::nullopt;
  EXPECT_FALSE(pair.offerer->addIceCandidate(c));
  c.sdpMid = "data";
  c.sdpMLineIndex = 3;
  c.usernameFragment = "someone-else";
  EXPECT_FALSE(pair.offerer->addIceCandidate(c));
  c.candidate = "candidate:not a candidate";
  EXPECT_TRUE(pair.offerer->addIceCandidate(c));
}

// What a new offerer gathers: its candidates, and its local description once
// gathering has ended.
struct Gathered {
  std::vector<IceCandidate> candidates;
  std::optional<SessionDescription> local;
  int ends = 0;
};

Gathered gather() {
  Gathered g;
  auto pc = PeerConnection::create({});
  EXPECT_TRUE(pc.ok());
  if (!pc.ok()) return g;
  std::mutex m;
  Event ended;
  pc.value()->onIceCandidate([&](const std::optional<IceCandidate>& c) {
    if (!c) {
      ended.set();
      return;
    }
    std::lock_guard lock(m);
    g.candidates.push_back(*c);
  });
  EXPECT_TRUE(pc.value()->createDataChannel("file").ok());
  EXPECT_FALSE(pc.value()->localDescription());
  auto offer = pc.value()->createOffer();
  EXPECT_TRUE(offer.ok());
  if (offer.ok()) {
    EXPECT_FALSE(pc.value()->setLocalDescription(offer.value()));
  }
  EXPECT_TRUE(ended.wait());
  g.ends = ended.count();
  g.local = pc.value()->localDescription();
  pc.value()->close();
  std::lock_guard lock(m);
  return g;
}

bool hasAddress(const std::vector<IceCandidate>& candidates, const std::string& ip) {
  for (const IceCandidate& c : candidates)
    if (c.candidate.find(" " + ip + " ") != std::string::npos) return true;
  return false;
}

// In a namespace with nothing but loopback, that is what is offered.
TEST(PeerConnectionTest, ReportsCandidatesAndPutsThemIntoTheLocalDescription) {
  Gathered g = gather();
  EXPECT_EQ(g.ends, 1);
  ASSERT_TRUE(g.local);
  ASSERT_FALSE(g.candidates.empty());
  for (const IceCandidate& c : g.candidates) {
    EXPECT_EQ(c.candidate.rfind("candidate:", 0), 0u) << c.candidate;
    EXPECT_EQ(c.sdpMid, std::optional<std::string>("0"));
    EXPECT_EQ(c.sdpMLineIndex, std::optional<uint16_t>(0));
    ASSERT_TRUE(c.usernameFragment);
    EXPECT_NE(g.local->sdp.find("a=ice-ufrag:" + *c.usernameFragment), std::string::npos);
    EXPECT_NE(g.local->sdp.find("a=" + c.candidate), std::string::npos) << c.candidate;
  }
  EXPECT_TRUE(hasAddress(g.candidates, "127.0.0.1"));
}

// Where an interface has an address, loopback is not offered: a peer on
// another host would check its own loopback first.
TEST(PeerConnectionTest, OffersNoLoopbackWhereAnInterfaceHasAnAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "an interface of its own needs root";
  std::string error;
  auto path = netpath::Path::create({}, &error);
  if (!path) GTEST_SKIP() << "no emulated path: " << error;
  Gathered g;
  std::thread([&] {
    if (netpath::enterNamespace(path->ns(1))) g = gather();
  }).join();
  EXPECT_TRUE(hasAddress(g.candidates, netpath::Path::address(1))) << g.candidates.size() << " candidates";
  EXPECT_FALSE(hasAddress(g.candidates, "127.0.0.1"));
}

TEST(PeerConnectionTest, TamperedFingerprintFailsTheConnection) {
  Pair pair;
  std::shared_ptr<DataChannel> channel = pair.connect("file", [](std::string sdp) {
    size_t at = sdp.find("a=fingerprint:sha-256 ");
    if (at == std::string::npos) return sdp;
    char& digit = sdp[at + 22];
    digit = digit == 'A' ? 'B' : 'A';
    return sdp;
  });
  ASSERT_TRUE(channel);
  End end;
  end.attach(channel);
  ASSERT_TRUE(end.closed.wait());
  EXPECT_EQ(end.opened.count(), 0);
  EXPECT_NE(end.error, "");
  EXPECT_EQ(pair.answerer ? pair.announcedEvent.count() : 0, 0);
}

TEST(PeerConnectionTest, MessagesKeepTheirKindAndSize) {
  Pair pair;
  std::shared_ptr<DataChannel> offered = pair.connect();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(pair.announcedEvent.wait());
  std::shared_ptr<DataChannel> announced = pair.announced();
  struct Got {
    bool binary;
    std::vector<std::byte> data;
  };
  std::mutex m;
  std::vector<Got> got;
  Event all;
  constexpr size_t kCount = 5;
  announced->onMessage([&](const Message& msg) {
    std::lock_guard lock(m);
    got.push_back({msg.binary, {msg.data.begin(), msg.data.end()}});
    if (got.size() == kCount) all.set();
  });
  Event open;
  offered->onOpen([&] { open.set(); });
  if (offered->readyState() != DataChannelState::Open) {
    ASSERT_TRUE(open.wait());
  }

  std::vector<std::byte> largest(262144), single(1, std::byte(7));
  fillPattern(largest, 0, 9);
  EXPECT_FALSE(offered->sendText("hello"));
  EXPECT_FALSE(offered->sendText(""));
  EXPECT_FALSE(offered->send({}));
  EXPECT_FALSE(offered->send(single));
  EXPECT_FALSE(offered->send(largest));  // arrives in parts, delivered whole
  std::vector<std::byte> tooLarge(262145);
  EXPECT_TRUE(offered->send(tooLarge));
  ASSERT_TRUE(all.wait());
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), kCount);
  EXPECT_FALSE(got[0].binary);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].data.data()), got[0].data.size()),
            "hello");
  EXPECT_FALSE(got[1].binary);
  EXPECT_TRUE(got[1].data.empty());
  EXPECT_TRUE(got[2].binary);
  EXPECT_TRUE(got[2].data.empty());
  EXPECT_TRUE(got[3].binary);
  EXPECT_EQ(got[3].data, single);
  EXPECT_TRUE(got[4].binary);
  EXPECT_TRUE(got[4].data == largest);
}

// Connects `pair` and waits until its channel is open at both ends, with
// `sender` on the offerer's end and `receiver` on the answerer's, which
// checks the pattern and raises `flowing` once it has `bytes`. Null ends
// when that fails.
struct Ends {
  std::shared_ptr<DataChannel> offered, announced;
};
Ends openChannel(Pair& pair, End& sender, End& receiver, uint64_t bytes, Event& flowing) {
  std::shared_ptr<DataChannel> offered = pair.connect();
  if (!offered || !pair.announcedEvent.wait()) return {};
  std::shared_ptr<DataChannel> announced = pair.announced();
  sender.attach(offered);
  receiver.attach(announced);
  announced->onMessage([&receiver, &flowing, bytes](const Message& m) {
    receiver.check.add(m.data);
    if (receiver.check.received >= bytes) flowing.set();
  });
  if (offered->readyState() != DataChannelState::Open && !sender.opened.wait()) return {};
  return {offered, announced};
}

struct CloseCase {
  const char* name;
  bool senderCloses;  // otherwise the receiver closes
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseMidTransferTest : public ::testing::TestWithParam<CloseCase> {};

// Closing a peer connection mid-transfer reaches the other side's channel
// as a close event (through ABORT / close_notify, not a timeout).
TEST_P(CloseMidTransferTest, GivesTheCloseEventOnBothSides) {
  Pair pair;
  End sender, receiver;
  Event halfway;
  auto [offered, announced] = openChannel(pair, sender, receiver, 1u << 20, halfway);
  ASSERT_TRUE(offered);
  Sender pump(offered, 1ull << 40, 0);
  pump.start();
  ASSERT_TRUE(halfway.wait()) << pump.error();
  (GetParam().senderCloses ? pair.offerer : pair.answerer)->close();
  EXPECT_TRUE(sender.closed.wait());
  EXPECT_TRUE(receiver.closed.wait());
  pump.stop();  // its sends now fail, or it was blocked and is released
  EXPECT_EQ(sender.closed.count(), 1);
  EXPECT_EQ(receiver.closed.count(), 1);
  EXPECT_TRUE(receiver.check.intact);
  EXPECT_NE(offered->readyState(), DataChannelState::Open);
}

INSTANTIATE_TEST_SUITE_P(Sides, CloseMidTransferTest,
                         ::testing::Values(CloseCase{"SenderCloses", true},
                                           CloseCase{"ReceiverCloses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sender's own peer connection closes while threads send as fast as
// the channel takes their messages: a thread may be ending its send
// (flushing its batch to the ICE transport) while teardown releases that
// transport. The threads keep below the level where send() waits, so at the
// close they are inside send() rather than parked; each round's close lands
// at another point of their loops.
TEST(PeerConnectionTest, ClosesUnderThreadsThatSend) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    Pair pair;
    End sender, receiver;
    Event flowing;
    auto [offered, announced] = openChannel(pair, sender, receiver, 256u << 10, flowing);
    ASSERT_TRUE(offered);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> pumps;
    for (int i = 0; i < kThreads; ++i)
      pumps.emplace_back([&, i] {
        const std::vector<std::byte> message(256);
        for (;;) {
          while (offered->bufferedAmount() > DataChannel::kSendWaitAbove / 2)
            std::this_thread::yield();
          if (Error e = offered->send(message)) {
            errors[i] = e.text();
            return;
          }
        }
      });
    EXPECT_TRUE(flowing.wait());  // closes in any case: the threads must end
    pair.offerer->close();
    for (auto& pump : pumps) pump.join();  // on their own: a send after close() fails
    for (const std::string& e : errors) EXPECT_NE(e, "");
    EXPECT_TRUE(sender.closed.wait());
    EXPECT_TRUE(receiver.closed.wait());
    EXPECT_EQ(sender.closed.count(), 1);
  }
}

TEST(PeerConnectionTest, ClosesFromInsideAHandler) {
  Pair pair;
  std::shared_ptr<DataChannel> offered = pair.connect();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(pair.announcedEvent.wait());
  std::shared_ptr<DataChannel> announced = pair.announced();
  Event offeredClosed, announcedClosed, handled;
  offered->onClose([&] { offeredClosed.set(); });
  std::shared_ptr<PeerConnection> answerer = pair.answerer;
  announced->onMessage([&, answerer](const Message&) {
    answerer->close();  // must neither deadlock nor run handlers after this one
    handled.set();
  });
  announced->onClose([&] { announcedClosed.set(); });
  Event open;
  offered->onOpen([&] { open.set(); });
  if (offered->readyState() != DataChannelState::Open) {
    ASSERT_TRUE(open.wait());
  }
  ASSERT_FALSE(offered->sendText("close now"));
  EXPECT_TRUE(handled.wait());
  EXPECT_TRUE(announcedClosed.wait());
  EXPECT_TRUE(offeredClosed.wait());
  EXPECT_EQ(handled.count(), 1);
}

TEST(PeerConnectionTest, SurvivesItsLastReferenceDroppedInAHandler) {
  Pair pair;
  std::shared_ptr<DataChannel> offered = pair.connect();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(pair.announcedEvent.wait());
  std::shared_ptr<DataChannel> announced = pair.announced();
  Event offeredClosed, dropped;
  offered->onClose([&] { offeredClosed.set(); });
  auto holder = std::make_shared<std::shared_ptr<PeerConnection>>(pair.takeAnswerer());
  announced->onMessage([&, holder](const Message&) {
    holder->reset();  // the last reference: destroyed on its own event thread
    dropped.set();
  });
  Event open;
  offered->onOpen([&] { open.set(); });
  if (offered->readyState() != DataChannelState::Open) {
    ASSERT_TRUE(open.wait());
  }
  ASSERT_FALSE(offered->sendText("drop it"));
  EXPECT_TRUE(dropped.wait());
  EXPECT_TRUE(offeredClosed.wait());
}

// Peer connections are independent: several transfers at once in one
// process, each association with state of its own.
TEST(PeerConnectionTest, ManyConnectionsAtOnceStayApart) {
  constexpr int kPairs = 8;
  const uint64_t kBytes = 4ull << 20;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<End>> ends(kPairs);
  std::vector<std::unique_ptr<Sender>> senders;
  for (int i = 0; i < kPairs; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ends[i] = std::make_unique<End>();
    ends[i]->expect = kBytes;
    ends[i]->check.seed = uint8_t(i);
  }
  for (int i = 0; i < kPairs; ++i) {
    std::shared_ptr<DataChannel> offered = pairs[i]->connect();
    ASSERT_TRUE(offered);
    ASSERT_TRUE(pairs[i]->announcedEvent.wait());
    ends[i]->attach(pairs[i]->announced());
    Event open;
    offered->onOpen([&open] { open.set(); });
    if (offered->readyState() != DataChannelState::Open) {
      ASSERT_TRUE(open.wait());
    }
    senders.push_back(std::make_unique<Sender>(offered, kBytes, uint8_t(i)));
  }
  for (auto& s : senders) s->start();
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_TRUE(ends[i]->gotAll.wait()) << i;
    EXPECT_TRUE(ends[i]->check.intact) << i;
  }
  for (auto& s : senders) s->stop();
  for (auto& p : pairs) p->offerer->close();
  for (int i = 0; i < kPairs; ++i) EXPECT_TRUE(ends[i]->closed.wait()) << i;
}

// DataChannel::close resets the stream, whichever end closes first: both
// ends report the close, after the messages sent before it, and the peer
// connection stays usable.
struct ChannelCloseCase {
  const char* name;
  bool senderCloses;  // the offerer's end, which sends; otherwise the answerer's
};
void PrintTo(const ChannelCloseCase& c, std::ostream* os) { *os << c.name; }

class ChannelCloseTest : public ::testing::TestWithParam<ChannelCloseCase> {};

TEST_P(ChannelCloseTest, ResetsItsStreamOnly) {
  Pair pair;
  std::shared_ptr<DataChannel> offered = pair.connect();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(pair.announcedEvent.wait());
  std::shared_ptr<DataChannel> announced = pair.announced();
  End offerEnd, answerEnd;
  answerEnd.expect = 1 << 20;
  offerEnd.attach(offered);
  answerEnd.attach(announced);
  if (offered->readyState() != DataChannelState::Open) {
    ASSERT_TRUE(offerEnd.opened.wait());
  }
  {
    Sender pump(offered, 1 << 20, 0);
    pump.start();
    pump.finish();  // all of it queued or sent
    EXPECT_EQ(pump.error(), "");
  }
  if (GetParam().senderCloses) {
    offered->close();
  } else {
    ASSERT_TRUE(answerEnd.gotAll.wait());
    announced->close();
  }
  EXPECT_TRUE(answerEnd.closed.wait());
  EXPECT_TRUE(offerEnd.closed.wait());
  EXPECT_EQ(answerEnd.check.received, 1u << 20);  // nothing lost to the close
  EXPECT_TRUE(answerEnd.check.intact);
  EXPECT_TRUE(offered->send(std::vector<std::byte>(1)));  // closed now
  EXPECT_TRUE(announced->send(std::vector<std::byte>(1)));
  // A second channel on the same connection still opens.
  auto second = pair.offerer->createDataChannel("again");
  ASSERT_TRUE(second.ok());
  Event opened;
  second.value()->onOpen([&] { opened.set(); });
  if (second.value()->readyState() != DataChannelState::Open) {
    EXPECT_TRUE(opened.wait());
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, ChannelCloseTest,
                         ::testing::Values(ChannelCloseCase{"SenderCloses", true},
                                           ChannelCloseCase{"ReceiverCloses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ports of the host candidates in `sdp`.
std::vector<uint16_t> hostPorts(const std::string& sdp) {
  std::vector<uint16_t> ports;
  for (size_t at = sdp.find("a=candidate:"); at != std::string::npos;
       at = sdp.find("a=candidate:", at + 1)) {
    char address[64];
    unsigned port = 0;
    char type[16];
    if (std::sscanf(sdp.c_str() + at, "a=candidate:%*s %*u %*s %*u %63s %u typ %15s", address, &port,
                    type) == 3 &&
        std::strcmp(type, "host") == 0)
      ports.push_back(uint16_t(port));
  }
  return ports;
}

// Once ICE is done the peer connections read their sockets themselves; a
// datagram from an address that is not the peer's (here a stray socket's,
// some looking like STUN, some like DTLS) hands the socket back to libnice,
// and the transfer goes on through libnice to the end.
TEST(PeerConnectionTest, StrayDatagramsMidTransferLeaveItWhole) {
  const uint64_t kTotal = 16ull << 20;
  Pair pair;
  std::shared_ptr<DataChannel> offered = pair.connect();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(pair.announcedEvent.wait());
  End answerEnd;
  answerEnd.expect = kTotal;
  answerEnd.check.seed = 1;
  answerEnd.attach(pair.announced());
  Event open;
  offered->onOpen([&open] { open.set(); });
  if (offered->readyState() != DataChannelState::Open) {
    ASSERT_TRUE(open.wait());
  }
  std::vector<uint16_t> ports = hostPorts(pair.offerer->localDescription()->sdp);
  for (uint16_t p : hostPorts(pair.answerer->localDescription()->sdp)) ports.push_back(p);
  ASSERT_FALSE(ports.empty());

  const int stray = ::socket(AF_INET, SOCK_DGRAM, 0);
  Sender sender(offered, kTotal, 1);
  sender.start();
  const std::byte looksLikeStun[20] = {std::byte{0x00}, std::byte{0x01}};
  const std::byte looksLikeDtls[20] = {std::byte{23}, std::byte{0xfe}, std::byte{0xfd}};
  bool done = false;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       !done && std::chrono::steady_clock::now() < until;) {
    for (uint16_t port : ports) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (const auto* d : {looksLikeStun, looksLikeDtls})
        ::sendto(stray, d, sizeof looksLikeStun, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    done = answerEnd.gotAll.wait(std::chrono::milliseconds(20));
  }
  ::close(stray);
  EXPECT_TRUE(done);
  sender.stop();
  EXPECT_EQ(sender.error(), "");
  EXPECT_TRUE(answerEnd.check.intact);
}

// A datagram that is not ours to read (here a stray socket's; in practice
// most often the answer to a check libnice still had in flight when ICE was
// done) gives the socket back to libnice for a while only: then we read it
// again, with many datagrams per system call.
TEST(PeerConnectionTest, ReadsItsSocketAgainAfterAStrayDatagram) {
  static std::mutex m;
  static int ours = 0, libnices = 0;  // guarded by m: the log's lines of each kind
  setDiagnosticLog([](const std::string& line) {
    std::lock_guard lock(m);
    if (line.find("ice: we read the selected pair's socket") != std::string::npos) ++ours;
    if (line.find("ice: libnice reads the selected pair's socket") != std::string::npos) ++libnices;
  });
  auto waitFor = [](const int& count, int n) {
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(m);
        if (count >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  Pair pair;
  std::shared_ptr<DataChannel> offered = pair.connect();
  ASSERT_TRUE(offered);
  ASSERT_TRUE(pair.announcedEvent.wait());
  ASSERT_TRUE(waitFor(ours, 2)) << "both ends read their sockets once ICE is done";
  int oursBefore, libnicesBefore;
  {
    std::lock_guard lock(m);
    oursBefore = ours;
    libnicesBefore = libnices;
  }
  std::vector<uint16_t> ports = hostPorts(pair.offerer->localDescription()->sdp);
  for (uint16_t p : hostPorts(pair.answerer->localDescription()->sdp)) ports.push_back(p);
  const int stray = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::byte looksLikeDtls[20] = {std::byte{23}, std::byte{0xfe}, std::byte{0xfd}};
  for (uint16_t port : ports) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(stray, looksLikeDtls, sizeof looksLikeDtls, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::close(stray);
  ASSERT_TRUE(waitFor(libnices, libnicesBefore + 1));
  EXPECT_TRUE(waitFor(ours, oursBefore + 1)) << "the socket stayed libnice's";
}

}  // namespace
}  // namespace rtc::test
