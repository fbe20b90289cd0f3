// Files sent and received end to end: the test server and real groupdrop
// processes with real WebRTC between them, or one groupdrop and the
// scripted peer (groupdrop-testpeer) for what groupdrop itself never does.
//
// What is looked at: the exit statuses, the log lines "Receive: %v" and
// "Send %v: %v", the transfer messages that the server relayed (its log),
// the peer's JSON-line report, and the output directory. A received file
// appears under its name only when it is whole; until then, and after a
// failure, its bytes are in ".<name>.<random id>.part" beside it.
//
// The time limits only keep a broken run from hanging; nothing is timed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "log_line.h"
#include "process.h"
#include "temp_dir.h"
#include "test_server_suite.h"
#include "transfer/limits.h"

namespace gd::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kWait = 90s;

// Deterministic bytes that differ with position and seed, so that a lost,
// repeated or reordered chunk shows.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory, dot files included.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The messages that begin with `prefix`, without it.
std::vector<std::string> withPrefix(Process& p, const std::string& prefix) {
  return gd::test::messagesWithPrefix(p.lines(Stream::Err), prefix);
}

// A temporary name as the receiver makes it for `name`:
// "." + name + "." + an 11-character base64url id + ".part".
bool isTempNameFor(const std::string& file, const std::string& name) {
  const std::string head = "." + name + ".", tail = ".part";
  if (file.size() != head.size() + 11 + tail.size() || !file.starts_with(head) || !file.ends_with(tail))
    return false;
  static const std::regex id("^[A-Za-z0-9_-]{11}$");
  return std::regex_match(file.substr(head.size(), 11), id);
}

// The scripted peer's report: one JSON object per line.
std::vector<json> peerEvents(Process& p) {
  std::vector<json> out;
  for (const std::string& l : p.lines(Stream::Out)) {
    json e = json::parse(l, nullptr, false);
    if (!e.is_discarded()) out.push_back(e);
  }
  return out;
}

std::optional<json> lastEvent(Process& p, const std::string& kind) {
  std::optional<json> found;
  for (const json& e : peerEvents(p)) {
    if (e.value("event", "") == kind) found = e;
  }
  return found;
}

class Transfer : public TestServerSuite<> {
 protected:
  void SetUp() override {
    TestServerSuite::SetUp();
    group_ = "transfer-" + std::to_string(++groups_);
  }

  const std::string& group() const { return group_; }

  // One of the build's programs.
  std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args) {
    return startPath(binPath(program), args);
  }
  std::unique_ptr<Process> startPath(const std::string& path, const std::vector<std::string>& args) {
    auto p = Process::start(path, args);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? p.take() : nullptr;
  }

  // groupdrop receiving into `dir` as "receiver".
  std::unique_ptr<Process> receiver(const std::string& dir, bool persist = false) {
    std::vector<std::string> args = {"-username", "receiver", "-o", dir};
    if (persist) args.push_back("-persist");
    args.push_back(server().groupUrl(group_));
    return start("groupdrop", args);
  }

  // groupdrop sending `files` to `to`.
  std::unique_ptr<Process> sender(const std::vector<std::string>& files, const std::string& to = "receiver",
                                  const std::string& username = "sender") {
    std::vector<std::string> args = {"-username", username, "-to", to, server().groupUrl(group_)};
    args.insert(args.end(), files.begin(), files.end());
    return start("groupdrop", args);
  }

  // The scripted peer, joined as "testpeer" with `args` for its part.
  std::unique_ptr<Process> peer(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--ws", server().wsUrl(), "--group", group_, "--timeout", "80"};
    all.insert(all.end(), args.begin(), args.end());
    return start("groupdrop-testpeer", all);
  }

  // Waits until `username` is in the group; its id, or "" when it never is.
  std::string joined(const std::string& username) {
    auto m = server().waitForMember(username, group_, kWait);
    return m ? (*m)["id"].get<std::string>() : "";
  }

  // The id under which `username` joined the group (also after it left).
  std::string idOf(const std::string& username) {
    auto e = server().waitForLog(
        [&](const json& e) {
          const json& m = e.value("msg", json::object());
          return m.is_object() && m.value("type", "") == "join" && m.value("username", "") == username &&
                 m.value("group", "") == group_;
        },
        kWait);
    return e ? (*e)["from"].get<std::string>() : "";
  }

  // The transfer messages (the "value" of each filetransfer usermessage)
  // that the member `id` sent, in order; only those of `type` when given.
  std::vector<json> transferMessagesFrom(const std::string& id, const std::string& type = "") {
    std::vector<json> out;
    auto entries = server().log();
    EXPECT_TRUE(entries.ok());
    if (!entries.ok()) return out;
    for (const json& e : entries.value()) {
      if (e.value("from", "") != id || !e.contains("msg")) continue;
      const json& m = e["msg"];
      if (!m.is_object() || m.value("type", "") != "usermessage" || m.value("kind", "") != "filetransfer")
        continue;
      if (!m.contains("value") || !m["value"].is_object()) continue;
      if (type.empty() || m["value"].value("type", "") == type) out.push_back(m["value"]);
    }
    return out;
  }

  // For each transfer id, the type of the first message that member `id`
  // sent in it after the invitation.
  std::map<std::string, std::string> firstAfterInvite(const std::string& id) {
    std::map<std::string, std::string> first;
    for (const json& m : transferMessagesFrom(id)) {
      const std::string type = m.value("type", "");
      if (type != "invite" && m.contains("id") && m["id"].is_string()) first.emplace(m["id"], type);
    }
    return first;
  }

  static std::optional<ExitStatus> waitExit(Process* p) {
    if (!p) return std::nullopt;
    return p->wait(kWait);
  }

  static int groups_;
  std::string group_;
};
int Transfer::groups_ = 0;

