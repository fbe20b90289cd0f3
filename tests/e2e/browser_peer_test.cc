// Headless Chromium and Firefox ESR as members of a group on the test server,
// speaking the file-transfer protocol from a page of our own
// (browser/peer.html), and aiortc running a script of ours that does what the
// page does (aiortc/peer.py), exchanging files with the real groupdrop
// process in both directions, directly on loopback and through a TURN relay.
// Any member that speaks the protocol must be able to be the peer; a browser
// is the one that matters most, and the three run different SCTP stacks.
//
// The page reads the group's status document from the page's own origin: a
// copy of the test server's document, which carries no CORS header and so
// cannot be read by a page from another origin. Everything else (the
// WebSocket endpoint named in the document, the signalling, the peer
// connections) is the test server's and groupdrop's own.
//
// Every process started here is killed by PID at the end (a browser by its
// process groups), also when a test fails.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "chromium/browser.h"
#include "chromium/page_hub.h"
#include "log_line.h"
#include "netpath/path.h"
#include "netpath/relay.h"
#include "process.h"
#include "turn_server.h"

namespace browsertest {
// gtest's name for a parameter: "chromium", not its bytes.
void PrintTo(BrowserKind kind, std::ostream* os) { *os << browserName(kind); }
}  // namespace browsertest

namespace gd::test {
namespace {

using nlohmann::json;
using browsertest::BrowserKind;
using browsertest::PageBrowser;
using browsertest::PageHub;

// Hang guard for one whole exchange, not a speed target: on loopback 16 MiB
// take a few seconds.
constexpr auto kWait = 45s;
constexpr size_t kBig = 16u << 20;
// groupdrop's user name when it receives, and the browser's when it does.
const std::string kGroupdropUser = "file-transfer";
const std::string kBrowserUser = "browseruser";

std::string contentOf(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t r = rng();
    for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = char(r >> (8 * k));
  }
  return bytes;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The transfer messages of a test server log, one line each, with the SDP
// texts shortened: the trace that shows which side broke the protocol.
std::string transferTrace(const std::vector<json>& log) {
  std::ostringstream out;
  for (const json& e : log) {
    if (!e.contains("msg") || !e["msg"].is_object()) continue;
    json m = e["msg"];
    std::string type = m.value("type", "");
    if (type == "usermessage" && m.contains("value") && m["value"].is_object()) {
      json& v = m["value"];
      if (v.contains("sdp") && v["sdp"].is_string()) {
        std::string sdp = v["sdp"];
        v["sdp"] = sdp.substr(0, 40) + "...(" + std::to_string(sdp.size()) + " bytes)";
      }
    } else if (type != "handshake" && type != "join") {
      continue;
    }
    out << "  " << e.value("username", "") << " " << e.value("from", "") << ": " << m.dump() << "\n";
  }
  return out.str();
}

class BrowserPeerTest : public testing::Test {
 protected:
  // The browser of the test.
  virtual BrowserKind kind() const { return BrowserKind::Chromium; }

  void SetUp() override {
    auto program = browsertest::findBrowser(kind());
    if (!program) GTEST_SKIP() << browsertest::missingBrowser(kind());

    auto server = TestServer::start(serverArgs_);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server_ = server.take();

    auto page = readFile(GROUPDROP_PEER_PAGE);
    ASSERT_TRUE(page) << "cannot read " << GROUPDROP_PEER_PAGE;
    hub_ = std::make_unique<PageHub>(std::move(*page));

    std::string error;
    browser_ = browsertest::startBrowser(kind(), *program, hub_->origin(), error);
    ASSERT_TRUE(browser_) << browsertest::browserName(kind()) << ": " << error;

    char tmpl[] = "/tmp/gd-browser-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/in");
  }

