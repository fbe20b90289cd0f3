// The runs of both sides against each other in one process: two sessions'
// transfer contexts whose outboxes are carried to each other as the server
// carries transfer messages, over a real peer connection on loopback. The
// receiving side places its file through a file system that fails as the
// case says, so that a full disk and a directory we may not write into are
// tested without root.
#include "transfer/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "transfer/context.h"
#include "transfer/receiver.h"
#include "transfer/sender.h"

namespace gd {
namespace {

using namespace std::chrono_literals;

// The operating system's file system, but for the faults a case asks for.
class FaultyFileSystem final : public FileSystem {
 public:
  enum class Fault { none, unwritableDirectory, fullDisk };
  explicit FaultyFileSystem(Fault fault) : fault_(fault) {}

  Result<int> createExclusive(const std::string& path) override {
    if (fault_ == Fault::unwritableDirectory) return osError("open", path, EACCES);
    if (fault_ == Fault::fullDisk) {
      // Every write to it fails with ENOSPC.
      int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (fd < 0) return osError("open", "/dev/full");
      return fd;
    }
    return os_.createExclusive(path);
  }
  bool exists(const std::string& path) override { return os_.exists(path); }
  Error renameNoReplace(const std::string& from, const std::string& to) override {
    return os_.renameNoReplace(from, to);
  }
  void remove(const std::string& path) override { os_.remove(path); }
  size_t maxNameLength(const std::string& dir) override { return os_.maxNameLength(dir); }

 private:
  const Fault fault_;
  FileSystem& os_ = osFileSystem();
};

// Carries what each side queues for the server to the other side: an
// "invite" starts a download run (receiveFile) on a thread of its own, and
// every other transfer message goes to its transfer (gotMessage).
class Relay {
 public:
  Relay(TransferContext& up, TransferContext& down) : up_(up), down_(down) {
    carriers_.emplace_back([this, &up, &down] { carry(up, down); });
    carriers_.emplace_back([this, &up, &down] { carry(down, up); });
  }
  // Once both runs have ended: nothing is carried after.
  ~Relay() {
    up_.outbox.ch.close();
    down_.outbox.ch.close();
    for (std::thread& t : carriers_) t.join();
    for (std::thread& t : downloads_) t.join();
  }

  // The result of the first download run, once it has ended.
  Error downloadResult() { return downloadResults_.recv().value_or(Error("no download ran")); }

 private:
  void carry(TransferContext& from, TransferContext& to) {
    while (std::optional<clientMessage> m = from.outbox.ch.recv()) {
      Result<transferMessage> value = decodeTransferMessage(m->Value ? *m->Value : nlohmann::json());
      ASSERT_TRUE(value.ok()) << value.error().text();
      if (value.value().type == "invite") {
        std::lock_guard lock(mu_);
        downloads_.emplace_back([this, &to, source = m->Source, invite = value.take()] {
          downloadResults_.send(receiveFile(to, source, invite));
        });
        continue;
      }
      // A message for a run that has ended is dropped, as the session would
      // have ended by then.
      (void)gotMessage(to.transfers, m->Source, value.value());
    }
  }

  TransferContext& up_;
  TransferContext& down_;
  std::mutex mu_;
  std::vector<std::thread> downloads_;
  std::vector<std::thread> carriers_;
  Chan<Error> downloadResults_{4};
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 4099);
  return s;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file placed through a file system that fails: the download ends with
// the file system's text, tells the uploader with a "reject" carrying it,
// and nothing appears under the final name; the baseline shows the same
// transfer arriving whole.
TEST(TransferRuns, FileSystemFaultsEndTheDownloadWithTheirText) {
  struct Case {
    const char* what;
    FaultyFileSystem::Fault fault;
    std::string downloadError;  // its start: what follows is the path and the system's text
    std::string systemText;     // at the end of downloadError ("" for the baseline)
  } cases[] = {
      {"baseline", FaultyFileSystem::Fault::none, "", ""},
      {"unwritable directory", FaultyFileSystem::Fault::unwritableDirectory, "open ", std::strerror(EACCES)},
      {"full disk", FaultyFileSystem::Fault::fullDisk, "write ", std::strerror(ENOSPC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp("run");
    const std::string data = pattern(1 << 20);
    const std::string src = tmp.write("f.bin", data);
    const std::string out = tmp.sub("out");

    FaultyFileSystem fs(c.fault);
    writer<clientMessage> upOutbox(64), downOutbox(64);
    TransferContext up(upOutbox, "UPLOADER000", tmp.sub("unused"));
    TransferContext down(downOutbox, "DOWNLOADER0", out, fs, TransferSettings{.setupTimeout = 20s});
    Error uploadResult, downloadResult;
    {
      Relay relay(up, down);
      uploadResult = sendFile(up, "DOWNLOADER0", src);
      downloadResult = relay.downloadResult();
    }
    if (c.downloadError.empty()) {
      EXPECT_FALSE(uploadResult) << uploadResult.text();
      EXPECT_FALSE(downloadResult) << downloadResult.text();
      EXPECT_EQ(readAll(out + "/f.bin"), data);
      continue;
    }
    const std::string text = downloadResult.text();
    EXPECT_TRUE(text.starts_with(c.downloadError)) << text;
    EXPECT_NE(text.find(": " + c.systemText), std::string::npos) << text;
    // The receiver closes its peer connection right after the "reject",
    // and the channel's close may reach the uploader first.
    EXPECT_TRUE(uploadResult.text().starts_with("rejected: " + c.downloadError) ||
                uploadResult.text() == "unexpected EOF")
        << uploadResult.text();
    EXPECT_TRUE(std::filesystem::is_empty(out));
  }
}

}  // namespace
}  // namespace gd