// ---- Sizes, between two groupdrop processes --------------------------------

class Sizes : public Transfer, public ::testing::WithParamInterface<size_t> {};

// The chunk boundaries: nothing, one byte, exactly one message, one byte
// past it, a short last message, and a file far larger than any queue.
INSTANTIATE_TEST_SUITE_P(Transfer, Sizes,
                         ::testing::Values(0, 1, 16384, 16385, 40000, 64u << 20),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

TEST_P(Sizes, ArriveByteIdentical) {
  const size_t size = GetParam();
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.sub("some/where") + "/payload.bin";
  writeFile(src, pattern(size, static_cast<uint32_t>(size)));

  auto r = receiver(out);
  ASSERT_FALSE(joined("receiver").empty());
  auto s = sender({src});
  EXPECT_EQ(waitExit(s.get()), ExitStatus::ofCode(0)) << s->err();
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(0)) << r->err();

  // The invitation names the file without its directories and gives the
  // size as an integer.
  std::vector<json> invites = transferMessagesFrom(idOf("sender"), "invite");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["name"], "payload.bin");
  EXPECT_TRUE(invites[0]["size"].is_number_integer()) << invites[0];
  EXPECT_EQ(invites[0]["size"], size);

  EXPECT_EQ(listDir(out), std::set<std::string>{"payload.bin"});  // no temporary file left
  EXPECT_EQ(fs::file_size(out + "/payload.bin"), size);
  EXPECT_TRUE(readFile(out + "/payload.bin") == readFile(src)) << "contents differ";
  EXPECT_TRUE(withPrefix(*r, "Receive: ").empty()) << r->err();
  EXPECT_TRUE(withPrefix(*s, "Send ").empty()) << s->err();
}

// ---- Several files ---------------------------------------------------------

TEST_F(Transfer, ThreeFilesAtOnceEachOnItsOwnTransfer) {
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.sub("src");
  const std::vector<std::pair<std::string, size_t>> files = {{"a.bin", 300000}, {"b.txt", 1}, {"c.dat", 40000}};
  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    paths.push_back(src + "/" + files[i].first);
    writeFile(paths.back(), pattern(files[i].second, 100 + static_cast<uint32_t>(i)));
  }

  auto r = receiver(out, /*persist=*/true);
  ASSERT_FALSE(joined("receiver").empty());
  auto s = sender(paths);
  EXPECT_EQ(waitExit(s.get()), ExitStatus::ofCode(0)) << s->err();

  // Three invitations, each its own id.
  std::vector<json> invites = transferMessagesFrom(idOf("sender"), "invite");
  ASSERT_EQ(invites.size(), 3u);
  std::set<std::string> ids;
  for (const json& i : invites) ids.insert(i["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 3u);

  // The sender ends once every file is confirmed, and a file is confirmed
  // only once it is complete under its name: all three are there now.
  std::set<std::string> names;
  for (const auto& [name, size] : files) names.insert(name);
  EXPECT_EQ(listDir(out), names);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_TRUE(readFile(out + "/" + files[i].first) == readFile(paths[i])) << files[i].first;
  }
  // In every transfer each side's description goes out before any of its
  // candidates, which the peer could not use before it.
  for (const auto& [who, description] : {std::pair{"receiver", "offer"}, std::pair{"sender", "answer"}}) {
    std::map<std::string, std::string> first = firstAfterInvite(idOf(who));
    EXPECT_EQ(first.size(), 3u) << who;
    for (const auto& [id, type] : first) EXPECT_EQ(type, description) << who << " in " << id;
  }
  // Nothing was cut short, so the interrupt ends the run with status 0.
  r->signal(SIGINT);
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(0)) << r->err();
  EXPECT_TRUE(withPrefix(*r, "Receive: ").empty()) << r->err();
}

