#include "transfer/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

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
  fakeRun(std::string id, std::string peer, bool up, bool gated = false)
      : id_(std::move(id)), peer_(std::move(peer)), up_(up), gated_(gated) {
    thread_ = std::thread([this] {
      result_ = runRegistered(id_, peer_, up_, [this](const std::shared_ptr<transferredFile>& tr) {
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
  json nextMessage() {
    std::optional<inboxItem> item = nextSeen();
    if (!item || !*item) {
      ADD_FAILURE() << (item ? "the empty value" : "nothing") << " instead of a message";
      return json();
    }
    return **item;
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
  bool up_, gated_;
  std::thread thread_;
  std::shared_ptr<transferredFile> entry_;
  Chan<inboxItem> seen_{64};
  Chan<int> tokens_{64};
  Signal started_, registeredOrRefused_, finish_, release_, ranOut_;
  Error result_;
};

json msg(const std::string& type, const std::string& id) { return json{{"type", type}, {"id", id}}; }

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

TEST(Routing, RefusesMalformedMessagesTypeFirst) {
  struct Case {
    json value;
    std::string error;
  } cases[] = {
      {json::object(), "Bad type for type"},
      {json{{"id", "x"}}, "Bad type for type"},
      {json{{"type", 1.0}, {"id", "x"}}, "Bad type for type"},
      {json{{"type", nullptr}, {"id", 2.0}}, "Bad type for type"},
      {json{{"type", "offer"}}, "Bad type for id"},
      {json{{"type", "answer"}, {"id", 5.0}}, "Bad type for id"},
      {json{{"type", "answer"}, {"id", json::array({"x"})}}, "Bad type for id"},
      {json{{"type", "answer"}, {"id", "nobody-has-this"}}, "unknown transfer"},
      {json{{"Type", "answer"}, {"Id", "x"}}, "Bad type for type"},
  };
  for (const Case& c : cases) {
    Error err = gotMessage("peer-malformed", c.value);
    EXPECT_EQ(err.text(), c.error) << c.value.dump();
  }
}

TEST(Routing, DirectionOfEachType) {
  struct Case {
    std::string type;
    bool up;
  } cases[] = {
      {"offer", true},   {"reject", true}, {"downice", true}, {"abort", true},
      {"answer", false}, {"upice", false}, {"cancel", false}, {"invented", false},
      {"Offer", false},
  };
  fakeRun up("same-id", "peer-dir", true);
  fakeRun down("same-id", "peer-dir", false);
  ASSERT_TRUE(up.registered());
  ASSERT_TRUE(down.registered());
  for (const Case& c : cases) {
    ASSERT_FALSE(gotMessage("peer-dir", msg(c.type, "same-id"))) << c.type;
    fakeRun& target = c.up ? up : down;
    EXPECT_EQ(target.nextMessage(), msg(c.type, "same-id")) << c.type;
  }
  EXPECT_TRUE(up.sawNothing());
  EXPECT_TRUE(down.sawNothing());
}

TEST(Routing, DirectionIsPartOfTheKey) {
  fakeRun down("only-down", "peer-key", false);
  EXPECT_EQ(gotMessage("peer-key", msg("reject", "only-down")).text(), "unknown transfer");
  EXPECT_EQ(gotMessage("peer-key", msg("abort", "only-down")).text(), "unknown transfer");
  fakeRun up("only-up", "peer-key", true);
  EXPECT_EQ(gotMessage("peer-key", msg("answer", "only-up")).text(), "unknown transfer");
  EXPECT_TRUE(down.sawNothing());
  EXPECT_TRUE(up.sawNothing());
}

TEST(Routing, SameIdFromTwoPeersAreTwoTransfers) {
  fakeRun a("shared", "peer-a", false);
  fakeRun b("shared", "peer-b", false);
  ASSERT_TRUE(a.registered());
  ASSERT_TRUE(b.registered());
  ASSERT_FALSE(gotMessage("peer-b", msg("answer", "shared")));
  ASSERT_FALSE(gotMessage("peer-a", msg("upice", "shared")));
  EXPECT_EQ(b.nextMessage()["type"], "answer");
  EXPECT_EQ(a.nextMessage()["type"], "upice");
  EXPECT_EQ(gotMessage("peer-c", msg("answer", "shared")).text(), "unknown transfer");
  EXPECT_TRUE(a.sawNothing());
  EXPECT_TRUE(b.sawNothing());
}

TEST(Registration, DuplicateIsRefusedThenRegisteredAnewAfterRemoval) {
  auto first = std::make_unique<fakeRun>("dup", "peer-dup", false);
  ASSERT_TRUE(first->registered());

  bool called = false;
  Error err = runRegistered("dup", "peer-dup", false, [&](const std::shared_ptr<transferredFile>&) {
    called = true;
    return Error();
  });
  EXPECT_EQ(err.text(), "duplicate transfer");
  EXPECT_FALSE(called);
  // The present transfer is untouched and still reachable.
  ASSERT_FALSE(gotMessage("peer-dup", msg("answer", "dup")));
  EXPECT_EQ(first->nextMessage()["type"], "answer");

  first->finish();
  EXPECT_EQ(first->join().text(), "run's own result");  // the run's result, unchanged
  EXPECT_EQ(gotMessage("peer-dup", msg("answer", "dup")).text(), "unknown transfer");

  Error again = runRegistered("dup", "peer-dup", false, [&](const std::shared_ptr<transferredFile>& tr) {
    called = true;
    EXPECT_EQ(transfers.lookup({"dup", "peer-dup", false}), tr);
    tr->writer->done.raise();
    return Error();
  });
  EXPECT_FALSE(again);
  EXPECT_TRUE(called);
  EXPECT_EQ(transfers.lookup({"dup", "peer-dup", false}), nullptr);
}

TEST(Registration, EntryIsCompleteAndRemovedOnEveryWayOut) {
  std::shared_ptr<transferredFile> seen;
  Error err = runRegistered("ways-out", "peer-ways", true, [&](const std::shared_ptr<transferredFile>& tr) {
    seen = tr;
    EXPECT_EQ(transfers.lookup({"ways-out", "peer-ways", true}), tr);
    return Error("failed run");
  });
  EXPECT_EQ(err.text(), "failed run");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->id, "ways-out");
  EXPECT_EQ(seen->peerId, "peer-ways");
  EXPECT_TRUE(seen->up);
  EXPECT_EQ(transfers.lookup({"ways-out", "peer-ways", true}), nullptr);
}

TEST(Registration, ReceiveFileNeedsAStringId) {
  writer<clientMessage> outbox(8);
  size_t before = transfers.size();
  for (const json& invite : {json{{"type", "invite"}}, json{{"type", "invite"}, {"id", 7.0}},
                             json{{"type", "invite"}, {"id", nullptr}}}) {
    EXPECT_EQ(receiveFile(outbox, "peer-badid", invite).text(), "Bad type for id") << invite.dump();
    EXPECT_EQ(transfers.size(), before);
  }
  EXPECT_EQ(outbox.ch.size(), 0u);  // nothing goes to the peer
}

TEST(Registration, FailedUploadIsRemoved) {
  writer<clientMessage> outbox(8);
  size_t before = transfers.size();
  Error err = sendFile(outbox, "peer-nofile", "/nonexistent/dir/file");
  EXPECT_TRUE(err);
  EXPECT_EQ(transfers.size(), before);
  EXPECT_EQ(outbox.ch.size(), 0u);
}

TEST(Abort, EndsOnlyThatPeersTransfers) {
  abortTransfers("");  // nothing registered: returns at once
  fakeRun a1("t1", "peer-leaving", true);
  fakeRun a2("t2", "peer-leaving", false);
  fakeRun b("t1", "peer-staying", true);
  abortTransfers("peer-leaving");
  EXPECT_TRUE(a1.nextIsEnd());
  EXPECT_TRUE(a2.nextIsEnd());
  EXPECT_TRUE(b.sawNothing());
  a1.waitEnded();
  a2.waitEnded();
  ASSERT_FALSE(gotMessage("peer-staying", msg("offer", "t1")));
  EXPECT_EQ(b.nextMessage()["type"], "offer");
  abortTransfers("");
  EXPECT_TRUE(b.nextIsEnd());
}

TEST(Abort, PeerIdsAreComparedExactly) {
  fakeRun run("t", "Peer-Case", false);
  abortTransfers("peer-case");
  abortTransfers("Peer-Cas");
  ASSERT_FALSE(gotMessage("Peer-Case", msg("answer", "t")));
  EXPECT_EQ(run.nextMessage()["type"], "answer");
}

TEST(Inbox, EndedTransferAnswersEofAtOnce) {
  fakeRun run("ended", "peer-ended", false, /*gated=*/true);
  // Fill the inbox, then end the run while its entry is still registered.
  for (int i = 0; i < static_cast<int>(kInboxCapacity); ++i) {
    ASSERT_FALSE(gotMessage("peer-ended", msg("upice", "ended")));
  }
  run.stopReading();
  EXPECT_TRUE(gotMessage("peer-ended", msg("upice", "ended")).isEof());
  abortTransfers("peer-ended");  // must not wait either
  EXPECT_TRUE(run.sawNothing());
  run.join();
  EXPECT_EQ(gotMessage("peer-ended", msg("upice", "ended")).text(), "unknown transfer");
}

// A full inbox holds the caller back until the run takes an item (success)
// or ends (EOF), and no longer.
TEST(Inbox, FullInboxHoldsBackUntilTheRunTakesOrEnds) {
  for (bool endInsteadOfTake : {false, true}) {
    SCOPED_TRACE(endInsteadOfTake ? "run ends" : "run takes");
    fakeRun run("busy", "peer-busy", true, /*gated=*/true);
    for (int i = 0; i < static_cast<int>(kInboxCapacity); ++i) {
      ASSERT_FALSE(gotMessage("peer-busy", msg("downice", "busy")));
    }
    Signal returned;
    Error result;
    std::thread caller([&] {
      result = gotMessage("peer-busy", msg("offer", "busy"));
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

TEST(Inbox, AbortWaitsForAFullInboxWithoutLockingTheRegistry) {
  fakeRun busy("full", "peer-full", true, /*gated=*/true);
  for (int i = 0; i < static_cast<int>(kInboxCapacity); ++i) {
    ASSERT_FALSE(gotMessage("peer-full", msg("downice", "full")));
  }
  Signal returned;
  std::thread aborter([&] {
    abortTransfers("peer-full");
    returned.raise();
  });
  // While abortTransfers waits, other transfers register, route and leave.
  {
    fakeRun other("other", "peer-other", false);
    ASSERT_TRUE(other.registered());
    ASSERT_FALSE(gotMessage("peer-other", msg("answer", "other")));
    EXPECT_EQ(other.nextMessage()["type"], "answer");
  }
  EXPECT_FALSE(returned.raised());
  busy.allowTake();
  returned.wait();
  aborter.join();
}

}  // namespace
}  // namespace gd
