// Per-file turns within the process and, through flock, between processes.
#include "engine/common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/common/format.h"
#include "engine/common/fs.h"

namespace engine::fs {

namespace stdfs = std::filesystem;

std::atomic<std::chrono::milliseconds> LOCK_WAIT_LIMIT{std::chrono::seconds(10)};

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_observer_mutex;
std::function<void(const stdfs::path&)> g_wait_observer;

void tell_waiting(const stdfs::path& path) {
  std::function<void(const stdfs::path&)> observer;
  {
    std::lock_guard guard(g_observer_mutex);
    observer = g_wait_observer;
  }
  if (observer) observer(path);
}

}  // namespace

// This process's queue for one turn: its threads take it in the order they came, so none is
// passed over however many of them want it at once.
class TurnQueue {
 public:
  // Waits, without a bound, until every thread that came before has had its turn; false, at
  // once, for a thread that holds the turn already and would wait for itself for ever.
  bool take(const stdfs::path& path) {
    std::unique_lock lock(m_mutex);
    if (m_next != m_serving && m_holder == std::this_thread::get_id()) return false;
    const uint64_t ticket = m_next++;
    if (ticket != m_serving) {
      lock.unlock();
      tell_waiting(path);
      lock.lock();
      m_moved.wait(lock, [&] { return m_serving == ticket; });
    }
    m_holder = std::this_thread::get_id();
    return true;
  }
  // Takes the turn only when no thread holds it or waits for it.
  bool try_take() {
    std::lock_guard lock(m_mutex);
    if (m_next != m_serving) return false;
    ++m_next;
    m_holder = std::this_thread::get_id();
    return true;
  }
  void pass_on() {
    {
      std::lock_guard lock(m_mutex);
      ++m_serving;
      m_holder = {};
    }
    m_moved.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_moved;
  uint64_t m_next = 0;
  uint64_t m_serving = 0;
  std::thread::id m_holder;  // of the turn being served, while one is
};

namespace {

TurnQueue& queue_of(const stdfs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<TurnQueue>> registry;
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<TurnQueue>();
  return *slot;
}

// The end of the waits of this thread's command, while it has a `WaitBound`.
thread_local std::optional<Clock::time_point> t_bound;

// What stands at a lock file's place instead of a regular file, in words.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

std::unexpected<std::string> not_a_lock_file(const stdfs::path& lock, mode_t mode) {
  return fail(fmt("{} is {}, where Lumivara keeps a lock file; move it away and try again.", lock.string(),
                  kind_of(mode)));
}

// The lock file opened, made when missing; -1 when its folder does not exist, or cannot.
Result<int> open_lock_file(const stdfs::path& lock) {
  // Looked at first, so that a device or a pipe planted there is never opened.
  struct stat st;
  if (::lstat(lock.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_a_lock_file(lock, st.st_mode);
  int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return -1;
    if (::lstat(lock.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_a_lock_file(lock, st.st_mode);
    return fail(fmt("{} cannot be opened: {}", lock.string(), os_error(err)));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_a_lock_file(lock, st.st_mode);
  }
  return fd;
}

// Takes the flock on `fd` by the deadline, trying again at growing intervals: 0, or EWOULDBLOCK
// when another holder kept it that long, or the error that keeps it from being taken at all. A
// deadline already past gets one try.
int flock_by(int fd, Clock::time_point deadline, const stdfs::path& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK) return errno;
  if (Clock::now() >= deadline) return EWOULDBLOCK;
  tell_waiting(path);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

}  // namespace

FileLock::~FileLock() {
  // Other processes get their turn first, then the threads of this one.
  if (m_fd >= 0) ::close(m_fd);
  if (m_queue) m_queue->pass_on();
}

stdfs::path lock_file_path(const stdfs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".lock");
}

Result<FileLock> lock_file(const stdfs::path& path, std::string_view busy) {
  const stdfs::path lock = lock_file_path(path);
  const auto limit = Clock::now() + LOCK_WAIT_LIMIT.load();
  const auto deadline = t_bound ? std::min(*t_bound, limit) : limit;
  // The threads of this process take turns first, so at most one of them waits on the lock file.
  TurnQueue& queue = queue_of(path);
  if (!queue.take(path)) return fail(fmt("{} is held by this very step already; nothing was changed.", path.string()));
  Result<int> locked = [&]() -> Result<int> {
    int fd = TRY(open_lock_file(lock));
    if (fd < 0) return fd;
    const int err = flock_by(fd, deadline, path);
    if (err == 0) return fd;
    ::close(fd);
    if (err != EWOULDBLOCK) return fail(fmt("{} cannot be locked: {}", lock.string(), os_error(err)));
    return fail(busy.empty() ? fmt("{} is busy in another Lumivara process; try again in a moment.", path.string())
                             : std::string(busy));
  }();
  if (!locked) {
    queue.pass_on();
    return fail(std::move(locked).error());
  }
  return FileLock(queue, *locked);
}

WaitBound::WaitBound() : m_outer(t_bound) {
  const auto end = Clock::now() + LOCK_WAIT_LIMIT.load();
  t_bound = m_outer ? std::min(*m_outer, end) : end;
}

WaitBound::~WaitBound() { t_bound = m_outer; }

Result<std::optional<FileLock>> try_lock_file(const stdfs::path& path) {
  const stdfs::path lock = lock_file_path(path);
  TurnQueue& queue = queue_of(path);
  if (!queue.try_take()) return std::nullopt;
  Result<int> fd = open_lock_file(lock);
  if (!fd) {
    queue.pass_on();
    return fail(std::move(fd).error());
  }
  if (*fd >= 0 && ::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(*fd);
    queue.pass_on();
    if (err == EWOULDBLOCK) return std::nullopt;
    return fail(fmt("{} cannot be locked: {}", lock.string(), os_error(err)));
  }
  return std::optional<FileLock>(FileLock(queue, *fd));
}

void set_lock_wait_observer(std::function<void(const stdfs::path& path)> observer) {
  std::lock_guard guard(g_observer_mutex);
  g_wait_observer = std::move(observer);
}

}  // namespace engine::fs
