#pragma once
// Knowing, without guessing at times, that a caller waits for a turn (engine::fs::lock_file)
// that the test or a stopped writer holds: in this process through the lock's wait observer, in
// another process by the lock file it holds open; and a turn held by an outside process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "engine/common/file_lock.h"
#include "eventually.h"
#include "stopped_child.h"

namespace support {

// Counts the threads of this process that found the turn at `path` taken and waited for it.
class TurnWaits {
 public:
  explicit TurnWaits(std::filesystem::path path) : m_path(std::move(path)) {
    engine::fs::set_lock_wait_observer([this](const std::filesystem::path& waited) {
      if (waited != m_path) return;
      std::lock_guard lock(m_mutex);
      ++m_waiters;
      m_changed.notify_all();
    });
  }
  ~TurnWaits() { engine::fs::set_lock_wait_observer(nullptr); }
  TurnWaits(const TurnWaits&) = delete;
  TurnWaits& operator=(const TurnWaits&) = delete;

  // Wakes `wait_until`, for an event of the test's own, such as an answer.
  void notify() {
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
  }
  // Waits until `waiters` threads have waited for the turn, or `done` holds (looked at again at
  // every `notify`). Whether the waiters were reached.
  bool wait_until(size_t waiters, const std::function<bool()>& done = [] { return false; }) {
    std::unique_lock lock(m_mutex);
    // The bound only ends a test that would hang; no outcome depends on it.
    if (!m_changed.wait_for(lock, k_hang_guard, [&] { return m_waiters >= waiters || done(); }))
      ADD_FAILURE() << still_waiting(std::to_string(waiters) + " callers to wait for the turn at " + m_path.string()).message();
    return m_waiters >= waiters;
  }

 private:
  std::filesystem::path m_path;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_waiters = 0;
};

// Whether the process `pid` has the lock file of the turn at `path` open: `lock_file` opens it
// before it first tries the lock, and keeps it open while it waits and while it holds the turn.
inline bool has_lock_file_open(pid_t pid, const std::filesystem::path& path) {
  struct stat lock;
  if (::stat(engine::fs::lock_file_path(path).c_str(), &lock) != 0) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    struct stat open;
    if (::stat(fd.path().c_str(), &open) == 0 && open.st_dev == lock.st_dev && open.st_ino == lock.st_ino) return true;
  }
  return false;
}

// Waits until the child `pid` has come to the turn at `path`, which the test holds, so that it
// waits for it, or has ended; then its exit status (reaped here), or none while it still runs.
inline std::optional<int> wait_until_waiting_or_ended(pid_t pid, const std::filesystem::path& path) {
  std::optional<int> ended;
  EXPECT_TRUE(eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) ended = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return ended || has_lock_file_open(pid, path);
      },
      "process " + std::to_string(pid) + " to come to the turn or end"));
  return ended;
}

// The turn at `path` held by an outside process (an flock on its lock file, the lock file made
// when missing), from when this is made until `let_go`, as another program or a Lumivara process
// that is stopped holds it.
class OutsideHolder {
 public:
  explicit OutsideHolder(const std::filesystem::path& path)
      : m_child(StoppedChild::Namespace::Same, [path](const StoppedChild::StopHere& hold_here) {
          const std::string lock = engine::fs::lock_file_path(path).string();
          int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
          hold_here();
          return 0;
        }) {
    auto why = m_child.wait_until_stopped();
    EXPECT_EQ(why, std::nullopt) << "no outside process could take the turn at " << path;
  }

  void let_go() { (void)m_child.let_go(); }

 private:
  StoppedChild m_child;
};

// A shorter bound on every wait for a turn, for the lifetime of the object.
class LockWaitLimit {
 public:
  explicit LockWaitLimit(std::chrono::milliseconds limit) : m_saved(engine::fs::LOCK_WAIT_LIMIT.exchange(limit)) {}
  ~LockWaitLimit() { engine::fs::LOCK_WAIT_LIMIT = m_saved; }
  LockWaitLimit(const LockWaitLimit&) = delete;
  LockWaitLimit& operator=(const LockWaitLimit&) = delete;

 private:
  std::chrono::milliseconds m_saved;
};

}  // namespace support