TEST_F(Transfer, PersistReceivesFromTwoSenders) {
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.sub("src");
  std::vector<std::string> first, second;
  for (int i = 0; i < 2; ++i) {
    first.push_back(src + "/one-" + std::to_string(i));
    writeFile(first.back(), pattern(20000 + i, 10 + i));
    second.push_back(src + "/two-" + std::to_string(i));
    writeFile(second.back(), pattern(50000 + i, 20 + i));
  }

  auto r = receiver(out, /*persist=*/true);
  ASSERT_FALSE(joined("receiver").empty());
  auto s1 = sender(first, "receiver", "sender-1");
  auto s2 = sender(second, "receiver", "sender-2");
  EXPECT_EQ(waitExit(s1.get()), ExitStatus::ofCode(0)) << s1->err();
  EXPECT_EQ(waitExit(s2.get()), ExitStatus::ofCode(0)) << s2->err();
  // Both senders leaving the group does not end a -persist receiver.
  EXPECT_TRUE(r->running());

  EXPECT_EQ(listDir(out), (std::set<std::string>{"one-0", "one-1", "two-0", "two-1"}));
  for (const auto& p : first) EXPECT_TRUE(readFile(out + "/" + fs::path(p).filename().string()) == readFile(p));
  for (const auto& p : second) EXPECT_TRUE(readFile(out + "/" + fs::path(p).filename().string()) == readFile(p));
  r->signal(SIGINT);
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(0)) << r->err();
}

// ---- An existing file --------------------------------------------------------

TEST_F(Transfer, ExistingFileIsRefusedAndUnchanged) {
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.sub("src") + "/taken.txt";
  writeFile(out + "/taken.txt", "the receiver's own data");
  writeFile(src, pattern(40000, 7));

  auto r = receiver(out);
  const std::string receiverId = joined("receiver");
  ASSERT_FALSE(receiverId.empty());
  auto s = sender({src});
  EXPECT_EQ(waitExit(s.get()), ExitStatus::ofCode(1)) << s->err();
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(1)) << r->err();

  // One reject with the file system's text, which both sides log.
  std::vector<json> rejects = transferMessagesFrom(receiverId, "reject");
  ASSERT_EQ(rejects.size(), 1u);
  const std::string reason = rejects[0]["value"];
  EXPECT_TRUE(reason.ends_with(std::strerror(EEXIST))) << reason;
  EXPECT_EQ(withPrefix(*r, "Receive: "), std::vector<std::string>{reason});
  EXPECT_EQ(withPrefix(*s, "Send "), std::vector<std::string>{src + ": rejected: " + reason});
  EXPECT_TRUE(transferMessagesFrom(idOf("sender"), "cancel").empty());

  EXPECT_EQ(listDir(out), std::set<std::string>{"taken.txt"});
  EXPECT_EQ(readFile(out + "/taken.txt"), "the receiver's own data");
}

// ---- groupdrop sending to the scripted downloader --------------------------

struct DownloaderCase {
  std::string name;
  std::vector<std::string> peerArgs;
  size_t size;
  int status;                           // the sender's
  std::optional<std::string> sendError;  // "Send <path>: " + this; none: no such line
  std::optional<std::string> cancel;     // the one "cancel" the sender sends; none: no cancel
  std::optional<json> chunks;            // the message sizes the peer got, as [size, count] runs
};

// CTest shows the parameter beside the test's name.
void PrintTo(const DownloaderCase& c, std::ostream* os) { *os << c.name; }

class ToScriptedDownloader : public Transfer, public ::testing::WithParamInterface<DownloaderCase> {};