  void TearDown() override {
    // GD_TEST_VERBOSE=1 shows the traces of passing runs too.
    const char* verbose = std::getenv("GD_TEST_VERBOSE");
    if (HasFailure() || (verbose && std::string(verbose) == "1")) dumpDiagnostics();
    groupdrop_.reset();  // kills it by PID if it still runs
    browser_.reset();    // kills the browser's process groups, removes its profiles
    hub_.reset();
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void dumpDiagnostics() {
    for (const auto& [session, lines] : pageLog_) {
      std::cerr << "page " << session << ":\n";
      for (const auto& l : lines) std::cerr << "  " << l << "\n";
    }
    if (groupdrop_) std::cerr << "groupdrop stderr:\n" << groupdrop_->err() << "\n";
    std::error_code ec;
    std::cerr << "files in " << dir_ << "/in:\n";
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/in", ec))
      std::cerr << "  " << e.path().filename().string() << " " << e.file_size(ec) << " bytes\n";
    if (server_) {
      auto log = server_->log();
      if (log.ok()) std::cerr << "transfer messages through the server:\n" << transferTrace(log.value());
    }
    if (browser_) std::cerr << browsertest::browserName(kind()) << " stderr (tail):\n" << browser_->logTail(2000) << "\n";
  }

  // The group URL for the page, on the page's origin, where the hub serves a
  // copy of the test server's status document for `group`.
  std::string pageGroupUrl(const std::string& group) {
    std::string path = "/group/" + group + "/";
    auto doc = server_->http("GET", path + ".status.json");
    EXPECT_TRUE(doc.ok() && doc.value().code == 200) << (doc.ok() ? doc.value().body : doc.error().text());
    if (doc.ok()) hub_->serve(path + ".status.json", "application/json", doc.value().body);
    return hub_->origin() + path;
  }

  // A file that the page can fetch and send, and the same bytes on disk.
  std::string offerFile(const std::string& name, const std::string& bytes) {
    hub_->serve("/files/" + name, "application/octet-stream", bytes);
    return "/files/" + name;
  }
  std::string writeFile(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  void openPage(const std::string& session, const std::map<std::string, std::string>& query) {
    std::string url = hub_->origin() + "/?session=" + session;
    for (const auto& [k, v] : query) url += "&" + k + "=" + v;
    ASSERT_EQ(browser_->open(url), "");
  }

  // The next report of `kind` from page `session`. Reports are consumed in
  // order per page and kind; logs are kept for the failure dump; a "fatal"
  // report fails the test at once.
  std::optional<json> waitForPage(const std::string& session, const std::string& kind,
                                  std::chrono::milliseconds timeout = kWait) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto& queue = pending_[session + "/" + kind];
      if (!queue.empty()) {
        json m = queue.front();
        queue.erase(queue.begin());
        return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto in = hub_->next(left);
      if (!in) return std::nullopt;
      std::string k = in->message.value("kind", "");
      if (k == "log") {
        pageLog_[in->session].push_back(in->message.value("text", ""));
      } else {
        pageLog_[in->session].push_back(in->message.dump());
        if (k == "fatal") ADD_FAILURE() << "page " << in->session << ": " << in->message.value("detail", "");
        pending_[in->session + "/" + k].push_back(in->message);
      }
    }
  }

  void startGroupdrop(const std::vector<std::string>& args) {
    auto p = Process::start(binPath("groupdrop"), args);
    ASSERT_TRUE(p.ok()) << p.error().text();
    groupdrop_ = p.take();
  }

  std::unique_ptr<TestServer> server_;
  std::unique_ptr<PageHub> hub_;
  std::vector<std::string> serverArgs_;  // for the test server
  std::unique_ptr<PageBrowser> browser_;
  std::unique_ptr<Process> groupdrop_;
  std::string dir_;
  std::map<std::string, std::vector<json>> pending_;
  std::map<std::string, std::vector<std::string>> pageLog_;
};

struct FileCase {
  const char* label;
  const char* name;
  size_t size;
};
const FileCase kFiles[] = {
    {"16MiB", "big.bin", kBig},
    {"empty", "empty.bin", 0},
};

// Proves the page on its own, before groupdrop is involved: one page sends
// to another through the test server. When this fails, the page is wrong.
class BrowserPages : public BrowserPeerTest, public testing::WithParamInterface<BrowserKind> {
 protected:
  BrowserKind kind() const override { return GetParam(); }
};

TEST_P(BrowserPages, PageSendsToPage) {
  std::string group = pageGroupUrl("pages");
  openPage("b", {{"group", group}, {"username", kBrowserUser}});
  ASSERT_TRUE(waitForPage("b", "joined")) << "the receiving page did not join";
  std::string paths;
  std::map<std::string, std::string> want;
  for (const FileCase& f : kFiles) {
    std::string bytes = contentOf(f.size, f.size + 1);
    want[f.name] = sha256Hex(bytes);
    paths += (paths.empty() ? "" : ",") + offerFile(f.name, bytes);
  }
  openPage("a", {{"group", group}, {"username", "pagea"}, {"to", kBrowserUser}, {"files", paths}});

  for (size_t i = 0; i < std::size(kFiles); ++i) {
    auto sent = waitForPage("a", "sent");
    ASSERT_TRUE(sent) << "an upload did not end";
    EXPECT_TRUE(sent->value("ok", false)) << sent->dump();
    auto got = waitForPage("b", "received");
    ASSERT_TRUE(got) << "a download did not end";
    EXPECT_TRUE(got->value("ok", false)) << got->dump();
    std::string name = got->value("name", "");
    ASSERT_TRUE(want.count(name)) << got->dump();
    EXPECT_EQ(got->value("sha256", ""), want[name]) << name;
    EXPECT_EQ(got->value("count", -1), got->value("size", -2)) << name;
    want.erase(name);
  }
}

std::string browserCaseName(const testing::TestParamInfo<BrowserKind>& info) {
  return browsertest::browserName(info.param);
}
INSTANTIATE_TEST_SUITE_P(Chromium, BrowserPages, testing::Values(BrowserKind::Chromium), browserCaseName);
INSTANTIATE_TEST_SUITE_P(Firefox, BrowserPages, testing::Values(BrowserKind::Firefox), browserCaseName);
INSTANTIATE_TEST_SUITE_P(Aiortc, BrowserPages, testing::Values(BrowserKind::Aiortc), browserCaseName);

// One transfer between groupdrop and a browser: which browser, which file,
// and whether every candidate of both ends is a relayed one (a TURN server
// on loopback, the policy "relay" in the group's rtcConfiguration).
struct PeerCase {
  BrowserKind browser;
  FileCase file;
  bool relayed;
};
void PrintTo(const PeerCase& c, std::ostream* os) {
  *os << browsertest::browserName(c.browser) << ", " << c.file.name << " (" << c.file.size << " bytes)"
      << (c.relayed ? ", relayed" : "");
}
std::vector<PeerCase> casesWith(BrowserKind browser) {
  std::vector<PeerCase> cases;
  for (const FileCase& f : kFiles) cases.push_back({browser, f, false});
  cases.push_back({browser, kFiles[0], true});
  return cases;
}
std::string caseName(const testing::TestParamInfo<PeerCase>& info) {
  return std::string(info.param.file.label) + (info.param.relayed ? "_relayed" : "");
}

class PeerCaseTest : public BrowserPeerTest, public testing::WithParamInterface<PeerCase> {
 protected:
  BrowserKind kind() const override { return GetParam().browser; }

