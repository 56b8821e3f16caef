// Per-file turns within the process and, through flock, between processes.
#include "engine/common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

namespace engine::fs {

namespace stdfs = std::filesystem;

namespace {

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

std::mutex& turn_of(const stdfs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

FileLock::~FileLock() {
  // Other processes get their turn first, then the threads of this one.
  if (m_fd >= 0) ::close(m_fd);
}

stdfs::path lock_file_path(const stdfs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".lock");
}

FileLock lock_file(const stdfs::path& path, LockScope scope) {
  // The threads of this process take turns first, so at most one of them waits on the lock file.
  std::unique_lock turn(turn_of(path), std::try_to_lock);
  if (!turn.owns_lock()) {
    tell_waiting(path);
    turn.lock();
  }
  if (scope == LockScope::ThisProcess) return FileLock(std::move(turn), -1);
  int fd = ::open(lock_file_path(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) {
    int taken = ::flock(fd, LOCK_EX | LOCK_NB);
    if (taken != 0 && errno == EWOULDBLOCK) {
      tell_waiting(path);
      do taken = ::flock(fd, LOCK_EX);
      while (taken != 0 && errno == EINTR);
    }
    if (taken != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  return FileLock(std::move(turn), fd);
}

void set_lock_wait_observer(std::function<void(const stdfs::path& path)> observer) {
  std::lock_guard guard(g_observer_mutex);
  g_wait_observer = std::move(observer);
}

}  // namespace engine::fs
