#include "engine/common/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/keyed_tag.h"
#include "engine/common/thread_name.h"

namespace engine::fs {

namespace {

constexpr std::string_view k_temp_prefix = ".lumivara-tmp-";
// A sweep of another process takes a temporary in the moment between its creation and its lock
// only by a rare chance; the writer then starts over under a new name.
constexpr int k_attempts = 8;

// The umask cannot be read without setting it, and setting it races with other threads.
unsigned current_umask() {
  auto status = read_file("/proc/self/status");
  if (status) {
    size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      const char* digits = status->c_str() + at + 7;
      char* end = nullptr;
      unsigned long value = std::strtoul(digits, &end, 8);
      if (end != digits) return static_cast<unsigned>(value & 0777);
    }
  }
  return 022;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

bool names_a_file(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  return !name.empty() && name != "." && name != "..";
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open file `fd` is what `path` names, links not followed.
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat open_file, named;
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(open_file, named);
}

// An exclusive lock taken at once; false only when someone else holds it. A file system without
// locks gives none to anyone, so a temporary there is simply never swept.
bool lock_at_once(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  return errno != EWOULDBLOCK;
}

// Renames `name` of the folder `dir` to a fresh temporary name, never over anything; that name.
std::optional<std::string> out_of_view(int dir, const char* name) {
  std::string trash = temp_name();
  int moved = ::renameat2(dir, name, dir, trash.c_str(), RENAME_NOREPLACE);
  // Not every file system knows the flag; a fresh random name is free all the same.
  if (moved != 0 && errno == EINVAL) moved = ::renameat(dir, name, dir, trash.c_str());
  if (moved != 0) return std::nullopt;
  return trash;
}

// After `out_of_view`: true when what was renamed is `expected`; otherwise it goes back.
bool renamed_is(int dir, const std::string& trash, const char* name, const struct stat& expected) {
  struct stat renamed;
  if (::fstatat(dir, trash.c_str(), &renamed, AT_SYMLINK_NOFOLLOW) == 0 && same_file(renamed, expected)) return true;
  (void)::renameat2(dir, trash.c_str(), dir, name, RENAME_NOREPLACE);
  return false;
}

// Erases the folder `name` of `dir`, open as `folder`, that this process holds the lock of: its
// lock file goes last, so that a folder left half erased by a crash is still proven and swept.
Status erase_folder(int dir, const char* name, int folder, const std::filesystem::path& shown) {
  TRY(empty_dir(folder, shown, k_temp_dir_lock));
  const std::string lock(k_temp_dir_lock);
  if (::unlinkat(folder, lock.c_str(), 0) != 0 && errno != ENOENT)
    return fail(fmt("Could not erase {}: {}", (shown / lock).string(), os_error(errno)));
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(fmt("Could not erase {}: {}", shown.string(), os_error(errno)));
  return {};
}

// Sweeps one entry of the folder `dir` whose name verifies and which `st` describes.
void sweep_one(int dir, const std::filesystem::path& shown, const char* name, const struct stat& st) {
  const UniqueFd fd(S_ISDIR(st.st_mode) ? ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                        : ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return;
  UniqueFd lock;  // a folder's lock file; a file is its own lock
  struct stat opened;
  bool taken = ::fstat(fd.get(), &opened) == 0 && same_file(opened, st);
  if (taken && S_ISDIR(st.st_mode)) {
    // A folder without its lock file proves nothing, whatever its name.
    const std::string lock_name(k_temp_dir_lock);
    lock = UniqueFd(::openat(fd.get(), lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat lock_st;
    taken = lock && ::fstat(lock.get(), &lock_st) == 0 && S_ISREG(lock_st.st_mode) && lock_st.st_uid == st.st_uid;
  }
  taken = taken && ::flock(S_ISDIR(st.st_mode) ? lock.get() : fd.get(), LOCK_EX | LOCK_NB) == 0;
  std::optional<std::string> trash;
  if (taken) trash = out_of_view(dir, name);
  if (trash && renamed_is(dir, *trash, name, st)) {
    if (S_ISDIR(st.st_mode)) (void)erase_folder(dir, trash->c_str(), fd.get(), shown / *trash);
    else ::unlinkat(dir, trash->c_str(), 0);
  }
}

}  // namespace

std::string temp_name() {
  const std::string digits = random_digits();
  return fmt("{}{}-{}", k_temp_prefix, digits, keyed_tag(digits));
}

bool is_temp_name(std::string_view name) {
  if (!name.starts_with(k_temp_prefix)) return false;
  name.remove_prefix(k_temp_prefix.size());
  if (name.size() != 2 * k_tag_digits + 1 || name[k_tag_digits] != '-') return false;
  const std::string_view digits = name.substr(0, k_tag_digits), tag = name.substr(k_tag_digits + 1);
  return is_tag_digits(digits) && is_tag_digits(tag) && tag == keyed_tag(digits);
}

void sweep_ended_temps(const std::filesystem::path& dir) {
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!listing) return;
  // The names first: renaming entries while the same stream reads on may show one twice.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing))
    if (is_temp_name(e->d_name)) names.emplace_back(e->d_name);
  const int dir_fd = ::dirfd(listing);
  const uid_t me = ::geteuid();
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) sweep_one(dir_fd, dir, name.c_str(), st);
  }
  ::closedir(listing);
}

// ---- AtomicFile ----

namespace {

// How much a synced file grows between two flushes behind its writer.
constexpr uint64_t k_flush_behind_step = uint64_t{16} << 20;

}  // namespace

// Flushes what the writer has written so far while it writes on. The disk then takes in a large
// file as it is made, rather than all of it in the flush at the end.
class AtomicFile::FlushBehind {
 public:
  explicit FlushBehind(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;
  ~FlushBehind() { (void)finish(); }

  void flush_now() {
    {
      std::lock_guard lock(m_mutex);
      ++m_asked;
    }
    m_wake.notify_one();
  }
  // Waits for the flushes asked for and ends the thread. A flush's error is one the writer's own
  // flush would not report again, so it is handed on.
  std::optional<std::string> finish() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
    return m_error;
  }

