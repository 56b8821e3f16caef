#pragma once
// Small file-system steps whose errors are the operating system's text.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/file_lock.h"
#include "engine/common/parent.h"
#include "engine/common/resolve.h"
#include "engine/common/result.h"
#include "engine/common/unique_fd.h"

namespace engine::fs {

namespace stdfs = std::filesystem;

// The operating system's text for an errno value.
std::string os_error(int err);
std::string os_error(const std::error_code& ec);

// A regular file, links followed; false for anything that cannot be looked at.
bool is_regular_file(const stdfs::path& path);

// What tells one state of a file from another, as lstat or fstat sees it: a rewrite in place
// changes the change time at least, and a file put in its place has another inode. The key of
// nothing there (`absent`) has a mode of 0.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;

  static FileKey of(const struct stat& st);
  static FileKey absent() { return {}; }
  // The key of what is at `path`, a link as a link; absent when nothing can be looked at there.
  static FileKey at(const stdfs::path& path);
  bool is_absent() const { return mode == 0; }
  bool is_regular() const { return S_ISREG(mode); }
  std::chrono::system_clock::time_point changed() const;
  bool operator==(const FileKey&) const = default;
};
// A file changed less than this before it was looked at may change again within the same tick of
// the file system's clock, which would leave its key as it was. Two seconds cover the coarsest
// clocks (FAT's).
inline constexpr std::chrono::seconds k_settled{2};
// Whether a file of that key had not changed for `k_settled` when it was looked at, at `seen`: only
// then does a later change show in its key. Nothing there has settled too.
bool settled(const FileKey& key, std::chrono::system_clock::time_point seen);

// Opens a file for reading, never waiting: a named pipe, a device or a socket is refused
// ("Not a regular file"), as is a link when `links` refuses one.
Result<UniqueFd> open_regular(const stdfs::path& path, Links links = Links::Follow);
// The file's bytes, read through `open_regular` into a buffer reserved to its size.
Result<std::string> read_file(const stdfs::path& path, Links links = Links::Follow);

// A file's bytes together with what fstat said of the open file, so a caller can tell later
// whether the same file is still there unchanged.
struct FileRead {
  std::string bytes;
  struct stat info;
};
// As `read_file`, through `open_regular` too.
Result<FileRead> read_file_with_info(const stdfs::path& path, Links links = Links::Follow);
// As `read_file`, but nothing when no file is there (a dangling link included): a file that is
// there and cannot be read stays an error, for a caller that must never take it for a missing one.
Result<std::optional<std::string>> read_if_present(const stdfs::path& path, Links links = Links::Follow);
// A whole file of many megabytes in memory: anonymous memory that the kernel may back with huge
// pages, read into in place, never zero-filled or copied first. One buffer can take one file
// after another, so that reading many of them faults its memory in only once.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  ~FileBytes();

  // Through `open_regular`.
  static Result<FileBytes> read(const stdfs::path& path, Links links = Links::Follow);
  // Replaces the bytes held with another file's, through `open_regular`; `info` is what fstat
  // said of the open file. After a failure the bytes held are undefined.
  Status read_again(const stdfs::path& path, Links links, struct stat& info);

  std::string_view view() const { return {m_data, m_size}; }
  char* data() { return m_data; }
  void truncate(size_t size) { m_size = std::min(size, m_size); }

 private:
  Status reserve(size_t capacity);
  Status fill(int fd, const struct stat& info);

  char* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

// The file's whole text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8(const stdfs::path& path, Links links = Links::Follow);
// The file's bytes, or empty when it cannot be read.
std::string read_or_empty(const stdfs::path& path, Links links = Links::Follow);
Status create_dirs(const stdfs::path& dir);
// Creates `dir` and its missing parents, each folder it creates 0700, and makes `dir` itself a
// folder of this user's alone (0700) also when it existed: for folders that hold sign-in state,
// transcripts or keys. Anything but a folder, another user's folder, or a folder the user took
// write permission from (which is not given back) at `dir` is refused; so is a link there,
// never followed, unless `links` follows a link the user made (`user_link_target`) to the
// folder that is then made private.
Status private_dir(const stdfs::path& dir, Links links = Links::Refuse);

// Makes the folder `dir` as `parent` asks: `Public` through `create_dirs`, `Private` through
// `private_dir` with `links`. A `dir` that is empty names no folder to make.
Status make_folder(const stdfs::path& dir, Parent parent, Links links = Links::Follow);

// The folders a step makes, taken back when the step fails, so that a step refused (for want of
// room) leaves no trace of itself. Each folder that `make` made is removed again when this goes,
// unless `keep` was called: the deepest first, each only while empty, so that whatever another
// writer put there meanwhile, or an earlier owner left in a folder that was there, stays.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders();

  // `make_folder`, noting `dir` and each of its parents that was not there.
  Status make(const stdfs::path& dir, Parent parent, Links links = Links::Follow);
  // The step succeeded: the folders stay.
  void keep() { m_made.clear(); }

 private:
  std::vector<stdfs::path> m_made;
};

// Opens a file that must not exist yet, never through a link, with the given mode.
Result<UniqueFd> create_new(const stdfs::path& path, unsigned mode);
Status write_all(int fd, std::string_view bytes);

// Removes the file at `path`, a link as a link, never what it leads to. A file that is not there
// is success: what was to be gone is gone.
Status remove_file(const stdfs::path& path);

// Flushes a folder's entries to disk, so that a rename in it survives a power loss. Best effort:
// the rename has happened either way.
void sync_dir(const stdfs::path& dir);
// Removes `path` and everything below it through directory descriptors, never following a link:
// a link (also at `path` itself) is removed as a link, and a link swapped in for a directory
// midway fails the removal instead of redirecting it. A missing `path` is success; a failure
// says what could not be erased and where: "Could not erase <path>: <reason>".
Status remove_tree(const stdfs::path& path);
// Removes everything inside the open folder `dir_fd` but its entry `keep`, the same way; `shown`
// is the folder's path for the error.
Status empty_dir(int dir_fd, const stdfs::path& shown, std::string_view keep = {});

}  // namespace engine::fs
