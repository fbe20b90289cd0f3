// The session loop seen from outside: the real groupdrop process against the
// test server, which injects the server's messages and records what the
// client sends.
//
// The client handles one message at a time, in order. A test that needs to
// know that something did NOT happen sends a marker after the messages under
// test (a usermessage of a kind "marker-N" of its own, which the client logs
// as "Unexpected usermessage marker-N") and looks only at what came before
// the marker's line.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "log_line.h"
#include "process.h"
#include "temp_dir.h"
#include "signalling/connection.h"

namespace gd::test {
namespace {

using nlohmann::json;

constexpr auto kWait = 15s;

std::unique_ptr<TestServer> startServer(const std::vector<std::string>& args = {}) {
  auto s = TestServer::start(args);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? s.take() : nullptr;
}

// A fresh directory with two small files to send.
class SendDir : public TempDir {
 public:
  SendDir() : TempDir("session") {
    for (const char* name : {"one.txt", "two.bin"}) write(name, std::string("content of ") + name);
  }
  std::vector<std::string> files() const { return {path() + "/one.txt", path() + "/two.bin"}; }
};

// One groupdrop process joined to a group of its own on the shared server.
class Client {
 public:
  Client(TestServer& server, const std::string& group, std::vector<std::string> options,
         const std::vector<std::string>& files = {})
      : server_(server), group_(group) {
    std::vector<std::string> args = std::move(options);
    args.push_back(server.groupUrl(group));
    args.insert(args.end(), files.begin(), files.end());
    auto p = Process::start(binPath("groupdrop"), args);
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (p.ok()) process_ = p.take();
  }

  // Waits until the client is a member of its group; false when it never is.
  bool joined() {
    if (!process_) return false;
    auto m = server_.waitForMember("file-transfer", group_, kWait);
    if (!m) return false;
    id_ = (*m)["id"];
    return true;
  }

  const std::string& id() const { return id_; }
  Process& process() { return *process_; }

  // Injects a message as the server would send it; "$ME" stands for the
  // client's id anywhere in its text.
  void inject(const json& m) {
    std::string text = m.dump();
    for (size_t at; (at = text.find("$ME")) != std::string::npos;) text.replace(at, 3, id_);
    Error err = server_.send(id_, text);
    ASSERT_FALSE(err) << err.text();
  }

  // Sends a marker and waits until the client has handled it; returns the
  // index of the marker's line, or -1 when it never came.
  long sync() {
    std::string kind = "marker-" + std::to_string(++markers_);
    inject({{"type", "usermessage"}, {"kind", kind}, {"dest", id_}, {"value", "m"}});
    auto line = process_->waitForLine(Stream::Err, "Unexpected usermessage " + kind, kWait, nextLine_);
    if (!line) return -1;
    nextLine_ = line->index + 1;
    return static_cast<long>(line->index);
  }

  // The client's stderr lines before line index `end`, from index `begin`.
  std::vector<std::string> linesBetween(size_t begin, size_t end) const {
    std::vector<std::string> all = process_->lines(Stream::Err);
    std::vector<std::string> out;
    for (size_t i = begin; i < end && i < all.size(); ++i) out.push_back(all[i]);
    return out;
  }

  // Every message the client has sent so far.
  std::vector<json> sent() {
    std::vector<json> out;
    auto entries = server_.log();
    EXPECT_TRUE(entries.ok());
    if (!entries.ok()) return out;
    for (const json& e : entries.value()) {
      if (e.value("from", "") == id_ && e.contains("msg")) out.push_back(e["msg"]);
    }
    return out;
  }

  // The invitations the client has sent so far.
  std::vector<json> invites() {
    std::vector<json> out;
    for (const json& m : sent()) {
      if (m.value("type", "") == "usermessage" && m.contains("value") && m["value"].is_object() &&
          m["value"].value("type", "") == "invite") {
        out.push_back(m);
      }
    }
    return out;
  }

  // Waits for a message of the client's that satisfies pred.
  std::optional<json> waitForSent(const std::function<bool(const json&)>& pred) {
    auto e = server_.waitForLog(
        [&](const json& e) { return e.value("from", "") == id_ && e.contains("msg") && pred(e["msg"]); },
        kWait);
    if (!e) return std::nullopt;
    return (*e)["msg"];
  }