  void SetUp() override {
    if (GetParam().relayed) {
      auto program = turntest::TurnServer::find();
      if (!program) GTEST_SKIP() << "turnserver (coturn) is not installed";
      std::string error;
      turn_ = turntest::TurnServer::start(*program, error);
      ASSERT_TRUE(turn_) << error;
      json server = {{"urls", {turn_->url()}}, {"username", turn_->username()}, {"credential", turn_->password()}};
      json config = {{"iceServers", {server}}, {"iceTransportPolicy", "relay"}};
      serverArgs_ = {"--rtc-config", config.dump()};
    }
    BrowserPeerTest::SetUp();
  }

  void TearDown() override {
    BrowserPeerTest::TearDown();
    if (turn_ && HasFailure()) std::cerr << "coturn log:\n" << turn_->log() << "\n";
    turn_.reset();
  }

  // After a relayed transfer: both ends sent through the relay. A TURN
  // client may install its permission with CreatePermission or with a
  // ChannelBind (aiortc binds channels only).
  void expectRelayed() {
    if (!turn_) return;
    std::string log = turn_->log();
    std::set<std::string> sending = turntest::sessionsWithPermission(log);
    sending.merge(turntest::sessionsWithChannel(log));
    EXPECT_GE(sending.size(), 2u) << "one of the peers did not send through coturn";
  }

