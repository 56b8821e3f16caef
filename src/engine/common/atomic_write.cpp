#include "engine/common/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "engine/common/format.h"
#include "engine/common/fs.h"

namespace engine::fs {

std::atomic<uint64_t> TEMP_SEQ{0};

namespace {

constexpr std::string_view k_temp_prefix = ".lumivara-tmp-";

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

// The writer's process id when `name` is a temporary's name; none otherwise.
std::optional<pid_t> temp_writer(std::string_view name) {
  if (!name.starts_with(k_temp_prefix)) return std::nullopt;
  name.remove_prefix(k_temp_prefix.size());
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits, auto& out) {
    if (digits.empty() || digits.front() == '+') return false;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  pid_t pid = 0;
  uint64_t seq = 0;
  if (!number(name.substr(0, dash), pid) || pid <= 0 || !number(name.substr(dash + 1), seq)) return std::nullopt;
  return pid;
}

// A process of another user, or one this process may not see, still runs.
bool writer_ended(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

bool names_a_file(const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  return !name.empty() && name != "." && name != "..";
}

std::filesystem::path next_temp(const std::filesystem::path& dir) {
  return dir / temp_name(::getpid(), TEMP_SEQ.fetch_add(1));
}

}  // namespace

std::string temp_name(int64_t pid, uint64_t seq) { return fmt("{}{}-{}", k_temp_prefix, pid, seq); }

void sweep_ended_temps(const std::filesystem::path& dir) {
  constexpr time_t k_untouched_for = 60;
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!listing) return;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(listing)) {
    const std::optional<pid_t> writer = temp_writer(e->d_name);
    if (!writer) continue;
    struct stat st;
    if (::fstatat(::dirfd(listing), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
    if (S_ISDIR(st.st_mode)) {
      // A folder's time says nothing of the files being written inside it: only its writer's end does.
      if (writer_ended(*writer)) (void)remove_tree(dir / e->d_name);
    } else if (S_ISREG(st.st_mode)) {
      if (writer_ended(*writer) || st.st_mtim.tv_sec < now.tv_sec - k_untouched_for)
        ::unlinkat(::dirfd(listing), e->d_name, 0);
    }
  }
  ::closedir(listing);
}

// ---- AtomicFile ----

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target, WriteOptions options) {
  if (!names_a_file(target)) return fail("Bad path.");
  const std::filesystem::path dir = folder_of(target);
  sweep_ended_temps(dir);
  std::filesystem::path temp = next_temp(dir);
  // New and private, so nothing planted at the name is followed or reused, and the bytes are
  // readable by no one else, nor runnable, before they are complete.
  int fd = TRY(create_new(temp, 0600));
  return AtomicFile(target, std::move(temp), fd, options);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_temp(std::exchange(other.m_temp, {})),
      m_fd(std::exchange(other.m_fd, -1)),
      m_options(other.m_options),
      m_failed(std::move(other.m_failed)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    (void)abandon("");
    m_target = std::move(other.m_target);
    m_temp = std::exchange(other.m_temp, {});
    m_fd = std::exchange(other.m_fd, -1);
    m_options = other.m_options;
    m_failed = std::move(other.m_failed);
  }
  return *this;
}

AtomicFile::~AtomicFile() { (void)abandon(""); }

Status AtomicFile::abandon(std::string error) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (!m_temp.empty()) ::unlink(m_temp.c_str());
  m_temp.clear();
  if (!m_failed) m_failed = std::move(error);
  return fail(*m_failed);
}

Status AtomicFile::write(std::string_view bytes) {
  if (m_fd < 0) return fail(m_failed.value_or("The file was already written."));
  if (auto written = write_all(m_fd, bytes); !written) return abandon(written.error());
  return {};
}

Status AtomicFile::complete() {
  if (m_fd < 0) return m_temp.empty() ? fail(m_failed.value_or("The file was already written.")) : Status{};
  const unsigned mode = m_options.mode ? *m_options.mode & 07777 : 0666 & ~current_umask();
  if (::fchmod(m_fd, mode) != 0) return abandon(os_error(errno));
  if (m_options.durability == Durability::Synced && ::fsync(m_fd) != 0) return abandon(os_error(errno));
  // A file system may report a failed write only when the file is closed.
  const int closed = ::close(m_fd);
  m_fd = -1;
  if (closed != 0) return abandon(os_error(errno));
  return {};
}

Status AtomicFile::commit() {
  TRY(complete());
  if (::rename(m_temp.c_str(), m_target.c_str()) != 0) return abandon(os_error(errno));
  m_temp.clear();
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

Result<std::filesystem::path> make_temp_dir(const std::filesystem::path& final_path) {
  if (!names_a_file(final_path)) return fail("Bad path.");
  const std::filesystem::path dir = folder_of(final_path);
  sweep_ended_temps(dir);
  std::filesystem::path temp = next_temp(dir);
  // mkdir never follows a link at the name: anything there makes it fail.
  if (::mkdir(temp.c_str(), 0700) != 0) return fail(os_error(errno));
  return temp;
}

}  // namespace engine::fs
