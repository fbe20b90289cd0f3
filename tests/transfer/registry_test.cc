#include "transfer/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "transfer/context.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace gd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A transfer registered through runRegistered on a thread of its own, whose
// run hands every inbox item to the test. With `gated`, the run takes an
// item only after the test has let it (allowTake), so that its inbox can be
// filled. It ends on the empty value, or when the test calls finish(); like
// every run it raises its inbox's done on the way out.
class fakeRun {
 public:
  fakeRun(transferRegistry& transfers, std::string id, std::string peer, Direction direction, bool gated = false)
      : id_(std::move(id)), peer_(std::move(peer)), direction_(direction), gated_(gated) {
    thread_ = std::thread([this, &transfers] {
      result_ = runRegistered(transfers, id_, peer_, direction_, [this](const std::shared_ptr<transferredFile>& tr) {
        entry_ = tr;
        started_.raise();
        {
          struct raiseDone {
            Signal& s;
            ~raiseDone() { s.raise(); }
          } doneOnExit{tr->writer->done};
          for (;;) {
            if (gated_ && select({&tokens_, &finish_}) == 1) break;
            if (gated_) tokens_.tryRecv();
            size_t which = select({&tr->writer->ch, &finish_});
            if (which == 1) break;
            std::optional<inboxItem> item = tr->writer->ch.tryRecv();
            if (!item) continue;
            seen_.send(*item);
            if (!*item) break;
          }
        }
        // done is raised; the entry stays until the test lets the run return.
        ranOut_.raise();
        release_.wait();
        return Error("run's own result");
      });
      registeredOrRefused_.raise();
    });
    Subscription sub{&started_, &registeredOrRefused_};
    while (!started_.raised() && !registeredOrRefused_.raised()) sub.wait();
  }
  ~fakeRun() {
    finish();
    if (thread_.joinable()) thread_.join();
  }

  bool registered() const { return started_.raised(); }
  // The next item the run took from its inbox: a message, or the empty
  // value. A deadline only keeps a fault from hanging the test.
  std::optional<inboxItem> nextSeen() {
    for (int i = 0; i < 1000; ++i) {
      if (auto item = seen_.tryRecv()) return item;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // The next item, which must be a message.
  // Its type and id, as "type/id".
  std::string nextMessage() {
    std::optional<inboxItem> item = nextSeen();
    if (!item || !*item) {
      ADD_FAILURE() << (item ? "the empty value" : "nothing") << " instead of a message";
      return "";
    }
    const transferMessage& m = **item;
    return m.type + "/" + (m.id.ok() ? m.id.value() : "?");
  }
  // Whether the next item is the empty value.
  bool nextIsEnd() {
    std::optional<inboxItem> item = nextSeen();
    return item && !*item;
  }
  bool sawNothing() const { return seen_.size() == 0; }
  void allowTake() { tokens_.send(1); }
  // Makes the run stop reading and return at once.
  void finish() {
    finish_.raise();
    release_.raise();
  }
  // Makes the run stop reading, but holds it before it returns, so that its
  // entry is still registered while done is already raised.
  void stopReading() {
    finish_.raise();
    ranOut_.wait();
  }
  // Lets a run that stopped reading return; waits until its entry is gone.
  Error join() {
    release_.raise();
    thread_.join();
    return result_;
  }
  void waitEnded() { ranOut_.wait(); }
  const std::shared_ptr<transferredFile>& entry() const { return entry_; }

 private:
  std::string id_, peer_;
  Direction direction_;
  bool gated_;
  std::thread thread_;
  std::shared_ptr<transferredFile> entry_;
  Chan<inboxItem> seen_{64};
  Chan<int> tokens_{64};
  Signal started_, registeredOrRefused_, finish_, release_, ranOut_;
  Error result_;
};

transferMessage msgOf(const json& value) { return decodeTransferMessage(value).take(); }
transferMessage msg(const std::string& type, const std::string& id) { return msgOf({{"type", type}, {"id", id}}); }

// Each test has a registry of its own, as each session has.
class RegistryTest : public ::testing::Test {
 protected:
  transferRegistry transfers;
};
class Routing : public RegistryTest {};
class Registration : public RegistryTest {};
class Abort : public RegistryTest {};
class Inbox : public RegistryTest {};

TEST(MakeId, ElevenCharactersOfTheUrlSafeAlphabet) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> ids;
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    std::string id = makeId();
    ASSERT_EQ(id.size(), 11u) << id;
    for (char c : id) ASSERT_NE(alphabet.find(c), std::string::npos) << id;
    // The last character carries 4 bits and two zero bits.
    ASSERT_EQ(alphabet.find(id[10]) % 4, 0u) << id;
    used.insert(id.begin(), id.begin() + 10);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2000u);       // 64 random bits do not repeat
  EXPECT_EQ(used.size(), 64u);        // every symbol shows up, "-" and "_" included
}

