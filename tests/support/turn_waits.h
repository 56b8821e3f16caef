#pragma once
// Knowing, without guessing at times, that a caller waits for a turn (engine::fs::lock_file)
// that the test or a stopped writer holds: in this process through the lock's wait observer, in
// another process through /proc/locks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "engine/common/file_lock.h"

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
    // The limit only ends a test that would hang; no outcome depends on it.
    bool met = m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_waiters >= waiters || done(); });
    EXPECT_TRUE(met) << "nobody waited for the turn at " << m_path;
    return m_waiters >= waiters;
  }

 private:
  std::filesystem::path m_path;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_waiters = 0;
};

// Whether /proc/locks shows the process `pid` waiting for a file lock.
inline bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream words(line);
    std::string number, arrow, kind, advisory, access, owner;
    words >> number >> arrow >> kind >> advisory >> access >> owner;
    if (arrow == "->" && owner == std::to_string(pid)) return true;
  }
  return false;
}

// Waits until the child `pid` waits for a file lock, or has ended; then its exit status (reaped
// here), or none while it still runs.
inline std::optional<int> wait_until_locked_or_ended(pid_t pid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (waits_for_a_lock(pid)) return std::nullopt;
    // Between looks at a condition, not a wait for a time to pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "process " << pid << " neither waited for a lock nor ended";
  return std::nullopt;
}

}  // namespace support