  bool sentClose(int code) {
    return server_
        .waitForLog([&](const json& e) { return e.value("from", "") == id_ && e.value("close", 0) == code; },
                    kWait)
        .has_value();
  }

 private:
  TestServer& server_;
  std::string group_;
  std::unique_ptr<Process> process_;
  std::string id_;
  size_t nextLine_ = 0;
  int markers_ = 0;
};

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = startServer().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A group name of its own for every client of the suite.
  static std::string freshGroup() { return "session-" + std::to_string(++groups_); }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static TestServer* server_;
  static int groups_;
};
TestServer* Session::server_ = nullptr;
int Session::groups_ = 0;

json user(const std::string& kind, const std::string& id, const json& username) {
  json m = {{"type", "user"}, {"kind", kind}, {"id", id}};
  if (!username.is_discarded()) m["username"] = username;
  return m;
}
const json kNoUsername = json(json::value_t::discarded);

json fileTransfer(const std::string& source, const json& value) {
  return {{"type", "usermessage"}, {"kind", "filetransfer"}, {"source", source}, {"dest", "$ME"},
          {"value", value}};
}

// --- "user" messages in send mode ------------------------------------------

struct SendStartCase {
  std::string name;
  std::vector<json> before;  // none of these may start the batch
  std::string expectedDest;  // the member that the batch goes to
  std::vector<json> after;   // nor any of these, once it has started
};

TEST_F(Session, SendBatchStartsOnceForTheToMember) {
  const SendStartCase cases[] = {
      {"announced by add", {}, "BOB", {}},
      {"own id ignored", {user("add", "$ME", "bob")}, "BOB", {}},
      {"own id ignored on change", {user("change", "$ME", "bob")}, "BOB", {}},
      {"missing username", {user("add", "NONAME", kNoUsername)}, "BOB", {}},
      {"null username", {user("add", "NULLNAME", nullptr)}, "BOB", {}},
      {"other usernames", {user("add", "BOBBY", "bobby"), user("add", "CAPS", "Bob"), user("add", "EMPTY", "")},
       "BOB", {}},
      {"other kinds", {user("delete", "DEL", "bob"), user("rename", "REN", "bob")}, "BOB", {}},
      {"started once", {}, "BOB", {user("add", "BOB2", "bob"), user("change", "BOB3", "bob"), user("add", "BOB", "bob")}},
  };
  for (const SendStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    SendDir dir;
    Client client(*server_, freshGroup(), {"-to", "bob"}, dir.files());
    ASSERT_TRUE(client.joined());
    for (const json& m : c.before) client.inject(m);
    ASSERT_GE(client.sync(), 0);
    // The member that starts it: by "change" in one case of each kind.
    client.inject(user(c.name == "started once" ? "change" : "add", c.expectedDest, "bob"));
    for (const json& m : c.after) client.inject(m);
    ASSERT_TRUE(client.waitForSent([](const json& m) { return m.contains("value"); }));
    ASSERT_GE(client.sync(), 0);
    // Both files of the batch are invited, once each, to that member only.
    ASSERT_TRUE(eventually([&] { return client.invites().size() >= 2; }, kWait));
    std::vector<json> invites = client.invites();
    std::set<std::string> names;
    for (const json& m : invites) {
      EXPECT_EQ(m["dest"], c.expectedDest) << m.dump();
      EXPECT_EQ(m["source"], client.id());
      EXPECT_EQ(m["kind"], "filetransfer");
      names.insert(m["value"].value("name", ""));
    }
    EXPECT_EQ(invites.size(), 2u);
    EXPECT_EQ(names, (std::set<std::string>{"one.txt", "two.bin"}));
    client.process().kill();
  }
}

// The peer answers every invitation with "abort": each upload ends with
// "rejected: ...", and the batch with it.
TEST_F(Session, AbortEndsTheUploadItAnswers) {
  SendDir dir;
  Client client(*server_, freshGroup(), {"-to", "bob"}, dir.files());
  ASSERT_TRUE(client.joined());
  client.inject(user("add", "BOB", "bob"));
  ASSERT_TRUE(eventually([&] { return client.invites().size() == 2; }, kWait));
  for (const json& invite : client.invites()) {
    client.inject(fileTransfer("BOB", {{"type", "abort"},
                                       {"id", invite["value"]["id"]},
                                       {"value", "this peer does notreceive files"}}));
  }
  for (const std::string& path : dir.files()) {
    EXPECT_TRUE(client.process().waitForLine(
        Stream::Err, "Send " + path + ": rejected: this peer does notreceive files", kWait));
  }
  // Without -persist the end of the batch ends the run.
  EXPECT_TRUE(client.process().wait(kWait));
  EXPECT_TRUE(client.sentClose(1000));
}

// --- invitations ------------------------------------------------------------

TEST_F(Session, InviteInSendModeIsRefusedWithTheIdAsItCame) {
  struct Case {
    std::string name;
    json value;    // the invitation
    json copied;   // the refusal's "id"
  } cases[] = {
      {"string id", {{"type", "invite"}, {"id", "t-1"}, {"name", "f"}, {"size", 3}}, "t-1"},
      {"number stays a number", {{"type", "invite"}, {"id", 17}, {"name", "f"}, {"size", 3}}, 17},
      {"fraction", {{"type", "invite"}, {"id", 2.5}}, 2.5},
      {"no id gives null", {{"type", "invite"}, {"name", "f"}}, nullptr},
      {"object", {{"type", "invite"}, {"id", {{"k", "v"}}}}, {{"k", "v"}}},
  };
  SendDir dir;
  Client client(*server_, freshGroup(), {"-to", "bob"}, dir.files());
  ASSERT_TRUE(client.joined());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source = "INV-" + c.name;
    client.inject(fileTransfer(source, c.value));
    auto refusal = client.waitForSent([&](const json& m) { return m.value("dest", "") == source; });
    ASSERT_TRUE(refusal);
    json expected = {{"type", "usermessage"},
                     {"source", client.id()},
                     {"dest", source},
                     {"kind", "filetransfer"},
                     {"value", {{"type", "abort"}, {"id", c.copied}, {"value", "this peer does notreceive files"}}}};
    EXPECT_EQ(*refusal, expected);
    if (c.copied.is_number()) {
      EXPECT_TRUE((*refusal)["value"]["id"].is_number());
    }
  }
  // Refusing logs nothing and starts nothing.
  long marker = client.sync();
  ASSERT_GE(marker, 0);
  for (const std::string& line : client.linesBetween(0, static_cast<size_t>(marker))) {
    EXPECT_EQ(line.find("Receive"), std::string::npos) << line;
  }
  EXPECT_TRUE(client.invites().empty());
}