 private:
  void run() {
    name_this_thread("lumivara-flush");
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stop || m_asked > m_done; });
      if (m_asked == m_done) return;
      const uint64_t asked = m_asked;
      lock.unlock();
      const int flushed = ::fdatasync(m_fd);
      const int err = errno;
      lock.lock();
      if (flushed != 0 && !m_error) m_error = os_error(err);
      m_done = asked;
    }
  }

  int m_fd;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  uint64_t m_asked = 0, m_done = 0;
  bool m_stop = false;
  std::optional<std::string> m_error;
  std::thread m_thread;  // last, so that it starts with everything above made
};

namespace {

// The permission bits of the regular file at `path`; none for anything else, a link included.
std::optional<unsigned> regular_file_mode(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, WriteOptions options) {
  if (!names_a_file(target)) return fail("Bad path.");
  const std::filesystem::path dir = folder_of(target);
  TRY(make_folder(dir, options.parent));
  if (!options.mode && options.keep_mode) options.mode = regular_file_mode(target);
  sweep_ended_temps(dir);
  for (int attempt = 0; attempt < k_attempts; ++attempt) {
    std::filesystem::path temp = dir / temp_name();
    // New and private, so nothing planted at the name is followed or reused, and the bytes are
    // readable by no one else, nor runnable, before they are complete.
    UniqueFd fd = TRY(create_new(temp, 0600));
    // A second descriptor keeps the lock once the written one is closed before the rename.
    UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!lock) {
      const int err = errno;
      (void)remove_file(temp);
      return fail(os_error(err));
    }
    if (lock_at_once(lock.get()) && still_at(lock.get(), temp))
      return AtomicFile(target, std::move(temp), std::move(fd), std::move(lock), options);
  }
  return fail(fmt("No temporary file could be made in {}.", dir.string()));
}

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temp, UniqueFd fd, UniqueFd lock,
                       WriteOptions options)
    : m_target(std::move(target)),
      m_temp(std::move(temp)),
      m_fd(std::move(fd)),
      m_lock(std::move(lock)),
      m_options(options) {}

// Whatever a file moved from still holds names no temporary of its own: it holds no lock.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept = default;

