#pragma once
// Small file-system steps whose errors are the operating system's text.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace engine::fs {

namespace stdfs = std::filesystem;

// The operating system's text for an errno value.
std::string os_error(int err);
std::string os_error(const std::error_code& ec);

// A regular file, links followed; false for anything that cannot be looked at.
bool is_regular_file(const stdfs::path& path);

// The whole file, read into a buffer reserved to its size.
Result<std::string> read_file(const stdfs::path& path);

// A file's bytes together with what fstat said of the open file, so a caller can tell later
// whether the same file is still there unchanged.
struct FileRead {
  std::string bytes;
  struct stat info;
};
Result<FileRead> read_file_with_info(const stdfs::path& path);
// The file's whole text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8(const stdfs::path& path);
// The file's bytes, or empty when it cannot be read.
std::string read_or_empty(const stdfs::path& path);
// Created or truncated and written in place, with 0666 less the umask for a new file.
Status write_file(const stdfs::path& path, std::string_view bytes);
Status create_dirs(const stdfs::path& dir);

// Opens a file that must not exist yet, never through a link, with the given mode.
Result<int> create_new(const stdfs::path& path, unsigned mode);
Status write_all(int fd, std::string_view bytes);

// Removes `path` and everything below it through directory descriptors, never following a link:
// a link (also at `path` itself) is removed as a link, and a link swapped in for a directory
// midway fails the removal instead of redirecting it. A missing `path` is success.
Status remove_tree(const stdfs::path& path);

// Serialises read-modify-write cycles of one file within this process.
[[nodiscard]] std::unique_lock<std::mutex> lock_file(const stdfs::path& path);

}  // namespace engine::fs