// Message sizes as runs of [size, count].
json runs(const std::vector<std::pair<int, int>>& r) {
  json out = json::array();
  for (auto [size, n] : r) out.push_back(json::array({size, n}));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, ToScriptedDownloader,
    ::testing::Values(
        DownloaderCase{"full_messages_and_a_short_last_one", {}, 40000, 0, {}, {}, runs({{16384, 2}, {7232, 1}})},
        DownloaderCase{"a_multiple_of_16384_ends_with_a_full_message", {}, 32768, 0, {}, {}, runs({{16384, 2}})},
        DownloaderCase{"an_empty_file_sends_no_message", {}, 0, 0, {}, {}, runs({})},
        DownloaderCase{"done_as_binary", {"--done-binary"}, 1000, 0, {}, {}, runs({{1000, 1}})},
        DownloaderCase{"done_with_a_line_feed", {"--done", "done\n"}, 1000, 1, "unexpected message",
                       "unexpected message", {}},
        DownloaderCase{"done_in_capitals", {"--done", "DONE"}, 1000, 1, "unexpected message", "unexpected message",
                       {}},
        DownloaderCase{"channel_closed_early", {"--close-after", "16384"}, 200000, 1, "unexpected EOF",
                       "unexpected EOF", {}},
        DownloaderCase{"reject_with_a_reason", {"--answer", "reject", "--reject-value", R"("disk on fire")"}, 10, 1,
                       "rejected: disk on fire", {}, {}},
        DownloaderCase{"reject_without_value", {"--answer", "reject"}, 10, 1, "rejected", {}, {}},
        DownloaderCase{"reject_with_empty_value", {"--answer", "reject", "--reject-value", R"("")"}, 10, 1,
                       "rejected", {}, {}},
        DownloaderCase{"reject_with_a_number", {"--answer", "reject", "--reject-value", "42"}, 10, 1, "rejected",
                       {}, {}},
        // A member in send mode refuses every invitation with "abort".
        DownloaderCase{"abort_from_a_send_mode_peer", {"--answer", "abort"}, 10, 1,
                       "rejected: this peer does notreceive files", {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_P(ToScriptedDownloader, SenderEndsAsThePeerAnswers) {
  const DownloaderCase& c = GetParam();
  TempDir tmp("transfer");
  const std::string src = tmp.sub("src") + "/file.bin";
  writeFile(src, pattern(c.size, 3));

  std::vector<std::string> args = {"--role", "down", "--out", tmp.path() + "/got"};
  args.insert(args.end(), c.peerArgs.begin(), c.peerArgs.end());
  auto p = peer(args);
  ASSERT_FALSE(joined("testpeer").empty()) << p->out() << p->err();
  auto s = sender({src}, "testpeer");
  EXPECT_EQ(waitExit(s.get()), ExitStatus::ofCode(c.status)) << s->err();
  EXPECT_EQ(waitExit(p.get()), ExitStatus::ofCode(0)) << p->out() << p->err();

  std::vector<std::string> sendLines = withPrefix(*s, "Send ");
  if (c.sendError) {
    EXPECT_EQ(sendLines, std::vector<std::string>{src + ": " + *c.sendError}) << s->err();
  } else {
    EXPECT_TRUE(sendLines.empty()) << s->err();
  }
  std::vector<json> cancels = transferMessagesFrom(idOf("sender"), "cancel");
  if (c.cancel) {
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["value"], *c.cancel);
  } else {
    EXPECT_TRUE(cancels.empty()) << json(cancels);
  }
  if (c.chunks) {
    auto end = lastEvent(*p, "end");
    ASSERT_TRUE(end) << p->out();
    EXPECT_EQ((*end)["chunks"], *c.chunks);
    EXPECT_TRUE(readFile(tmp.path() + "/got") == readFile(src));
  }
}

// ---- The scripted uploader sending to groupdrop ----------------------------

struct UploaderCase {
  std::string name;
  std::vector<std::string> peerArgs;
  size_t size;                         // of the file the peer reads
  std::optional<std::string> created;  // the file that must appear, with the peer's bytes
  std::optional<std::string> error;    // "Receive: " + this (before any partial-data tail)
  std::optional<std::string> reject;   // the one "reject"; "" for the error's text; none: no reject
  std::optional<std::string> tempFor;  // the partial data must stay under a temporary name for this
};

// The file arrives as `created`.
UploaderCase accepted(std::string name, std::vector<std::string> args, size_t size, std::string created) {
  return {std::move(name), std::move(args), size, std::move(created), {}, {}, {}};
}
// Refused at the invitation: nothing is created.
UploaderCase refused(std::string name, std::vector<std::string> args, size_t size, std::string error,
                     std::string reject) {
  return {std::move(name), std::move(args), size, {}, std::move(error), std::move(reject), {}};
}
// Ends with `error` once data has come; `reject` as in the struct.
UploaderCase failed(std::string name, std::vector<std::string> args, size_t size, std::string error,
                    std::optional<std::string> reject, std::string tempFor) {
  return {std::move(name), std::move(args), size, {}, std::move(error), std::move(reject), std::move(tempFor)};
}

void PrintTo(const UploaderCase& c, std::ostream* os) { *os << c.name; }

class FromScriptedUploader : public Transfer, public ::testing::WithParamInterface<UploaderCase> {};

std::vector<std::string> named(const std::string& jsonName, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--name-json", jsonName};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, FromScriptedUploader,
    ::testing::Values(
        // Names: only the last element, whatever separates the others.
        accepted("slashes", named(R"("dir/sub/a.txt")"), 20000, "a.txt"),
        accepted("backslashes", named(R"("dir\\sub\\b.txt")"), 20000, "b.txt"),
        accepted("both_kinds_and_a_trailing_one", named(R"("dir\\sub/c.txt/")"), 1, "c.txt"),
        // A name without a usable last element would name the output
        // directory or its parent: refused with what is wrong with it. The
        // log line shows the text as printable, the "reject" carries it as
        // it is.
        refused("dot_dot", named(R"("..")"), 10, R"(bad file name "..": it names a directory)", ""),
        refused("dot_dot_after_a_directory", named(R"("sub/..")"), 10,
                R"(bad file name "sub/..": it names a directory)", ""),
        refused("dot", named(R"(".")"), 10, R"(bad file name ".": it names a directory)", ""),
        refused("empty", named(R"("")"), 10, R"(bad file name "": it has no last path element)", ""),
        refused("root", named(R"("/")"), 10, R"(bad file name "/": it has no last path element)", ""),
        refused("only_separators", named(R"("/\\/")"), 10, R"(bad file name "/\\\\/": it has no last path element)",
                R"(bad file name "/\\/": it has no last path element)"),
        refused("nul_inside", named(R"("a\u0000b")"), 10, R"(bad file name "a\\x00b": it holds a NUL byte)",
                R"(bad file name "a\x00b": it holds a NUL byte)"),
        // The longest name the file system takes (its temporary name is
        // shorter still); one byte more is refused before anything exists.
        accepted("longest_name", named('"' + std::string(255, 'n') + '"'), 10, std::string(255, 'n')),
        refused("name_too_long", named('"' + std::string(256, 'n') + '"'), 10, "file name too long: 256 bytes", ""),
        refused("name_far_too_long", named("\"dir/" + std::string(300, 'n') + "\""), 10,
                "file name too long: 300 bytes", ""),
        // Sizes: a whole number of bytes from 0 to 2^53, or refused.
        refused("size_as_text", named(R"("x")", {"--size-json", R"("10")"}), 10, "bad type for size",
                "bad type for size"),
        refused("fractional_size", named(R"("x")", {"--size-json", "12.5"}), 10,
                "bad size: not a whole number of bytes", ""),
        refused("negative_size", named(R"("x")", {"--size-json", "-1"}), 10, "bad size: negative", ""),
        refused("size_1e300", named(R"("x")", {"--size-json", "1e300"}), 10, "bad size: above 2^53 bytes", ""),
        refused("size_2_pow_63", named(R"("x")", {"--size-json", "9223372036854775808"}), 10,
                "bad size: above 2^53 bytes", ""),
        refused("size_2_pow_53_plus_2", named(R"("x")", {"--size-json", "9007199254740994"}), 10,
                "bad size: above 2^53 bytes", ""),
        // The uploader departs from the protocol.
        failed("extra_data", named(R"("big")", {"--size-json", "30000"}), 40000, "extra data", "extra data", "big"),
        failed("cancel_with_a_reason",
               named(R"("f")", {"--send-bytes", "20000", "--after-send", "cancel", "--cancel-value",
                                R"("sender gave up")"}),
               100000, "canceled: sender gave up", {}, "f"),
        failed("cancel_without_value", named(R"("f")", {"--send-bytes", "20000", "--after-send", "cancel"}),
               100000, "canceled", {}, "f"),
        failed("cancel_with_empty_value",
               named(R"("f")", {"--send-bytes", "20000", "--after-send", "cancel", "--cancel-value", R"("")"}),
               100000, "canceled", {}, "f"),
        failed("channel_closed_early", named(R"("f")", {"--send-bytes", "20000", "--after-send", "close"}),
               100000, "unexpected EOF", "unexpected EOF", "f"),
        // An answer that cannot be applied ends the download at once: the
        // receiver does not wait for the peer to leave.
        failed("answer_that_cannot_be_applied", named(R"("f")", {"--answer-sdp", "not a description"}), 1000,
               "no data-channel m=application section", "", "f")),
    [](const auto& info) { return info.param.name; });

TEST_P(FromScriptedUploader, ReceiverEndsAsTheInvitationAndTheDataSay) {
  const UploaderCase& c = GetParam();
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.path() + "/src";
  const std::string data = pattern(c.size, 5);
  writeFile(src, data);

  auto r = receiver(out);
  const std::string receiverId = joined("receiver");
  ASSERT_FALSE(receiverId.empty());
  std::vector<std::string> args = {"--role", "up", "--to", "receiver", "--file", src};
  args.insert(args.end(), c.peerArgs.begin(), c.peerArgs.end());
  auto p = peer(args);
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(c.error ? 1 : 0)) << r->err();
  EXPECT_EQ(waitExit(p.get()), ExitStatus::ofCode(0)) << p->out() << p->err();

  std::vector<std::string> receiveLines = withPrefix(*r, "Receive: ");
  std::vector<json> rejects = transferMessagesFrom(receiverId, "reject");
  std::set<std::string> left = listDir(out);

  if (!c.error) {
    EXPECT_TRUE(receiveLines.empty()) << r->err();
    EXPECT_TRUE(rejects.empty()) << json(rejects);
    ASSERT_EQ(left, std::set<std::string>{*c.created});
    EXPECT_EQ(readFile(out + "/" + *c.created), data);
    return;
  }

  ASSERT_EQ(receiveLines.size(), 1u) << r->err();
  Failure f = splitPartial(receiveLines[0]);
  EXPECT_EQ(f.text, *c.error);
  if (c.reject) {
    ASSERT_EQ(rejects.size(), 1u) << json(rejects);
    EXPECT_EQ(rejects[0]["value"], c.reject->empty() ? f.text : *c.reject);
  } else {
    EXPECT_TRUE(rejects.empty()) << json(rejects);
  }

  if (!c.tempFor) {
    // Refused at the invitation: nothing was created at all.
    EXPECT_TRUE(left.empty()) << *left.begin();
    EXPECT_EQ(f.path, "");
    return;
  }
  // The partial data stays under its temporary name, which the log line
  // gives; nothing is under the final name. When the end came before any
  // byte did (a "cancel" through the server can overtake the data on the
  // peer connection), the empty temporary file is gone and nothing is said
  // of partial data.
  if (left.empty()) {
    EXPECT_EQ(f.path, "") << receiveLines[0];
    return;
  }
  ASSERT_EQ(left.size(), 1u);
  const std::string temp = *left.begin();
  EXPECT_TRUE(isTempNameFor(temp, *c.tempFor)) << temp;
  EXPECT_EQ(f.path, out + "/" + temp);
  auto kept = readFile(out + "/" + temp);
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->size(), 0u) << "an empty temporary file is removed";
  EXPECT_EQ(*kept, data.substr(0, kept->size())) << "the kept bytes are not the file's first bytes";
  auto sent = lastEvent(*p, "sent");
  if (sent) {
    EXPECT_LE(kept->size(), (*sent)["bytes"].get<size_t>());
  }
}

// A name made to fool a terminal (colours, a line break, right-to-left
// override) lands on disk as it came, and the receiver's log shows it
// escaped: no control byte of it reaches the terminal.
TEST_F(Transfer, HostileNameIsStoredAsItIsAndShownEscaped) {
  const std::string name = "\x1b[31mred\nfake line \xe2\x80\xaetxt.exe";
  const std::string shown = "\\x1b[31mred\\nfake line \\u202etxt.exe";
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.path() + "/src";
  writeFile(src, pattern(1000, 9));

  auto r = receiver(out);
  ASSERT_FALSE(joined("receiver").empty());
  auto p = peer({"--role", "up", "--to", "receiver", "--file", src, "--name-json", json(name).dump()});
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(0)) << r->err();
  EXPECT_EQ(waitExit(p.get()), ExitStatus::ofCode(0)) << p->out() << p->err();

  EXPECT_EQ(listDir(out), std::set<std::string>{name});
  EXPECT_TRUE(readFile(out + "/" + name) == readFile(src));
  const std::string err = r->err();
  EXPECT_NE(err.find("Received " + shown + ": 1000 bytes"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find("\xe2\x80\xae"), std::string::npos) << err;
  for (const std::string& line : r->lines(Stream::Err)) {
    EXPECT_FALSE(line.starts_with("fake line")) << line;
  }
}

// ---- A download cut short --------------------------------------------------

// The sender stops after 20000 of 100000 bytes; once the receiver holds
// them, the session ends under the transfer: by an interrupt, or because
// the sender leaves the group. Either way the transfer is cut short: exit
// status 1 and a log line, the partial data under its temporary name, and
// nothing sent to the peer.
enum class CutBy { Interrupt, SenderLeaving };
void PrintTo(CutBy c, std::ostream* os) { *os << (c == CutBy::Interrupt ? "interrupt" : "sender leaving"); }

class CutShort : public Transfer, public ::testing::WithParamInterface<CutBy> {};

INSTANTIATE_TEST_SUITE_P(Transfer, CutShort, ::testing::Values(CutBy::Interrupt, CutBy::SenderLeaving),
                         [](const auto& info) {
                           return info.param == CutBy::Interrupt ? "interrupt" : "sender_leaving";
                         });

TEST_P(CutShort, ReceiverFailsAndKeepsThePartialFile) {
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.path() + "/src";
  const std::string data = pattern(100000, 9);
  writeFile(src, data);

  auto r = receiver(out);
  const std::string receiverId = joined("receiver");
  ASSERT_FALSE(receiverId.empty());
  auto p = peer({"--role", "up", "--to", "receiver", "--file", src, "--name-json", R"("slow")", "--send-bytes",
                 "20000", "--on-usr1", "leave"});
  ASSERT_TRUE(eventually(
      [&] {
        std::set<std::string> names = listDir(out);
        return names.size() == 1 && fs::file_size(out + "/" + *names.begin()) == 20000;
      },
      kWait))
      << r->err() << p->out();
  if (GetParam() == CutBy::Interrupt) {
    r->signal(SIGINT);
  } else {
    p->signal(SIGUSR1);
  }
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(1)) << r->err();
  EXPECT_EQ(waitExit(p.get()), ExitStatus::ofCode(0)) << p->out() << p->err();

  std::vector<std::string> receiveLines = withPrefix(*r, "Receive: ");
  ASSERT_EQ(receiveLines.size(), 1u) << r->err();
  Failure f = splitPartial(receiveLines[0]);
  EXPECT_EQ(f.text, "transfer interrupted");
  std::set<std::string> left = listDir(out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(isTempNameFor(*left.begin(), "slow")) << *left.begin();
  EXPECT_EQ(f.path, out + "/" + *left.begin());
  EXPECT_EQ(readFile(f.path), data.substr(0, 20000));
  EXPECT_TRUE(transferMessagesFrom(receiverId, "reject").empty());
}

// The sender's side of an interrupt: the downloader has every byte but
// has not confirmed them, so the upload is cut short.
TEST_F(Transfer, InterruptedSenderFails) {
  TempDir tmp("transfer");
  const std::string src = tmp.sub("src") + "/unconfirmed.bin";
  writeFile(src, pattern(50000, 11));

  // The peer takes every byte but never says "done".
  auto p = peer({"--role", "down", "--done", ""});
  ASSERT_FALSE(joined("testpeer").empty()) << p->out() << p->err();
  auto s = sender({src}, "testpeer");
  ASSERT_TRUE(p->waitForLine(Stream::Out, R"("event":"complete")", kWait)) << p->out() << p->err();
  s->signal(SIGINT);
  EXPECT_EQ(waitExit(s.get()), ExitStatus::ofCode(1)) << s->err();
  EXPECT_EQ(waitExit(p.get()), ExitStatus::ofCode(0)) << p->out() << p->err();
  EXPECT_EQ(withPrefix(*s, "Send "), std::vector<std::string>{src + ": transfer interrupted"}) << s->err();
  EXPECT_TRUE(transferMessagesFrom(idOf("sender"), "cancel").empty());
}

// ---- A full disk ---------------------------------------------------------------

// The receiver runs in a mount namespace of its own with a 1 MiB tmpfs as
// its output directory; the host's mounts are never touched. The shell
// around it lists the directory afterwards, since only that namespace sees
// the tmpfs.
TEST_F(Transfer, FullDiskEndsWithOneReject) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace";
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.sub("src") + "/big.bin";
  writeFile(src, pattern(4u << 20, 13));

  // `timeout` ends the receiver should the test give up on it: the test
  // can end only the shell, by its PID.
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 99; dir=$1; shift; timeout -s KILL 100 \"$@\"; "
      "status=$?; echo LISTING; ls -A \"$dir\"; exit $status";
  auto r = startPath("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script, "sh", out,
                                          binPath("groupdrop"), "-username", "receiver", "-o", out,
                                          server().groupUrl(group())});
  ASSERT_TRUE(r);
  const std::string receiverId = joined("receiver");
  if (receiverId.empty() && r->wait(1s) == ExitStatus::ofCode(99)) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << r->err();
  }
  ASSERT_FALSE(receiverId.empty()) << r->err();
  auto s = sender({src});
  EXPECT_EQ(waitExit(s.get()), ExitStatus::ofCode(1)) << s->err();
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(1)) << r->err();

  const std::string noSpace = std::strerror(ENOSPC);
  std::vector<json> rejects = transferMessagesFrom(receiverId, "reject");
  ASSERT_EQ(rejects.size(), 1u) << json(rejects);
  const std::string reason = rejects[0]["value"];
  EXPECT_TRUE(reason.ends_with(noSpace)) << reason;
  std::vector<std::string> receiveLines = withPrefix(*r, "Receive: ");
  ASSERT_EQ(receiveLines.size(), 1u) << r->err();
  Failure f = splitPartial(receiveLines[0]);
  EXPECT_EQ(f.text, reason);
  // The receiver closes its peer connection right after the "reject", and
  // the channel's close (peer to peer) may reach the sender before the
  // "reject" (through the server) does: either ends the upload.
  std::vector<std::string> sendLines = withPrefix(*s, "Send ");
  ASSERT_EQ(sendLines.size(), 1u) << s->err();
  EXPECT_TRUE(sendLines[0] == src + ": rejected: " + reason || sendLines[0] == src + ": unexpected EOF")
      << sendLines[0];

  // Inside the namespace: only the temporary file, nothing under the final name.
  std::vector<std::string> lines = r->lines(Stream::Out);
  auto listing = std::find(lines.begin(), lines.end(), "LISTING");
  ASSERT_NE(listing, lines.end()) << r->out();
  std::vector<std::string> names(listing + 1, lines.end());
  ASSERT_EQ(names.size(), 1u) << r->out();
  EXPECT_TRUE(isTempNameFor(names[0], "big.bin")) << names[0];
  EXPECT_EQ(f.path, out + "/" + names[0]);
  // And the host's directory never saw any of it.
  EXPECT_TRUE(listDir(out).empty());
}

