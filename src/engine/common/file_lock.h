#pragma once
// Turns at one of the system's own files: between the threads of this process, and through a
// lock file beside it between processes, so the application and the invoker never interleave
// their read-change-write cycles.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "engine/common/result.h"

namespace engine::fs {

// A held turn; ends when it goes out of scope.
class [[nodiscard]] FileLock {
 public:
  FileLock(std::unique_lock<std::timed_mutex> turn, int fd) : m_turn(std::move(turn)), m_fd(fd) {}
  FileLock(FileLock&& other) noexcept : m_turn(std::move(other.m_turn)), m_fd(std::exchange(other.m_fd, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  std::unique_lock<std::timed_mutex> m_turn;
  int m_fd;  // the lock file, flocked; -1 in a folder that does not exist
};

// The lock file of `path`: ".<file name>.lock" in the same folder.
std::filesystem::path lock_file_path(const std::filesystem::path& path);

// How long a caller waits for a turn that another thread or process holds; every turn is short,
// so one held longer is held by a process that is stopped or stuck. Tests shorten it.
extern std::atomic<std::chrono::milliseconds> LOCK_WAIT_LIMIT;

// Waits for the turn at `path` and holds it. Across processes the turn is an flock on the lock
// file, made when missing; only in a folder that does not exist yet, where nothing can be written
// either, does it hold within this process alone. A turn not had within `LOCK_WAIT_LIMIT` fails
// with `busy` (by default a text naming the file), and a lock file that is a folder, a link or
// anything but a regular file is refused with a text naming it, before anything waits.
Result<FileLock> lock_file(const std::filesystem::path& path, std::string_view busy = {});

// Called on the waiting thread, with the path, whenever `lock_file` finds the turn taken (by a
// thread of this process or by another process) and is about to wait for it; none by default.
// Tests use it to know that a caller is queued behind a turn they hold.
void set_lock_wait_observer(std::function<void(const std::filesystem::path& path)> observer);

}  // namespace engine::fs
