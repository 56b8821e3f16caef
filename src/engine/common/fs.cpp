#include "engine/common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/common/format.h"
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

FileKey FileKey::of(const struct stat& st) {
  return {st.st_dev,         st.st_ino,          st.st_mode,        st.st_size,
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

FileKey FileKey::at(const stdfs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? of(st) : absent();
}

std::chrono::system_clock::time_point FileKey::changed() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ctime_sec) + std::chrono::nanoseconds(ctime_nsec)));
}

bool settled(const FileKey& key, std::chrono::system_clock::time_point seen) {
  return key.is_absent() || key.changed() + k_settled <= seen;
}

Status UniqueFd::close() {
  if (m_fd < 0) return {};
  const int closed = ::close(std::exchange(m_fd, -1));
  if (closed != 0) return fail(os_error(errno));
  return {};
}

namespace {

// Refuses a descriptor that is not a regular file. What fstat said of it is left in `st`.
Status check_regular(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (S_ISREG(st.st_mode)) return {};
  return fail(S_ISDIR(st.st_mode) ? os_error(EISDIR) : std::string("Not a regular file"));
}

// `open_errno` is left 0, or set to the errno of an open that failed.
Result<UniqueFd> open_regular(const stdfs::path& path, Links links, struct stat& st, int& open_errno) {
  // Non-blocking, so a named pipe opens at once instead of waiting for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  open_errno = fd ? 0 : errno;
  if (!fd) return fail(os_error(open_errno));
  TRY(check_regular(fd.get(), st));
  return fd;
}

Result<UniqueFd> open_regular(const stdfs::path& path, Links links, struct stat& st) {
  int open_errno = 0;
  return open_regular(path, links, st, open_errno);
}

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

Result<UniqueFd> open_regular(const stdfs::path& path, Links links) {
  struct stat st;
  return open_regular(path, links, st);
}

namespace {

Result<FileRead> read_file_with_info(const stdfs::path& path, Links links, int& open_errno) {
  FileRead file{};
  const UniqueFd fd = TRY(open_regular(path, links, file.info, open_errno));
  size_t size_hint = file.info.st_size > 0 ? static_cast<size_t>(file.info.st_size) : 0;
  TRY(read_all(fd.get(), size_hint, file.bytes));
  return file;
}

}  // namespace

Result<FileRead> read_file_with_info(const stdfs::path& path, Links links) {
  int open_errno = 0;
  return read_file_with_info(path, links, open_errno);
}

Result<std::optional<std::string>> read_if_present(const stdfs::path& path, Links links) {
  int open_errno = 0;
  auto file = read_file_with_info(path, links, open_errno);
  if (file) return std::move(file->bytes);
  if (open_errno == ENOENT) return std::nullopt;
  return fail(std::move(file).error());
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    if (m_data) ::munmap(m_data, m_capacity);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (m_data) ::munmap(m_data, m_capacity);
}

Result<FileBytes> FileBytes::read(const stdfs::path& path, Links links) {
  FileBytes bytes;
  struct stat info;
  TRY(bytes.read_again(path, links, info));
  return bytes;
}

Status FileBytes::read_again(const stdfs::path& path, Links links, struct stat& info) {
  m_size = 0;
  const UniqueFd fd = TRY(open_regular(path, links, info));
  return fill(fd.get(), info);
}

Status FileBytes::reserve(size_t capacity) {
  constexpr size_t k_page = 4096, k_huge_page = size_t{2} << 20;
  if (capacity <= m_capacity) return {};
  // A small file keeps to small pages: a huge one is zeroed whole at its first touch.
  const size_t unit = capacity < k_huge_page ? k_page : k_huge_page;
  capacity = (capacity + unit - 1) / unit * unit;
  void* grown = m_data ? ::mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE)
                       : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) return fail(os_error(errno));
  m_data = static_cast<char*>(grown);
  m_capacity = capacity;
  if (unit == k_huge_page) ::madvise(m_data, m_capacity, MADV_HUGEPAGE);
  return {};
}

