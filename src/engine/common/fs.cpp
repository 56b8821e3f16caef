#include "engine/common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/common/text.h"

namespace engine::fs {

std::string os_error(int err) { return std::strerror(err); }

std::string os_error(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? os_error(ec.value())
             : ec.message();
}

bool is_regular_file(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Reads to the end of `fd` into `out`, which starts empty, without zero-filling the buffer first.
// The size fstat gave is only a hint: files under /proc report none, and a file may grow or
// shrink while it is read.
Status read_all(int fd, size_t size_hint, std::string& out) {
  // One byte beyond the size, so a file that is not growing ends with one short read.
  size_t capacity = size_hint > 0 ? size_hint + 1 : 4096;
  size_t used = 0;
  for (;;) {
    ssize_t got = 0;
    int err = 0;
    out.resize_and_overwrite(capacity, [&](char* buffer, size_t room) {
      got = ::read(fd, buffer + used, room - used);
      err = errno;
      return used + (got > 0 ? static_cast<size_t>(got) : 0);
    });
    if (got < 0) {
      if (err == EINTR) continue;
      return fail(os_error(err));
    }
    if (got == 0) return {};
    used += static_cast<size_t>(got);
    if (used == capacity) capacity *= 2;
  }
}

}  // namespace

Result<FileRead> read_file_with_info(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  FileRead file{};
  if (::fstat(fd, &file.info) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  size_t size_hint = file.info.st_size > 0 ? static_cast<size_t>(file.info.st_size) : 0;
  Status read = read_all(fd, size_hint, file.bytes);
  ::close(fd);
  if (!read) return fail(read.error());
  return file;
}

Result<std::string> read_file(const stdfs::path& path) {
  auto file = read_file_with_info(path);
  if (!file) return fail(std::move(file).error());
  return std::move(file->bytes);
}

std::optional<std::string> read_utf8(const stdfs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string read_or_empty(const stdfs::path& path) {
  auto bytes = read_file(path);
  return bytes ? std::move(*bytes) : std::string();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_file(const stdfs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  auto written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) return fail(os_error(errno));
  return written;
}

Status create_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec));
  return {};
}

Result<int> create_new(const stdfs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error(errno));
  return fd;
}

namespace {

// The entries of the directory `fd` (closed here), each with whether it is a directory itself
// rather than a link to one.
Result<std::vector<std::pair<std::string, bool>>> entries_of(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  std::vector<std::pair<std::string, bool>> out;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.emplace_back(name, is_dir);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(os_error(err));
  return out;
}

Status remove_dir_at(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  int walk = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (walk < 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  // Names first: removing entries while the same stream reads on may skip some.
  auto entries = entries_of(walk);
  Status status = entries ? Status{} : fail(entries.error());
  if (entries) {
    for (const auto& [entry, is_dir] : *entries) {
      if (is_dir) status = remove_dir_at(fd, entry.c_str());
      else if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno != ENOENT) status = fail(os_error(errno));
      if (!status) break;
    }
  }
  ::close(fd);
  if (!status) return status;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(os_error(errno));
  return {};
}

}  // namespace

Status remove_tree(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : fail(os_error(errno));
  stdfs::path parent = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  std::string name = path.filename().string();
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return fail(os_error(errno));
  Status status = {};
  if (S_ISDIR(st.st_mode)) status = remove_dir_at(parent_fd, name.c_str());
  else if (::unlinkat(parent_fd, name.c_str(), 0) != 0) status = fail(os_error(errno));
  ::close(parent_fd);
  return status;
}

std::unique_lock<std::mutex> lock_file(const stdfs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  std::mutex* m;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace engine::fs