// A message as it enters: decoded, then routed. The type is looked at
// before the id, and a message whose type is no string never reaches the
// registry.
TEST_F(Routing, RefusesMalformedMessagesTypeFirst) {
  auto route = [&](const json& value) {
    Result<transferMessage> m = decodeTransferMessage(value);
    return m.ok() ? gotMessage(transfers, "peer-malformed", m.value()) : m.error();
  };
  struct Case {
    json value;
    std::string error;
  } cases[] = {
      {json::object(), "Unexpected type for type"},
      {json{{"id", "x"}}, "Unexpected type for type"},
      {json{{"type", 1.0}, {"id", "x"}}, "Unexpected type for type"},
      {json{{"type", nullptr}, {"id", 2.0}}, "Unexpected type for type"},
      {json{{"type", "offer"}}, "Bad type for id"},
      {json{{"type", "answer"}, {"id", 5.0}}, "Bad type for id"},
      {json{{"type", "answer"}, {"id", json::array({"x"})}}, "Bad type for id"},
      {json{{"type", "answer"}, {"id", "nobody-has-this"}}, "unknown transfer"},
      {json{{"Type", "answer"}, {"Id", "x"}}, "Unexpected type for type"},
  };
  for (const Case& c : cases) {
    Error err = route(c.value);
    EXPECT_EQ(err.text(), c.error) << c.value.dump();
  }
}

TEST_F(Routing, DirectionOfEachType) {
  struct Case {
    std::string type;
    Direction direction;
  } cases[] = {
      {"offer", Direction::upload},      {"reject", Direction::upload},   {"downice", Direction::upload},
      {"abort", Direction::upload},      {"answer", Direction::download}, {"upice", Direction::download},
      {"cancel", Direction::download},   {"invented", Direction::download}, {"Offer", Direction::download},
  };
  fakeRun up(transfers, "same-id", "peer-dir", Direction::upload);
  fakeRun down(transfers, "same-id", "peer-dir", Direction::download);
  ASSERT_TRUE(up.registered());
  ASSERT_TRUE(down.registered());
  for (const Case& c : cases) {
    ASSERT_FALSE(gotMessage(transfers, "peer-dir", msg(c.type, "same-id"))) << c.type;
    fakeRun& target = c.direction == Direction::upload ? up : down;
    EXPECT_EQ(target.nextMessage(), c.type + "/same-id");
  }
  EXPECT_TRUE(up.sawNothing());
  EXPECT_TRUE(down.sawNothing());
}

TEST_F(Routing, DirectionIsPartOfTheKey) {
  fakeRun down(transfers, "only-down", "peer-key", Direction::download);
  EXPECT_EQ(gotMessage(transfers, "peer-key", msg("reject", "only-down")).text(), "unknown transfer");
  EXPECT_EQ(gotMessage(transfers, "peer-key", msg("abort", "only-down")).text(), "unknown transfer");
  fakeRun up(transfers, "only-up", "peer-key", Direction::upload);
  EXPECT_EQ(gotMessage(transfers, "peer-key", msg("answer", "only-up")).text(), "unknown transfer");
  EXPECT_TRUE(down.sawNothing());
  EXPECT_TRUE(up.sawNothing());
}