Status FileBytes::fill(int fd, const struct stat& info) {
  const size_t expected = info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
  // One byte more than the size, so a file that is not growing ends in one read past it.
  TRY(reserve(expected + 1));
  for (;;) {
    if (m_size == m_capacity) TRY(reserve(m_capacity * 2));
    ssize_t n = ::read(fd, m_data + m_size, m_capacity - m_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return {};
    m_size += static_cast<size_t>(n);
  }
}

Result<std::string> read_file(const stdfs::path& path, Links links) {
  auto file = read_file_with_info(path, links);
  if (!file) return fail(std::move(file).error());
  return std::move(file->bytes);
}

std::optional<std::string> read_utf8(const stdfs::path& path, Links links) {
  auto bytes = read_file(path, links);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::string read_or_empty(const stdfs::path& path, Links links) {
  auto bytes = read_file(path, links);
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

Status remove_file(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  return {};
}

void sync_dir(const stdfs::path& dir) {
  const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

Status create_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec));
  return {};
}

Status private_dir(const stdfs::path& dir, Links links) {
  // "a/b/" names the folder b.
  stdfs::path path = dir.has_filename() || !dir.has_parent_path() ? dir : dir.parent_path();
  if (path.empty()) return fail("Bad path.");
  if (links == Links::Follow) path = TRY(user_link_target(path));
  std::vector<stdfs::path> missing;
  for (stdfs::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0) {
      // A folder above that is a link to nothing, where the missing ones would be made nowhere.
      if (at != path) TRY(chase(at));
      break;
    }
    if (errno != ENOENT) return fail(os_error(errno));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  // Opened without following a link, so the folder checked is the folder changed.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // A link at the folder itself: `chase` answers the path itself only for no link.
    if (auto end = chase(path, {.dangling_ok = true}); !end || *end != path) return refuse_link_for_folder(path);
    if (err == ENOTDIR) return fail(fmt("{} is not a folder.", path.string()));
    return fail(os_error(err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (st.st_uid != ::geteuid()) return fail(fmt("{} belongs to another user.", path.string()));
  // The user's own choice, which a writer must not undo behind their back.
  if (!(st.st_mode & S_IWUSR)) return fail(fmt("{} is read-only.", path.string()));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return fail(os_error(errno));
  return {};
}

Status make_folder(const stdfs::path& dir, Parent parent, Links links) {
  if (dir.empty()) return {};
  switch (parent) {
    case Parent::Existing: return {};
    case Parent::Public: return create_dirs(dir);
    case Parent::Private: return private_dir(dir, links);
  }
  return {};
}

MadeFolders::~MadeFolders() {
  std::ranges::sort(m_made, [](const stdfs::path& a, const stdfs::path& b) { return a.native().size() > b.native().size(); });
  for (const stdfs::path& dir : m_made) ::rmdir(dir.c_str());
}

Status MadeFolders::make(const stdfs::path& dir, Parent parent, Links links) {
  for (stdfs::path at = dir; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0) break;
    m_made.push_back(at);
  }
  return make_folder(dir, parent, links);
}

Result<UniqueFd> create_new(const stdfs::path& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(os_error(errno));
  return fd;
}

namespace {

// The entries of the directory `fd`, each with whether it is a directory itself rather than a
// link to one.
Result<std::vector<std::pair<std::string, bool>>> entries_of(UniqueFd fd) {
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return fail(os_error(errno));
  fd.release();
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

// What could not be erased, and where.
std::unexpected<std::string> erase_failed(const stdfs::path& path, int err) {
  return fail(fmt("Could not erase {}: {}", path.string(), os_error(err)));
}

Status remove_dir_at(int parent, const char* name, const stdfs::path& path);

// Removes the entries of the open folder `fd`, which is `path`, but `keep`.
Status remove_entries(int fd, const stdfs::path& path, std::string_view keep) {
  UniqueFd walk(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!walk) return erase_failed(path, errno);
  // Names first: removing entries while the same stream reads on may skip some.
  auto entries = entries_of(std::move(walk));
  if (!entries) return fail(fmt("Could not erase {}: {}", path.string(), entries.error()));
  for (const auto& [entry, is_dir] : *entries) {
    if (!keep.empty() && entry == keep) continue;
    if (is_dir) TRY(remove_dir_at(fd, entry.c_str(), path / entry));
    else if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno != ENOENT) return erase_failed(path / entry, errno);
  }
  return {};
}

// Removes the folder `name` of the folder `parent`, which is `path`.
Status remove_dir_at(int parent, const char* name, const stdfs::path& path) {
  const UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return erase_failed(path, errno);
  TRY(remove_entries(fd.get(), path, {}));
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return erase_failed(path, errno);
  return {};
}

}  // namespace

Status empty_dir(int dir_fd, const stdfs::path& shown, std::string_view keep) {
  return remove_entries(dir_fd, shown, keep);
}

Status remove_tree(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : erase_failed(path, errno);
  stdfs::path parent = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  std::string name = path.filename().string();
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return erase_failed(path, errno);
  if (S_ISDIR(st.st_mode)) return remove_dir_at(parent_fd.get(), name.c_str(), path);
  if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0) return erase_failed(path, errno);
  return {};
}

}  // namespace engine::fs
