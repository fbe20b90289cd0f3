#include "transfer/file_system.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "base/text.h"

namespace gd {
namespace {

class OsFileSystem final : public FileSystem {
 public:
  Result<int> createExclusive(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return osError("open", path);
    return fd;
  }

  bool exists(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  Error renameNoReplace(const std::string& from, const std::string& to) override {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return Error();
    if (errno != EINVAL && errno != ENOSYS) return osError("rename", to);
    // A file system without RENAME_NOREPLACE: a hard link fails just as
    // atomically when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) return osError("rename", to);
    ::unlink(from.c_str());
    return Error();
  }

  void remove(const std::string& path) override { ::unlink(path.c_str()); }

  size_t maxNameLength(const std::string& dir) override {
    long max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<size_t>(max) : NAME_MAX;
  }
};

std::string inDirectory(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Error badName(const std::string& name, const char* why) {
  return Error("bad file name " + text::quote(name) + ": " + why);
}

}  // namespace

FileSystem& osFileSystem() {
  static OsFileSystem fs;
  return fs;
}

std::string lastElement(std::string_view path) {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  // A share prefix \\host\share or //host/share, then a drive prefix C:.
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < path.size() && !isSep(path[i])) ++i;
      if (part == 0 && i < path.size()) ++i;
    }
    path.remove_prefix(i);
  } else if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    path.remove_prefix(2);
  }
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  size_t start = path.size();
  while (start > 0 && !isSep(path[start - 1])) --start;
  return std::string(path.substr(start));
}

Result<Placement> placeDownload(FileSystem& fs, const std::string& dir, const std::string& name,
                                const std::string& unique) {
  Placement p;
  p.element = lastElement(name);
  if (p.element.find('\0') != std::string::npos) return badName(name, "it holds a NUL byte");
  if (p.element.empty()) return badName(name, "it has no last path element");
  if (p.element == "." || p.element == "..") return badName(name, "it names a directory");
  // The data goes to a temporary file beside the final one; the name
  // appears only once the file is whole.
  const std::string tempName = "." + p.element.substr(0, 200) + "." + unique + ".part";
  if (std::max(p.element.size(), tempName.size()) > fs.maxNameLength(dir))
    return Error("file name too long: " + std::to_string(p.element.size()) + " bytes");
  p.finalPath = inDirectory(dir, p.element);
  if (fs.exists(p.finalPath)) return osError("open", p.finalPath, EEXIST);
  p.tempPath = inDirectory(dir, tempName);
  return p;
}

}  // namespace gd