AtomicFile::~AtomicFile() { (void)abandon(""); }

Status AtomicFile::abandon(std::string error) {
  m_behind.reset();
  // Removed while still locked, so no sweep meets it half-way. A file moved from holds no lock.
  if (m_lock) (void)remove_file(m_temp);
  m_temp.clear();
  m_fd.reset();
  m_lock.reset();
  if (!m_failed) m_failed = std::move(error);
  return fail(*m_failed);
}

Status AtomicFile::write(std::string_view bytes) {
  if (!m_fd) return fail(m_failed.value_or("The file was already written."));
  if (auto written = write_all(m_fd.get(), bytes); !written) return abandon(written.error());
  wrote(bytes.size());
  return {};
}

void AtomicFile::wrote(uint64_t bytes) {
  m_written += bytes;
  if (m_options.durability == Durability::Synced && m_written - m_flush_asked >= k_flush_behind_step) {
    if (!m_behind) m_behind = std::make_unique<FlushBehind>(m_fd.get());
    m_behind->flush_now();
    m_flush_asked = m_written;
  }
}

Status AtomicFile::copy_from(int from) {
  if (!m_fd) return fail(m_failed.value_or("The file was already written."));
  constexpr size_t k_chunk = size_t{1} << 30;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, m_fd.get(), nullptr, k_chunk, 0);
    if (n == 0) return {};
    if (n > 0) {
      wrote(static_cast<uint64_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // Between file systems, or on one that cannot copy so, the bytes go through this process.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return abandon(os_error(errno));
    break;
  }
  std::string buffer(size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(os_error(errno));
    }
    if (n == 0) return {};
    TRY(write(std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
}

Status AtomicFile::cut(uint64_t size) {
  if (!m_fd) return fail(m_failed.value_or("The file was already written."));
  const auto at = static_cast<off_t>(size);
  if (::ftruncate(m_fd.get(), at) != 0 || ::lseek(m_fd.get(), at, SEEK_SET) != at) return abandon(os_error(errno));
  m_written = std::min(m_written, size);
  m_flush_asked = std::min(m_flush_asked, size);
  return {};
}

Status AtomicFile::complete() {
  if (!m_fd) return m_temp.empty() ? fail(m_failed.value_or("The file was already written.")) : Status{};
  if (m_behind) {
    auto flush_failed = m_behind->finish();
    m_behind.reset();
    if (flush_failed) return abandon(*flush_failed);
  }
  const unsigned mode = m_options.mode ? *m_options.mode & 07777 : 0666 & ~current_umask();
  if (::fchmod(m_fd.get(), mode) != 0) return abandon(os_error(errno));
  if (m_options.durability == Durability::Synced && ::fsync(m_fd.get()) != 0) return abandon(os_error(errno));
  if (auto closed = m_fd.close(); !closed) return abandon(closed.error());
  return {};
}

namespace {

// Renames `from` to `to` only where nothing is at `to`.
int rename_to_free(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  // A file system that does not know the flag: a link is made only to a free name.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  (void)remove_file(from);
  return 0;
}

}  // namespace

Status AtomicFile::commit() {
  TRY(complete());
  const int renamed = m_options.existing == Existing::Keep ? rename_to_free(m_temp, m_target)
                                                           : ::rename(m_temp.c_str(), m_target.c_str());
  if (renamed != 0) return abandon(os_error(errno));
  m_temp.clear();
  m_lock.reset();
  m_failed = "The file was already written.";
  if (m_options.durability == Durability::Synced) sync_dir(folder_of(m_target));
  return {};
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, WriteOptions options) {
  AtomicFile file = TRY(AtomicFile::create(target, options));
  TRY(file.write(bytes));
  return file.commit();
}

Status AtomicFiles::add(const std::filesystem::path& target, std::string_view bytes, WriteOptions options) {
  AtomicFile file = TRY(AtomicFile::create(target, options));
  TRY(file.write(bytes));
  m_files.push_back(std::move(file));
  return {};
}

Status AtomicFiles::commit() {
  m_placed.clear();
  Status outcome = [&]() -> Status {
    for (AtomicFile& file : m_files) TRY(file.complete());
    for (AtomicFile& file : m_files) {
      TRY(file.commit());
      m_placed.push_back(file.target());
    }
    return {};
  }();
  m_files.clear();
  return outcome;
}

// ---- TempDir ----

Result<TempDir> TempDir::create(const std::filesystem::path& final_path) {
  if (!names_a_file(final_path)) return fail("Bad path.");
  const std::filesystem::path dir = folder_of(final_path);
  sweep_ended_temps(dir);
  const std::string lock_name(k_temp_dir_lock);
  for (int attempt = 0; attempt < k_attempts; ++attempt) {
    std::filesystem::path at = dir / temp_name();
    // mkdir never follows a link at the name: anything there makes it fail.
    if (::mkdir(at.c_str(), 0700) != 0) return fail(os_error(errno));
    UniqueFd folder(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd lock;
    if (folder)
      lock = UniqueFd(::openat(folder.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
      // Nothing has marked the folder yet, so no sweep has touched it.
      const int err = errno;
      folder.reset();
      ::rmdir(at.c_str());
      return fail(os_error(err));
    }
    if (lock_at_once(lock.get()) && still_at(folder.get(), at) && still_at(lock.get(), at / lock_name))
      return TempDir(final_path, std::move(at), std::move(folder), std::move(lock));
  }
  return fail(fmt("No temporary folder could be made in {}.", dir.string()));
}

TempDir::~TempDir() {
  // A folder moved from holds no descriptor of it.
  if (m_kept || m_at.empty() || !m_dir) return;
  struct stat st;
  if (m_placed) {
    if (::fstat(m_dir.get(), &st) == 0) (void)remove_debris(m_at, &st);
  } else if (const UniqueFd dir(::open(folder_of(m_at).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    // Still under the name only its lock holder may take, and this writer holds it.
    const std::string name = m_at.filename().string();
    struct stat named;
    if (::fstat(m_dir.get(), &st) == 0 && ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(st, named))
      (void)erase_folder(dir.get(), name.c_str(), m_dir.get(), m_at);
  }
}

Status TempDir::place() {
  if (m_at.empty() || m_placed) return {};
  if (::rename(m_at.c_str(), m_final.c_str()) != 0) return fail(os_error(errno));
  m_at = m_final;
  m_placed = true;
  // Only now: until the rename the lock file is what keeps a sweep away.
  const std::string lock_name(k_temp_dir_lock);
  ::unlinkat(m_dir.get(), lock_name.c_str(), 0);
  m_lock.reset();
  return {};
}

// ---- Debris ----

Status remove_debris(const std::filesystem::path& path, const struct stat* expected) {
  if (!names_a_file(path)) return fail("Bad path.");
  auto failed = [&](int err) { return fail(fmt("Could not erase {}: {}", path.string(), os_error(err))); };
  const UniqueFd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? Status{} : failed(errno);
  const std::string name = path.filename().string();
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Status{} : failed(errno);
  // Something else took its place: not debris of this caller's.
  if (expected && !same_file(st, *expected)) return {};
  if (!S_ISDIR(st.st_mode)) {
    std::optional<std::string> trash = out_of_view(dir.get(), name.c_str());
    if (!trash) return failed(errno);
    if (renamed_is(dir.get(), *trash, name.c_str(), st) && ::unlinkat(dir.get(), trash->c_str(), 0) != 0)
      return failed(errno);
    return {};
  }
  const UniqueFd folder(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return failed(errno);
  // Marked and locked before it is renamed, so that it is a temporary of this process as soon as
  // it bears a temporary's name, and one a later sweep finishes should this erasing stop.
  const std::string lock_name(k_temp_dir_lock);
  const UniqueFd lock(::openat(folder.get(), lock_name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock) (void)lock_at_once(lock.get());
  std::optional<std::string> trash = out_of_view(dir.get(), name.c_str());
  if (!trash) return failed(errno);
  if (renamed_is(dir.get(), *trash, name.c_str(), st)) return erase_folder(dir.get(), trash->c_str(), folder.get(), path);
  return {};
}

}  // namespace engine::fs
