#include "signalling/pumps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "ws_test_server.h"

namespace gd {
namespace {

using namespace std::chrono_literals;
using testing::WsPeer;
using testing::WsTestServer;

// Sends standard error to a file for the scope; text() gives what was
// written so far.
class StderrCapture {
 public:
  StderrCapture() : path_(testing::writeTempFile("")) {
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    restore();
    ::unlink(path_.c_str());
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

clientMessage message(std::string type) {
  clientMessage m;
  m.Type = std::move(type);
  return m;
}

// No test may reach a proxy of the machine it runs on.
class PumpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(name);
  }
  void TearDown() override { log::setDebug(false); }
};

// A connected client and server, with the pumps started as start-up starts
// them (writerLoop first, then readerLoop). The destructor shuts down as the
// session does: outbox closed, writer awaited, connection closed.
class Harness {
  // First: the peer's socket lives on the server's I/O context.
  WsTestServer server_;

 public:
  // receiveBuffer: the server's socket receive buffer (0: the system's).
  explicit Harness(bool startPumps = true, int receiveBuffer = 0,
                   std::chrono::milliseconds writeDeadline = kWriteDeadline)
      : server_(std::nullopt, receiveBuffer) {
    auto dialled = std::async(std::launch::async, [&] { return Connection::dial(server_.url(), {}); });
    Result<std::unique_ptr<WsPeer>> p = server_.accept();
    Result<std::unique_ptr<Connection>> c = dialled.get();
    EXPECT_TRUE(c.ok()) << c.error().text();
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!c.ok() || !p.ok()) return;
    conn = c.take();
    peer = p.take();
    if (startPumps) {
      startWriter(writeDeadline);
      startReader();
    }
  }
  ~Harness() {
    if (writer_.joinable()) {
      outbox.ch.close();
      writer_.join();
    }
    if (conn) conn->close();
    incoming.close();  // a reader still handing over a message gives up
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return conn && peer; }

  void startWriter(std::chrono::milliseconds writeDeadline = kWriteDeadline) {
    writer_ = std::thread([this, writeDeadline] { writerLoop(*conn, outbox, writeDeadline); });
  }
  void startReader() {
    reader_ = std::thread([this] { readerLoop(*conn, incoming); });
  }
  void joinWriter() { writer_.join(); }
  void joinReader() { reader_.join(); }

  // The next message the server receives, decoded; it must be one text
  // message ending in a line feed.
  clientMessage serverReads() {
    Result<std::string> r = peer->read();
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return {};
    EXPECT_FALSE(peer->lastWasBinary());
    EXPECT_TRUE(!r.value().empty() && r.value().back() == '\n');
    Result<clientMessage> m = decodeMessage(r.value());
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? m.take() : clientMessage{};
  }

  writer<clientMessage> outbox{8};
  Chan<clientMessage> incoming{1};
  std::unique_ptr<Connection> conn;
  std::unique_ptr<WsPeer> peer;

 private:
  std::thread writer_, reader_;
};

TEST_F(PumpsTest, ClosedOutboxWritesWhatItHoldsThenTheCloseFrame) {
  Harness h(/*startPumps=*/false);
  ASSERT_TRUE(h.ok());
  h.startReader();
  for (const char* type : {"first", "second", "third"}) ASSERT_FALSE(h.outbox.write(message(type)));
  h.outbox.ch.close();
  EXPECT_TRUE(h.outbox.write(message("late")).isEof());
  h.startWriter();
  EXPECT_EQ(h.serverReads().Type, "first");
  EXPECT_EQ(h.serverReads().Type, "second");
  EXPECT_EQ(h.serverReads().Type, "third");
  // Code 1000 with an empty reason: the payload was exactly 03 E8.
  EXPECT_FALSE(h.peer->read().ok());
  EXPECT_EQ(h.peer->reason().code, 1000);
  EXPECT_TRUE(h.peer->reason().reason.empty());
  h.joinWriter();
  EXPECT_TRUE(h.outbox.done.raised());
  // The closing exchange also ends the reader.
  EXPECT_FALSE(h.incoming.recv().has_value());
}

TEST_F(PumpsTest, ServerCloseIsAnsweredAndEndsTheReader) {
  Harness h;
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE(h.peer->close(1001));
  EXPECT_EQ(h.peer->reason().code, 1001);
  EXPECT_FALSE(h.incoming.recv().has_value());
  h.joinReader();
  EXPECT_TRUE(h.incoming.ended());
  // The shutdown that follows still ends the writer.
  h.outbox.ch.close();
  h.joinWriter();
  EXPECT_TRUE(h.outbox.done.raised());
  EXPECT_TRUE(h.outbox.write(message("late")).isEof());
}

TEST_F(PumpsTest, PingIsAnsweredAndNeverReachesIncoming) {
  Harness h;
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE(h.peer->ping("abc"));
  ASSERT_FALSE(h.peer->write(R"({"type":"marker"})"));
  std::optional<clientMessage> first = h.incoming.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Type, "marker");
  ASSERT_FALSE(h.outbox.write(message("reply")));
  EXPECT_EQ(h.serverReads().Type, "reply");
  EXPECT_EQ(h.peer->pongs, std::vector<std::string>{"abc"});
}