// ---- Bounded downloads ------------------------------------------------------

// An invitation as the server relays it, from a member that does not exist
// and so never answers the offer.
std::string inviteFrom(const std::string& source, const std::string& dest, const std::string& id, size_t size) {
  json value = {{"type", "invite"}, {"id", id}, {"name", id + ".bin"}, {"size", size}};
  return json{{"type", "usermessage"}, {"source", source}, {"dest", dest}, {"kind", "filetransfer"}, {"value", value}}
      .dump();
}

// A member that floods the receiver with invitations and never answers gets
// at most its share of running downloads (each an "offer"), a bounded number
// waiting, and a "reject" for the rest; a normal sender is served meanwhile,
// and the flooder gets no further slot when the sender's downloads end.
TEST_F(Transfer, BurstOfInvitationsIsBoundedAndANormalSenderIsServed) {
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.sub("src");
  // The flooder's downloads hold their slots for the set-up limit (a
  // minute), far longer than this test runs.
  auto r = receiver(out, /*persist=*/true);
  const std::string receiverId = joined("receiver");
  ASSERT_FALSE(receiverId.empty());

  const size_t refusedCount = 10;
  const size_t burst = kMaxDownloadsPerMember + kMaxQueuedPerMember + refusedCount;
  const std::string flooder = "flooder0000";
  for (size_t i = 0; i < burst; ++i)
    ASSERT_FALSE(server().send(receiverId, inviteFrom(flooder, receiverId, "f" + std::to_string(i), 1000)));
  ASSERT_TRUE(eventually([&] { return transferMessagesFrom(receiverId, "reject").size() >= refusedCount; }, kWait))
      << r->err();

  // Two files from a real sender, in the middle of it.
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    paths.push_back(src + "/real-" + std::to_string(i));
    writeFile(paths.back(), pattern(30000 + i, 40 + i));
  }
  auto s = sender(paths);
  EXPECT_EQ(waitExit(s.get()), ExitStatus::ofCode(0)) << s->err();
  for (const std::string& p : paths)
    EXPECT_TRUE(readFile(out + "/" + fs::path(p).filename().string()) == readFile(p)) << p;

  // The refusals are the last invitations, with a text that says why.
  std::vector<json> rejects = transferMessagesFrom(receiverId, "reject");
  ASSERT_EQ(rejects.size(), refusedCount) << json(rejects);
  for (size_t k = 0; k < refusedCount; ++k) {
    EXPECT_EQ(rejects[k]["id"], "f" + std::to_string(burst - refusedCount + k));
    EXPECT_EQ(rejects[k]["value"], "too many transfers waiting, try again later");
  }
  // Offers: one per running download, the flooder's share and the sender's two.
  std::set<std::string> floodIds;
  for (size_t i = 0; i < burst; ++i) floodIds.insert("f" + std::to_string(i));
  size_t toFlooder = 0;
  for (const json& o : transferMessagesFrom(receiverId, "offer")) toFlooder += floodIds.count(o["id"]);
  EXPECT_EQ(toFlooder, kMaxDownloadsPerMember);

  // Downloads cut short by the interrupt: exit status 1, and the flooder's
  // empty temporary files are gone with them.
  r->signal(SIGINT);
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(1)) << r->err();
  EXPECT_EQ(listDir(out), (std::set<std::string>{"real-0", "real-1"}));
}