TEST_F(Routing, SameIdFromTwoPeersAreTwoTransfers) {
  fakeRun a(transfers, "shared", "peer-a", Direction::download);
  fakeRun b(transfers, "shared", "peer-b", Direction::download);
  ASSERT_TRUE(a.registered());
  ASSERT_TRUE(b.registered());
  ASSERT_FALSE(gotMessage(transfers, "peer-b", msg("answer", "shared")));
  ASSERT_FALSE(gotMessage(transfers, "peer-a", msg("upice", "shared")));
  EXPECT_TRUE(b.nextMessage().starts_with("answer/"));
  EXPECT_TRUE(a.nextMessage().starts_with("upice/"));
  EXPECT_EQ(gotMessage(transfers, "peer-c", msg("answer", "shared")).text(), "unknown transfer");
  EXPECT_TRUE(a.sawNothing());
  EXPECT_TRUE(b.sawNothing());
}

TEST_F(Registration, DuplicateIsRefusedThenRegisteredAnewAfterRemoval) {
  auto first = std::make_unique<fakeRun>(transfers, "dup", "peer-dup", Direction::download);
  ASSERT_TRUE(first->registered());

  bool called = false;
  Error err = runRegistered(transfers, "dup", "peer-dup", Direction::download, [&](const std::shared_ptr<transferredFile>&) {
    called = true;
    return Error();
  });
  EXPECT_EQ(err.text(), "duplicate transfer");
  EXPECT_FALSE(called);
  // The present transfer is untouched and still reachable.
  ASSERT_FALSE(gotMessage(transfers, "peer-dup", msg("answer", "dup")));
  EXPECT_TRUE(first->nextMessage().starts_with("answer/"));

  first->finish();
  EXPECT_EQ(first->join().text(), "run's own result");  // the run's result, unchanged
  EXPECT_EQ(gotMessage(transfers, "peer-dup", msg("answer", "dup")).text(), "unknown transfer");

  Error again = runRegistered(transfers, "dup", "peer-dup", Direction::download, [&](const std::shared_ptr<transferredFile>& tr) {
    called = true;
    EXPECT_EQ(transfers.lookup({"dup", "peer-dup", Direction::download}), tr);
    tr->writer->done.raise();
    return Error();
  });
  EXPECT_FALSE(again);
  EXPECT_TRUE(called);
  EXPECT_EQ(transfers.lookup({"dup", "peer-dup", Direction::download}), nullptr);
}

TEST_F(Registration, EntryIsCompleteAndRemovedOnEveryWayOut) {
  std::shared_ptr<transferredFile> seen;
  Error err = runRegistered(transfers, "ways-out", "peer-ways", Direction::upload, [&](const std::shared_ptr<transferredFile>& tr) {
    seen = tr;
    EXPECT_EQ(transfers.lookup({"ways-out", "peer-ways", Direction::upload}), tr);
    return Error("failed run");
  });
  EXPECT_EQ(err.text(), "failed run");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->id, "ways-out");
  EXPECT_EQ(seen->peerId, "peer-ways");
  EXPECT_EQ(seen->direction, Direction::upload);
  EXPECT_EQ(transfers.lookup({"ways-out", "peer-ways", Direction::upload}), nullptr);
}

TEST(RunRegistration, ReceiveFileNeedsAStringId) {
  writer<clientMessage> outbox(8);
  TransferContext ctx(outbox, "MYID0123456", ".");
  for (const json& invite : {json{{"type", "invite"}}, json{{"type", "invite"}, {"id", 7.0}},
                             json{{"type", "invite"}, {"id", nullptr}}}) {
    EXPECT_EQ(receiveFile(ctx, "peer-badid", msgOf(invite)).text(), "Bad type for id") << invite.dump();
    EXPECT_EQ(ctx.transfers.size(), 0u);
  }
  EXPECT_EQ(outbox.ch.size(), 0u);  // nothing goes to the peer
}

TEST(RunRegistration, FailedUploadIsRemoved) {
  writer<clientMessage> outbox(8);
  TransferContext ctx(outbox, "MYID0123456", ".");
  Error err = sendFile(ctx, "peer-nofile", "/nonexistent/dir/file");
  EXPECT_TRUE(err);
  EXPECT_EQ(ctx.transfers.size(), 0u);
  EXPECT_EQ(outbox.ch.size(), 0u);
}