TEST_F(PumpsTest, BinaryJsonMessageIsReadLikeText) {
  Harness h;
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE(h.peer->write(R"({"type":"joined","kind":"join"})", /*binary=*/true));
  std::optional<clientMessage> m = h.incoming.recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Type, "joined");
  EXPECT_EQ(m->Kind, "join");
}

TEST_F(PumpsTest, ReaderHandsOverEveryMessageInOrder) {
  Harness h;
  ASSERT_TRUE(h.ok());
  const char* types[] = {"a", "b", "c", "d"};
  for (const char* type : types) ASSERT_FALSE(h.peer->write(std::string(R"({"type":")") + type + R"("})"));
  for (const char* type : types) {
    std::optional<clientMessage> m = h.incoming.recv();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Type, type);
  }
}

TEST_F(PumpsTest, UnreadableMessageEndsTheReader) {
  for (const char* payload : {R"({"type":5})", "not json", ""}) {
    SCOPED_TRACE(payload);
    log::setDebug(true);
    StderrCapture capture;
    {
      Harness h;
      ASSERT_TRUE(h.ok());
      ASSERT_FALSE(h.peer->write(payload));
      EXPECT_FALSE(h.incoming.recv().has_value());
      h.joinReader();
    }
    capture.restore();
    std::string logged = capture.text();
    EXPECT_NE(logged.find(" ReadJSON: "), std::string::npos) << logged;
    EXPECT_EQ(logged.find(" <- "), std::string::npos) << logged;
  }
}

// The server stops reading; big messages fill the TCP buffers until one
// write misses its deadline (shortened here; the program's is 10 s).
TEST_F(PumpsTest, FailedWriteEndsTheWriterButNotTheReader) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "with -debug" : "without -debug");
    log::setDebug(debug);
    StderrCapture capture;
    {
      Harness h(/*startPumps=*/true, /*receiveBuffer=*/16384, /*writeDeadline=*/300ms);
      ASSERT_TRUE(h.ok());
      clientMessage big = message("big");
      big.Value = std::string(1 << 20, 'x');
      bool stopped = false;
      for (int i = 0; i < 200 && !stopped; ++i) stopped = h.outbox.write(big).isEof();
      ASSERT_TRUE(stopped);
      h.joinWriter();
      EXPECT_TRUE(h.outbox.done.raised());
      EXPECT_TRUE(h.outbox.write(message("later")).isEof());
      // Reading goes on.
      ASSERT_FALSE(h.peer->write(R"({"type":"still","unknownKey":1})"));
      std::optional<clientMessage> m = h.incoming.recv();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->Type, "still");
      // The end of the connection ends the reader.
      h.conn->close();
      h.joinReader();
      EXPECT_TRUE(h.incoming.ended());
    }
    capture.restore();
    std::string logged = capture.text();
    if (!debug) {
      EXPECT_EQ(logged, "");
      continue;
    }
    size_t sent = logged.find(" -> {\"type\":\"big\"");
    size_t failed = logged.find(" WriteJSON: write: i/o timeout\n");
    size_t received = logged.find(" <- {\"type\":\"still\"}\n");  // the unknown key left out
    size_t readFailed = logged.find(" ReadJSON: ");
    EXPECT_NE(sent, std::string::npos);
    EXPECT_NE(failed, std::string::npos);
    EXPECT_LT(sent, failed);
    EXPECT_NE(received, std::string::npos);
    EXPECT_NE(readFailed, std::string::npos);
    EXPECT_LT(received, readFailed);
  }
}

TEST_F(PumpsTest, DebugLogsMaskedMessagesBothWays) {
  log::setDebug(true);
  StderrCapture capture;
  clientMessage join = message("join");
  join.Kind = "join";
  join.Password = "secret-password";
  {
    Harness h;
    ASSERT_TRUE(h.ok());
    ASSERT_FALSE(h.outbox.write(join));
    EXPECT_EQ(h.serverReads().Password, "secret-password");
    ASSERT_FALSE(h.peer->write(R"({"type":"handshake","version":["2"]})"));
    ASSERT_TRUE(h.incoming.recv().has_value());
  }
  capture.restore();
  std::string logged = capture.text();
  EXPECT_EQ(logged.find("secret-password"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" -> " + logForm(join) + "\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" <- {\"type\":\"handshake\",\"version\":[\"2\"]}\n"), std::string::npos) << logged;
}

}  // namespace
}  // namespace gd