// Without -persist the receiver finishes every download it accepted, not
// just the first one to end.
TEST_F(Transfer, NonPersistentReceiverTakesTenFilesAtOnce) {
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  const std::string src = tmp.sub("src");
  std::vector<std::string> paths;
  std::set<std::string> names;
  for (int i = 0; i < 10; ++i) {
    paths.push_back(src + "/f" + std::to_string(i));
    names.insert("f" + std::to_string(i));
    writeFile(paths.back(), pattern(1000 + 7000 * i, 60 + i));
  }
  auto r = receiver(out);
  ASSERT_FALSE(joined("receiver").empty());
  auto s = sender(paths);
  EXPECT_EQ(waitExit(s.get()), ExitStatus::ofCode(0)) << s->err();
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(0)) << r->err();
  EXPECT_EQ(listDir(out), names);
  for (const std::string& p : paths)
    EXPECT_TRUE(readFile(out + "/" + fs::path(p).filename().string()) == readFile(p)) << p;
}

// A download whose peer never answers the offer ends at the set-up limit
// (a minute: this test waits that long), tells the peer, and leaves no
// empty temporary file behind.
TEST_F(Transfer, DownloadWhosePeerNeverAnswersTimesOut) {
  TempDir tmp("transfer");
  const std::string out = tmp.sub("out");
  auto r = receiver(out, /*persist=*/false);
  const std::string receiverId = joined("receiver");
  ASSERT_FALSE(receiverId.empty());
  ASSERT_FALSE(server().send(receiverId, inviteFrom("silent00000", receiverId, "t1", 5000)));
  EXPECT_EQ(waitExit(r.get()), ExitStatus::ofCode(1)) << r->err();
  EXPECT_EQ(withPrefix(*r, "Receive: "), std::vector<std::string>{"timed out waiting for the peer"}) << r->err();
  std::vector<json> rejects = transferMessagesFrom(receiverId, "reject");
  ASSERT_EQ(rejects.size(), 1u) << json(rejects);
  EXPECT_EQ(rejects[0]["value"], "timed out waiting for the peer");
  EXPECT_TRUE(listDir(out).empty()) << *listDir(out).begin();
}

}  // namespace
}  // namespace gd::test