  std::unique_ptr<turntest::TurnServer> turn_;
};

class BrowserSendsToGroupdrop : public PeerCaseTest {};

// The browser closes its peer connection after groupdrop's "done": the
// receiving groupdrop ends on that close.
TEST_P(BrowserSendsToGroupdrop, FileArrivesWhole) {
  const FileCase& f = GetParam().file;
  std::string bytes = contentOf(f.size, 7);
  std::string in = dir_ + "/in";
  startGroupdrop({"-debug", "-o", in, server_->groupUrl("g")});
  ASSERT_TRUE(server_->waitForMember(kGroupdropUser, "g", kWait)) << "groupdrop did not join";

  openPage("a", {{"group", pageGroupUrl("g")},
                 {"username", kBrowserUser},
                 {"to", kGroupdropUser},
                 {"files", offerFile(f.name, bytes)}});
  auto sent = waitForPage("a", "sent");
  ASSERT_TRUE(sent) << "the browser's upload did not end";
  EXPECT_TRUE(sent->value("ok", false)) << sent->dump();

  // Receive mode without -persist ends after its one transfer.
  auto status = groupdrop_->wait(kWait);
  ASSERT_TRUE(status) << "groupdrop did not end after the transfer";
  EXPECT_EQ(*status, ExitStatus::ofCode(0)) << describe(*status);
  auto got = readFile(in + "/" + f.name);
  ASSERT_TRUE(got) << "no file " << f.name << " in the output directory";
  EXPECT_EQ(got->size(), bytes.size());
  EXPECT_TRUE(*got == bytes) << "the received file differs from the one sent";
  // Complete files only: nothing else (no temporary file) is left behind.
  auto entries = std::distance(std::filesystem::directory_iterator(in), std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1);
  expectRelayed();
}

INSTANTIATE_TEST_SUITE_P(Chromium, BrowserSendsToGroupdrop, testing::ValuesIn(casesWith(BrowserKind::Chromium)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Firefox, BrowserSendsToGroupdrop, testing::ValuesIn(casesWith(BrowserKind::Firefox)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Aiortc, BrowserSendsToGroupdrop, testing::ValuesIn(casesWith(BrowserKind::Aiortc)),
                         caseName);

class GroupdropSendsToBrowser : public PeerCaseTest {};

// groupdrop closes its peer connection after the page's "done": the page
// takes that close as the end of a good download.
TEST_P(GroupdropSendsToBrowser, PageReceivesFileWhole) {
  const FileCase& f = GetParam().file;
  std::string bytes = contentOf(f.size, 9);
  std::string path = writeFile(f.name, bytes);
  openPage("b", {{"group", pageGroupUrl("g")}, {"username", kBrowserUser}});
  ASSERT_TRUE(waitForPage("b", "joined")) << "the page did not join";

  startGroupdrop({"-debug", "-to", kBrowserUser, server_->groupUrl("g"), path});
  auto got = waitForPage("b", "received");
  ASSERT_TRUE(got) << "the browser's download did not end";
  EXPECT_TRUE(got->value("ok", false)) << got->dump();
  EXPECT_EQ(got->value("name", ""), f.name);
  EXPECT_EQ(got->value("size", -1), int64_t(f.size));
  EXPECT_EQ(got->value("count", -1), int64_t(f.size));
  EXPECT_EQ(got->value("sha256", ""), sha256Hex(bytes));

  // Send mode without -persist ends when its batch has ended.
  auto status = groupdrop_->wait(kWait);
  ASSERT_TRUE(status) << "groupdrop did not end after the transfer";
  EXPECT_EQ(*status, ExitStatus::ofCode(0)) << describe(*status);
  expectRelayed();
}

INSTANTIATE_TEST_SUITE_P(Chromium, GroupdropSendsToBrowser, testing::ValuesIn(casesWith(BrowserKind::Chromium)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Firefox, GroupdropSendsToBrowser, testing::ValuesIn(casesWith(BrowserKind::Firefox)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Aiortc, GroupdropSendsToBrowser, testing::ValuesIn(casesWith(BrowserKind::Aiortc)),
                         caseName);

// A transfer cut short after kCut bytes, by the peer or by groupdrop: the
// other end must learn it from the close itself (an SCTP ABORT, a stream
// reset, the DTLS close), which each of the three peers sends in its own
// way, and not wait for a timeout or for the peer's departure from the
// group. The page cuts the transfer short itself (its "cut" and "cutby"
// query); groupdrop is cut short by an interrupt while the page, having
// sent kCut bytes, waits with its channel open.
enum class CutBy {
  PeerClosesConnection,
  PeerClosesChannel,  // a stream reset: the peer connection stays
  GroupdropInterrupted,
};
struct CutCase {
  BrowserKind browser;
  bool groupdropSends;
  CutBy by;
};
void PrintTo(const CutCase& c, std::ostream* os) {
  static const char* by[] = {"the peer closes its connection", "the peer closes its channel",
                             "groupdrop is interrupted"};
  *os << browsertest::browserName(c.browser) << ", groupdrop " << (c.groupdropSends ? "sends" : "receives") << ", "
      << by[int(c.by)];
}
std::vector<CutCase> cutCasesWith(BrowserKind browser) {
  return {{browser, false, CutBy::PeerClosesConnection},
          {browser, false, CutBy::PeerClosesChannel},
          {browser, true, CutBy::PeerClosesConnection},
          {browser, true, CutBy::PeerClosesChannel},
          {browser, false, CutBy::GroupdropInterrupted}};
}
std::string cutCaseName(const testing::TestParamInfo<CutCase>& info) {
  static const char* by[] = {"PeerClosesConnection", "PeerClosesChannel", "GroupdropInterrupted"};
  return std::string(info.param.groupdropSends ? "GroupdropSends_" : "GroupdropReceives_") + by[int(info.param.by)];
}

class CutShort : public BrowserPeerTest, public testing::WithParamInterface<CutCase> {
 protected:
  BrowserKind kind() const override { return GetParam().browser; }
  // A whole number of the page's 16 KiB messages, well short of the file.
  static constexpr size_t kCut = 1u << 20;
};

TEST_P(CutShort, TheOtherEndSeesTheClose) {
  const CutCase& c = GetParam();
  const std::string bytes = contentOf(kBig, 13);
  std::map<std::string, std::string> query = {{"group", pageGroupUrl("g")},
                                              {"username", kBrowserUser},
                                              {"cut", std::to_string(kCut)}};
  query["cutby"] = c.by == CutBy::PeerClosesChannel ? "channel" : c.by == CutBy::GroupdropInterrupted ? "pause"
                                                                                                      : "connection";
  std::string in = dir_ + "/in";
  std::string path = writeFile("cut.bin", bytes);
  if (c.groupdropSends) {
    openPage("b", query);
    ASSERT_TRUE(waitForPage("b", "joined")) << "the page did not join";
    startGroupdrop({"-debug", "-to", kBrowserUser, server_->groupUrl("g"), path});
  } else {
    startGroupdrop({"-debug", "-o", in, server_->groupUrl("g")});
    ASSERT_TRUE(server_->waitForMember(kGroupdropUser, "g", kWait)) << "groupdrop did not join";
    query["to"] = kGroupdropUser;
    query["files"] = offerFile("cut.bin", bytes);
    openPage("b", query);
  }
  auto cut = waitForPage("b", "cut");
  ASSERT_TRUE(cut) << "the page did not cut the transfer short";
  if (c.by == CutBy::GroupdropInterrupted) {
    // Once groupdrop holds what the page sent.
    auto holds = [&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(in, ec))
        if (e.file_size(ec) == kCut) return true;
      return false;
    };
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!holds() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(holds()) << "groupdrop did not receive the bytes sent before the pause";
    groupdrop_->signal(SIGINT);
    auto sent = waitForPage("b", "sent");
    // Only a channel event ends a paused upload: the close, or the error
    // that a browser reports for the ABORT before it.
    ASSERT_TRUE(sent) << "the page did not see its channel close";
    EXPECT_FALSE(sent->value("ok", true)) << sent->dump();
  }

  auto status = groupdrop_->wait(kWait);
  ASSERT_TRUE(status) << "groupdrop did not end after the close";
  EXPECT_EQ(*status, ExitStatus::ofCode(1)) << describe(*status);
  const std::string expected = c.by == CutBy::GroupdropInterrupted ? "transfer interrupted" : "unexpected EOF";
  if (c.groupdropSends) {
    EXPECT_EQ(messagesWithPrefix(groupdrop_->lines(Stream::Err), "Send "),
              std::vector<std::string>{path + ": " + expected});
  } else {
    std::vector<std::string> lines = messagesWithPrefix(groupdrop_->lines(Stream::Err), "Receive: ");
    ASSERT_EQ(lines.size(), 1u) << groupdrop_->err();
    Failure f = splitPartial(lines[0]);
    EXPECT_EQ(f.text, expected);
    // What arrived before the close is kept, and is what was sent; the log
    // line names it whenever there is one (a peer's close may discard all
    // it had queued).
    if (f.path.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(in)) << "a file is kept that the log does not name";
    } else {
      auto kept = readFile(f.path);
      ASSERT_TRUE(kept) << "no partial file " << f.path;
      EXPECT_LE(kept->size(), kCut);
      EXPECT_TRUE(bytes.compare(0, kept->size(), *kept) == 0) << "the partial file is not what was sent";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Chromium, CutShort, testing::ValuesIn(cutCasesWith(BrowserKind::Chromium)), cutCaseName);
INSTANTIATE_TEST_SUITE_P(Firefox, CutShort, testing::ValuesIn(cutCasesWith(BrowserKind::Firefox)), cutCaseName);
INSTANTIATE_TEST_SUITE_P(Aiortc, CutShort, testing::ValuesIn(cutCasesWith(BrowserKind::Aiortc)), cutCaseName);

// groupdrop sends to the browser across an emulated 50 ms path: groupdrop in
// one private namespace, the browser in another, joined by a delay line
// (tools/netpath); both reach the test server and the page's origin on
// loopback through relays outside the path. The browser's receive window and
// congestion control are its own, so this is the transfer a slow, real path
// gives. Needs root for the namespaces; the time limit only stops a hang.
class BrowserAcrossPath : public BrowserPeerTest {
 protected:
  static constexpr auto kPathWait = 100s;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the emulated path needs root";
    BrowserPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    netpath::Config config;
    config.delayMs = 25;
    std::string error;
    path_ = netpath::Path::create(config, &error);
    if (!path_) GTEST_SKIP() << "no emulated path: " << error;
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    const std::string origin = hub_->origin();
    const auto hubPort = uint16_t(std::stoi(origin.substr(origin.rfind(':') + 1)));
    for (int side : {0, 1})
      for (uint16_t port : {uint16_t(server_->port()), hubPort})
        relays_.push_back(std::make_unique<netpath::Relay>(path_->ns(side), home_, port));
    // A browser of side B in place of the one on this namespace's loopback.
    // Chromium's process starts here, on the thread in side B; Firefox's
    // would start later, in open(), on the test's thread.
    browser_.reset();
    inNamespace(1, [&] {
      browser_ = browsertest::startBrowser(kind(), *browsertest::findBrowser(kind()), origin, error);
    });
    ASSERT_TRUE(browser_) << error;
  }

  void TearDown() override {
    BrowserPeerTest::TearDown();
    relays_.clear();
    path_.reset();
    if (home_ >= 0) ::close(home_);
  }

  // Runs `f` on a thread in side `side`'s namespace: what it starts lives there.
  void inNamespace(int side, const std::function<void()>& f) {
    std::thread([&] {
      if (netpath::enterNamespace(path_->ns(side))) f();
    }).join();
  }

  std::unique_ptr<netpath::Path> path_;
  std::vector<std::unique_ptr<netpath::Relay>> relays_;
  int home_ = -1;
};

TEST_F(BrowserAcrossPath, GroupdropSendsFileAcross50msPath) {
  std::string bytes = contentOf(kBig, 11);
  std::string path = writeFile("across.bin", bytes);
  openPage("b", {{"group", pageGroupUrl("g")}, {"username", kBrowserUser}});
  ASSERT_TRUE(waitForPage("b", "joined", kPathWait)) << "the page did not join";

  inNamespace(0, [&] { startGroupdrop({"-debug", "-to", kBrowserUser, server_->groupUrl("g"), path}); });
  ASSERT_TRUE(groupdrop_);
  auto got = waitForPage("b", "received", kPathWait);
  ASSERT_TRUE(got) << "the browser's download did not end";
  EXPECT_TRUE(got->value("ok", false)) << got->dump();
  EXPECT_EQ(got->value("count", -1), int64_t(kBig));
  EXPECT_EQ(got->value("sha256", ""), sha256Hex(bytes));
  auto status = groupdrop_->wait(kPathWait);
  ASSERT_TRUE(status) << "groupdrop did not end after the transfer";
  EXPECT_EQ(*status, ExitStatus::ofCode(0)) << describe(*status);
  // The transfer went across the path, not around it.
  EXPECT_GT(path_->stats(0).bytes.load(), uint64_t(kBig));
}

}  // namespace
}  // namespace gd::test