TEST_F(Abort, EndsOnlyThatPeersTransfers) {
  abortTransfers(transfers, "");  // nothing registered: returns at once
  fakeRun a1(transfers, "t1", "peer-leaving", Direction::upload);
  fakeRun a2(transfers, "t2", "peer-leaving", Direction::download);
  fakeRun b(transfers, "t1", "peer-staying", Direction::upload);
  abortTransfers(transfers, "peer-leaving");
  EXPECT_TRUE(a1.nextIsEnd());
  EXPECT_TRUE(a2.nextIsEnd());
  EXPECT_TRUE(b.sawNothing());
  a1.waitEnded();
  a2.waitEnded();
  ASSERT_FALSE(gotMessage(transfers, "peer-staying", msg("offer", "t1")));
  EXPECT_TRUE(b.nextMessage().starts_with("offer/"));
  abortTransfers(transfers, "");
  EXPECT_TRUE(b.nextIsEnd());
}

TEST_F(Abort, PeerIdsAreComparedExactly) {
  fakeRun run(transfers, "t", "Peer-Case", Direction::download);
  abortTransfers(transfers, "peer-case");
  abortTransfers(transfers, "Peer-Cas");
  ASSERT_FALSE(gotMessage(transfers, "Peer-Case", msg("answer", "t")));
  EXPECT_TRUE(run.nextMessage().starts_with("answer/"));
}

TEST_F(Inbox, EndedTransferAnswersEofAtOnce) {
  fakeRun run(transfers, "ended", "peer-ended", Direction::download, /*gated=*/true);
  // Fill the inbox, then end the run while its entry is still registered.
  for (int i = 0; i < static_cast<int>(kInboxCapacity); ++i) {
    ASSERT_FALSE(gotMessage(transfers, "peer-ended", msg("upice", "ended")));
  }
  run.stopReading();
  EXPECT_TRUE(gotMessage(transfers, "peer-ended", msg("upice", "ended")).isEof());
  abortTransfers(transfers, "peer-ended");  // must not wait either
  EXPECT_TRUE(run.sawNothing());
  run.join();
  EXPECT_EQ(gotMessage(transfers, "peer-ended", msg("upice", "ended")).text(), "unknown transfer");
}

// A full inbox holds the caller back until the run takes an item (success)
// or ends (EOF), and no longer.
TEST_F(Inbox, FullInboxHoldsBackUntilTheRunTakesOrEnds) {
  for (bool endInsteadOfTake : {false, true}) {
    SCOPED_TRACE(endInsteadOfTake ? "run ends" : "run takes");
    fakeRun run(transfers, "busy", "peer-busy", Direction::upload, /*gated=*/true);
    for (int i = 0; i < static_cast<int>(kInboxCapacity); ++i) {
      ASSERT_FALSE(gotMessage(transfers, "peer-busy", msg("downice", "busy")));
    }
    Signal returned;
    Error result;
    std::thread caller([&] {
      result = gotMessage(transfers, "peer-busy", msg("offer", "busy"));
      returned.raise();
    });
    std::this_thread::sleep_for(50ms);  // room for a wrong early return
    EXPECT_FALSE(returned.raised());
    if (endInsteadOfTake) {
      run.stopReading();
    } else {
      run.allowTake();
    }
    returned.wait();
    caller.join();
    if (endInsteadOfTake) {
      EXPECT_TRUE(result.isEof()) << result.text();
    } else {
      EXPECT_FALSE(result) << result.text();
      EXPECT_EQ(run.entry()->writer->ch.size(), kInboxCapacity);
    }
  }
}

TEST_F(Inbox, AbortWaitsForAFullInboxWithoutLockingTheRegistry) {
  fakeRun busy(transfers, "full", "peer-full", Direction::upload, /*gated=*/true);
  for (int i = 0; i < static_cast<int>(kInboxCapacity); ++i) {
    ASSERT_FALSE(gotMessage(transfers, "peer-full", msg("downice", "full")));
  }
  Signal returned;
  std::thread aborter([&] {
    abortTransfers(transfers, "peer-full");
    returned.raise();
  });
  // While abortTransfers waits, other transfers register, route and leave.
  {
    fakeRun other(transfers, "other", "peer-other", Direction::download);
    ASSERT_TRUE(other.registered());
    ASSERT_FALSE(gotMessage(transfers, "peer-other", msg("answer", "other")));
    EXPECT_TRUE(other.nextMessage().starts_with("answer/"));
  }
  EXPECT_FALSE(returned.raised());
  busy.allowTake();
  returned.wait();
  aborter.join();
}

}  // namespace
}  // namespace gd