// --- "usermessage" in the order of its checks --------------------------------

TEST_F(Session, UserMessageChecks) {
  struct Case {
    std::string name;
    json message;
    std::string line;  // the whole log message after the timestamp
  } cases[] = {
      {"misdirected, whatever its kind",
       {{"type", "usermessage"}, {"kind", "error"}, {"dest", "someone-else"}, {"value", "x"}},
       "Misdirected usermessage"},
      {"misdirected when dest is missing", {{"type", "usermessage"}, {"kind", "filetransfer"}}, "Misdirected usermessage"},
      {"error", {{"type", "usermessage"}, {"kind", "error"}, {"dest", "$ME"}, {"value", "it broke"}}, "error: it broke"},
      {"warning", {{"type", "usermessage"}, {"kind", "warning"}, {"dest", "$ME"}, {"value", "careful"}},
       "warning: careful"},
      {"warning without value", {{"type", "usermessage"}, {"kind", "warning"}, {"dest", "$ME"}}, "warning: <nil>"},
      {"other kind", {{"type", "usermessage"}, {"kind", "chat"}, {"dest", "$ME"}, {"value", "hi"}},
       "Unexpected usermessage chat"},
      {"empty kind", {{"type", "usermessage"}, {"dest", "$ME"}, {"value", "hi"}}, "Unexpected usermessage "},
      {"kind case matters", {{"type", "usermessage"}, {"kind", "FileTransfer"}, {"dest", "$ME"}, {"value", json::object()}},
       "Unexpected usermessage FileTransfer"},
      {"value a string", {{"type", "usermessage"}, {"kind", "filetransfer"}, {"dest", "$ME"}, {"value", "invite"}},
       "Unexpected type for value"},
      {"value missing", {{"type", "usermessage"}, {"kind", "filetransfer"}, {"dest", "$ME"}}, "Unexpected type for value"},
      {"value an array",
       {{"type", "usermessage"}, {"kind", "filetransfer"}, {"dest", "$ME"}, {"value", json::array({1, 2})}},
       "Unexpected type for value"},
      {"type missing", fileTransfer("P", {{"id", "x"}}), "Unexpected type for type"},
      {"type a number", fileTransfer("P", {{"type", 5}, {"id", "x"}}), "Unexpected type for type"},
      {"unroutable", fileTransfer("P", {{"type", "answer"}, {"id", "nothing"}}), "File transfer: unknown transfer"},
      {"unroutable abort", fileTransfer("P", {{"type", "abort"}, {"id", "nothing"}}), "File transfer: unknown transfer"},
      {"id missing", fileTransfer("P", {{"type", "answer"}}), "File transfer: Bad type for id"},
  };
  for (bool sendMode : {false, true}) {
    SCOPED_TRACE(sendMode ? "send mode" : "receive mode");
    SendDir dir;
    Client client(*server_, freshGroup(), sendMode ? std::vector<std::string>{"-to", "bob"}
                                                     : std::vector<std::string>{"-o", dir.path()},
                  sendMode ? dir.files() : std::vector<std::string>{});
    ASSERT_TRUE(client.joined());
    size_t from = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      client.inject(c.message);
      long marker = client.sync();
      ASSERT_GE(marker, 0);
      std::vector<std::string> lines = client.linesBetween(from, static_cast<size_t>(marker));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(logMessage(lines[0]).value_or(""), c.line) << lines[0];
      from = static_cast<size_t>(marker) + 1;
    }
    // None of them ended the session.
    EXPECT_TRUE(client.process().running());
    client.process().kill();
  }
}

