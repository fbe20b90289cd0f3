// Where a received file goes: the names it may take and the few file-system
// calls that place it, behind an interface in the manner of LevelDB's Env,
// so that tests can make any of them fail (a full disk, a directory we may
// not write into) without root or a file system of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gd {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `path` for writing, exclusively (nothing may exist there), with
  // permission bits 0666; the open descriptor, or "open PATH: reason".
  virtual Result<int> createExclusive(const std::string& path) = 0;
  // Whether anything exists at `path`, a dangling link included.
  virtual bool exists(const std::string& path) = 0;
  // Moves `from` to `to`, never replacing anything that is at `to`;
  // "rename TO: reason".
  virtual Error renameNoReplace(const std::string& from, const std::string& to) = 0;
  virtual void remove(const std::string& path) = 0;
  // The longest file name that the directory `dir` takes.
  virtual size_t maxNameLength(const std::string& dir) = 0;
};

// The operating system's. It holds no state: every session shares it.
FileSystem& osFileSystem();

// The last element of a path as both sides take it: "/" and "\" separate
// elements, trailing separators and a leading drive ("C:") or share
// ("\\host\share") prefix are not part of it. Empty when there is none.
std::string lastElement(std::string_view path);

// Where a download is written (`tempPath`, created exclusively) and where
// the whole file then appears (`finalPath`): both directly inside the
// output directory.
struct Placement {
  std::string element;  // the file's name in the directory
  std::string finalPath;
  std::string tempPath;
};

// Places the invitation's `name` in `dir`: its last element only, never a
// name that would leave the directory. Refused with a text that says what is
// wrong: a name with no last element ("", "/"), "." or "..", a NUL byte,
// a name too long for the directory (under its final name or its longer
// temporary one), or a final name that is taken. `unique` goes into the
// temporary name. Nothing is created.
Result<Placement> placeDownload(FileSystem& fs, const std::string& dir, const std::string& name,
                                const std::string& unique);

}  // namespace gd