// --- "ping" and "joined" ------------------------------------------------------

TEST_F(Session, PingIsAnsweredWithABarePong) {
  Client client(*server_, freshGroup(), {});
  ASSERT_TRUE(client.joined());
  client.inject({{"type", "ping"}, {"kind", "whatever"}, {"id", "p"}, {"value", 1}});
  auto pong = client.waitForSent([](const json& m) { return m.value("type", "") == "pong"; });
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, json({{"type", "pong"}}));
  client.process().kill();
}

struct JoinedCase {
  std::string name;
  json message;
  std::string line;  // the log line it gives, or empty for none
  bool ends;         // whether it ends the session
  int status;        // the exit status when it does
};

TEST_F(Session, JoinedMessages) {
  const JoinedCase cases[] = {
      {"fail", {{"type", "joined"}, {"kind", "fail"}, {"value", "not allowed"}}, "Couldn't join: not allowed", true, 1},
      {"fail without value", {{"type", "joined"}, {"kind", "fail"}}, "Couldn't join: <nil>", true, 1},
      {"leave", {{"type", "joined"}, {"kind", "leave"}, {"group", "g"}}, "", true, 0},
      {"join with configuration",
       {{"type", "joined"}, {"kind", "join"}, {"rtcConfiguration", {{"iceServers", json::array()}}}}, "", false, 0},
      {"change without configuration", {{"type", "joined"}, {"kind", "change"}}, "", false, 0},
      {"other kind", {{"type", "joined"}, {"kind", "whatever"}}, "", false, 0},
      {"other type", {{"type", "chat"}, {"kind", "leave"}}, "", false, 0},
  };
  for (const JoinedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(*server_, freshGroup(), {});
    ASSERT_TRUE(client.joined());
    ASSERT_GE(client.sync(), 0);
    size_t from = client.process().lines(Stream::Err).size();
    client.inject(c.message);
    if (c.ends) {
      auto status = client.process().wait(kWait);
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, ExitStatus::ofCode(c.status));
      EXPECT_TRUE(client.sentClose(1000));
      std::vector<std::string> lines = client.linesBetween(from, SIZE_MAX);
      if (c.line.empty()) {
        EXPECT_TRUE(lines.empty()) << lines[0];
      } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(logMessage(lines[0]).value_or(""), c.line);
      }
    } else {
      long marker = client.sync();
      ASSERT_GE(marker, 0);
      EXPECT_TRUE(client.linesBetween(from, static_cast<size_t>(marker)).empty());
      client.process().kill();
    }
  }
}

// --- receive tasks and "user" "delete" -------------------------------------

// A receive-mode client with -persist that holds downloads from two members:
// "delete" of one ends that member's downloads only.
TEST_F(Session, DeleteEndsThatMembersTransfersOnly) {
  SendDir dir;
  Client client(*server_, freshGroup(), {"-persist", "-o", dir.path()});
  ASSERT_TRUE(client.joined());
  auto invite = [](const std::string& id, const std::string& name) {
    return json{{"type", "invite"}, {"id", id}, {"name", name}, {"size", 10}};
  };
  client.inject(fileTransfer("ALICE", invite("ta", "a.txt")));
  client.inject(fileTransfer("BRUCE", invite("tb", "b.txt")));

  // Whether a transfer message from `source` for `id` finds its transfer:
  // a "cancel" would end it, so the probe is a candidate without a
  // candidate, which every download drops.
  auto reaches = [&](const std::string& source, const std::string& id) {
    size_t from = client.process().lines(Stream::Err).size();
    client.inject(fileTransfer(source, {{"type", "upice"}, {"id", id}}));
    long marker = client.sync();
    EXPECT_GE(marker, 0);
    for (const std::string& line : client.linesBetween(from, static_cast<size_t>(marker))) {
      if (line.find("File transfer: ") != std::string::npos) return false;
    }
    return true;
  };
  // The receive tasks register on their own threads.
  ASSERT_TRUE(eventually([&] { return reaches("ALICE", "ta") && reaches("BRUCE", "tb"); }, kWait));
  EXPECT_FALSE(reaches("ALICE", "tb"));  // the peer is part of the key

  client.inject(user("delete", "ALICE", "alice"));
  // Ended at once; removed as soon as its run has returned.
  EXPECT_TRUE(eventually([&] { return !reaches("ALICE", "ta"); }, kWait));
  EXPECT_TRUE(reaches("BRUCE", "tb"));
  EXPECT_TRUE(client.process().running());
  client.process().kill();
}

TEST_F(Session, FirstReceiveTaskToEndEndsTheRun) {
  SendDir dir;
  Client client(*server_, freshGroup(), {"-o", dir.path()});
  ASSERT_TRUE(client.joined());
  // An invitation whose id is not a string fails at once.
  client.inject(fileTransfer("ALICE", {{"type", "invite"}, {"id", 5}, {"name", "a"}, {"size", 1}}));
  EXPECT_TRUE(client.process().waitForLine(Stream::Err, "Receive: Bad type for id", kWait));
  auto status = client.process().wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(client.sentClose(1000));
}

// --- greeting and the ends of the session ---------------------------------

TEST_F(Session, FirstMessageMustBeTheHandshake) {
  for (const char* first : {R"({"type":"ping"})", R"({"type":"joined","kind":"join"})"}) {
    SCOPED_TRACE(first);
    auto server = startServer({"--first-message", first});
    ASSERT_TRUE(server);
    auto p = Process::start(binPath("groupdrop"), {server->groupUrl("g")});
    ASSERT_TRUE(p.ok());
    std::string type = json::parse(first)["type"];
    EXPECT_TRUE(p.value()->waitForLine(Stream::Err, "Unexpected message " + type, kWait));
    auto status = p.value()->wait(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::ofCode(1));
    // Nothing after the handshake: no join.
    auto log = server->log();
    ASSERT_TRUE(log.ok());
    for (const json& e : log.value()) {
      if (e.contains("msg")) {
        EXPECT_NE(e["msg"].value("type", ""), "join") << e.dump();
      }
    }
  }
}

TEST_F(Session, ConnectionEndingBeforeTheHandshake) {
  auto server = startServer({"--close-before-handshake"});
  ASSERT_TRUE(server);
  auto p = Process::start(binPath("groupdrop"), {server->groupUrl("g")});
  ASSERT_TRUE(p.ok());
  auto line = p.value()->waitForLine(Stream::Err, "Connection closed", kWait);
  ASSERT_TRUE(line);
  // Also without -debug the line says why.
  EXPECT_TRUE(logMessage(line->text).value_or("").starts_with("Connection closed: ")) << line->text;
  auto status = p.value()->wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::ofCode(1));
}

TEST_F(Session, RefusedJoin) {
  auto server = startServer({"--refuse-join", "group is locked"});
  ASSERT_TRUE(server);
  auto p = Process::start(binPath("groupdrop"), {server->groupUrl("g")});
  ASSERT_TRUE(p.ok());
  auto line = p.value()->waitForLine(Stream::Err, "Couldn't join", kWait);
  ASSERT_TRUE(line);
  EXPECT_EQ(logMessage(line->text).value_or(""), "Couldn't join: group is locked");
  auto status = p.value()->wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::ofCode(1));
}

// The connection ending under a joined client is no success, in either
// mode: a sender whose peer never came has delivered nothing.
TEST_F(Session, ConnectionEndingWhileJoined) {
  struct Case {
    std::string name;
    bool sendMode;
    int code;  // the close frame's code; 0: the TCP connection is dropped
  } cases[] = {
      {"receiver, dropped", false, 0},
      {"receiver, close frame", false, 1000},
      {"sender whose peer never joined, dropped", true, 0},
      {"sender whose peer never joined, close frame", true, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendDir dir;
    Client client(*server_, freshGroup(), c.sendMode ? std::vector<std::string>{"-to", "bob"} : std::vector<std::string>{},
                  c.sendMode ? dir.files() : std::vector<std::string>{});
    ASSERT_TRUE(client.joined());
    ASSERT_GE(client.sync(), 0);
    ASSERT_FALSE(server_->kick(client.id(), c.code == 0 ? 1000 : c.code, /*drop=*/c.code == 0));
    auto line = client.process().waitForLine(Stream::Err, "Connection closed", kWait);
    ASSERT_TRUE(line);
    EXPECT_TRUE(logMessage(line->text).value_or("").starts_with("Connection closed: ")) << line->text;
    auto status = client.process().wait(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::ofCode(1));
  }
}

// A message that cannot be read ends the session like a lost connection,
// and the line says what was wrong with it.
TEST_F(Session, UnreadableMessageEndsTheSessionWithStatus1) {
  struct Case {
    std::string name;
    std::string payload;
    bool binary;
    std::string reason;  // a part of the text after "Connection closed: "
  } cases[] = {
      {"malformed JSON", R"({"type":"ping",)", false, "malformed JSON message: unexpected EOF"},
      {"not JSON at all", "hello", false, "syntax error"},
      {"empty", "", false, "EOF"},
      // (In a binary frame the decoder takes invalid UTF-8 as U+FFFD.)
      {"invalid UTF-8 in a text frame", "{\"type\":\"\xff\"}", false, "utf8"},
      {"an array, in a binary frame", "[1,2]", true, "bad type for message"},
      {"a string", R"("ping")", false, "bad type for message"},
      {"a number", "42", false, "bad type for message"},
      {"type of the wrong type", R"({"type":5})", false, "bad type for type"},
      {"permissions a string", R"({"type":"ping","permissions":"all"})", false, "bad type for permissions"},
      {"nested a million deep", R"({"type":"ping","value":)" + std::string(1000000, '['), false, "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(*server_, freshGroup(), {});
    ASSERT_TRUE(client.joined());
    ASSERT_GE(client.sync(), 0);
    ASSERT_FALSE(server_->send(client.id(), c.payload, c.binary));
    auto line = client.process().waitForLine(Stream::Err, "Connection closed", kWait);
    ASSERT_TRUE(line) << client.process().err();
    const std::string text = logMessage(line->text).value_or("");
    EXPECT_TRUE(text.starts_with("Connection closed: ")) << text;
    EXPECT_GT(text.size(), std::string("Connection closed: ").size());
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    auto status = client.process().wait(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::ofCode(1));
  }
}

// A server frame's header, as a server sends it (unmasked), for a payload of
// `size` bytes.
std::string frameHeader(bool fin, uint8_t opcode, uint64_t size) {
  std::string h(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  h.push_back(static_cast<char>(127));
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((size >> shift) & 0xff));
  return h;
}

// What a hostile server sends to make the client hold more than it should:
// the session ends at the message bound with a line naming it, status 1,
// and the client's memory stays near the bound whatever the server claims.
TEST_F(Session, OversizedMessageEndsTheSessionAtTheBound) {
  const size_t fragment = 64 << 10;
  struct Case {
    std::string name;
    std::string first;   // raw bytes once
    std::string repeat;  // then raw bytes, `times` times over
    size_t times;
    std::string message;  // or one ordinary message
  } cases[] = {
      {"a frame that declares 2^62 bytes", frameHeader(true, 1, uint64_t(1) << 62) + "{\"type\"", "", 0, ""},
      {"a message that never ends", frameHeader(false, 1, fragment) + std::string(fragment, ' '),
       frameHeader(false, 0, fragment) + std::string(fragment, ' '), 4 * kMaxMessageSize / fragment, ""},
      {"one message past the bound", "", "", 0,
       R"({"type":"ping","value":")" + std::string(kMaxMessageSize, 'x') + R"("})"},
  };
  // What a client holds at its peak anyway (a sanitizer build holds far
  // more): one whose connection is dropped after the join.
  long baselineKiB = 0;
  {
    Client client(*server_, freshGroup(), {});
    ASSERT_TRUE(client.joined());
    ASSERT_GE(client.sync(), 0);
    ASSERT_FALSE(server_->kick(client.id(), 1000, /*drop=*/true));
    ASSERT_TRUE(client.process().wait(kWait));
    baselineKiB = client.process().peakRssKiB();
    ASSERT_GT(baselineKiB, 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(*server_, freshGroup(), {});
    ASSERT_TRUE(client.joined());
    ASSERT_GE(client.sync(), 0);
    if (!c.message.empty()) {
      ASSERT_FALSE(server_->send(client.id(), c.message));
    } else {
      ASSERT_FALSE(server_->sendRaw(client.id(), c.first));
      if (c.times) {
        ASSERT_FALSE(server_->sendRaw(client.id(), c.repeat, c.times));
      }
    }
    auto line = client.process().waitForLine(Stream::Err, "Connection closed", kWait);
    ASSERT_TRUE(line) << client.process().err();
    EXPECT_NE(line->text.find("message larger than the limit of " + std::to_string(kMaxMessageSize) + " bytes"),
              std::string::npos)
        << line->text;
    auto status = client.process().wait(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, ExitStatus::ofCode(1));
    // The bound a few times over (the frame, the message, its decoding),
    // never what the server declared or kept sending.
    EXPECT_LT(client.process().peakRssKiB(), baselineKiB + long(6 * kMaxMessageSize / 1024))
        << "KiB; baseline " << baselineKiB << " KiB";
  }
}

// The server removing a sender before its batch went through leaves the
// files undelivered: status 1 ("leave" of a receiver stays 0, above).
TEST_F(Session, SenderRemovedBeforeItsPeerJoined) {
  SendDir dir;
  Client client(*server_, freshGroup(), {"-to", "bob"}, dir.files());
  ASSERT_TRUE(client.joined());
  client.inject({{"type", "joined"}, {"kind", "leave"}, {"group", "g"}});
  auto status = client.process().wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::ofCode(1));
  EXPECT_TRUE(client.sentClose(1000));
}

// The shutdown tells every transfer to end; from outside the run ends with
// the close frame, the uploads it cut short make the status 1, and no
// transfer says a word to its peer.
TEST_F(Session, SignalWhileJoinedEndsTheSession) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    SendDir dir;
    Client client(*server_, freshGroup(), {"-to", "bob"}, dir.files());
    ASSERT_TRUE(client.joined());
    client.inject(user("add", "BOB", "bob"));
    ASSERT_TRUE(eventually([&] { return client.invites().size() == 2; }, kWait));
    ASSERT_GE(client.sync(), 0);
    client.process().signal(sig);
    auto status = client.process().wait(kWait);
    ASSERT_TRUE(status);
    // The two uploads were cut short, which makes the run a failure.
    EXPECT_EQ(*status, ExitStatus::ofCode(1));
    EXPECT_TRUE(client.sentClose(1000));
    // Ended from outside, an upload tells its peer nothing.
    for (const json& m : client.sent()) {
      if (m.contains("value") && m["value"].is_object()) {
        EXPECT_EQ(m["value"]["type"], "invite") << m.dump();
      }
    }
  }
}

}  // namespace
}  // namespace gd::test
