#pragma once
// Turns at one of the system's own files: between the threads of this process, and through a
// lock file beside it between processes, so the application and the invoker never interleave
// their read-change-write cycles.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/common/result.h"

namespace engine::fs {

class TurnQueue;

// A held turn; ends when it goes out of scope.
class [[nodiscard]] FileLock {
 public:
  FileLock(TurnQueue& queue, int fd) : m_queue(&queue), m_fd(fd) {}
  FileLock(FileLock&& other) noexcept
      : m_queue(std::exchange(other.m_queue, nullptr)), m_fd(std::exchange(other.m_fd, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  TurnQueue* m_queue;  // this process's queue for the turn; none once moved from
  int m_fd;            // the lock file, flocked; -1 in a folder that does not exist
};

// The lock file of `path`: ".<file name>.lock" in the same folder.
std::filesystem::path lock_file_path(const std::filesystem::path& path);

// How long a caller waits for a turn that another process holds; every turn is short, so one
// held longer is held by a process that is stopped or stuck. Tests shorten it.
extern std::atomic<std::chrono::milliseconds> LOCK_WAIT_LIMIT;

// Waits for the turn at `path` and holds it. The threads of this process queue for it in the
// order they came, however long the queue takes, since each of them holds it only for a short
// step. Across processes the turn is an flock on the lock file, made when missing; only in a
// folder that does not exist yet, where nothing can be written either, does it hold within this
// process alone. The other processes are waited for until `LOCK_WAIT_LIMIT` after the call (or
// the `WaitBound` of the thread) and then the call fails with `busy` (by default a text naming
// the file); a thread that comes to the head of its process's queue after that tries them once.
// A lock file that is a folder, a link or anything but a regular file is refused with a text
// naming it, before any wait for another process.
Result<FileLock> lock_file(const std::filesystem::path& path, std::string_view busy = {});

// One bound for every wait for a turn that this thread makes while the bound lives: a command
// that takes turns again and again, such as a listing that takes one for each account, waits for
// other processes about `LOCK_WAIT_LIMIT` in all, and later turns are only tried at once. A
// bound made while another lives on the thread keeps the earlier end.
class WaitBound {
 public:
  WaitBound();
  ~WaitBound();
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> m_outer;
};

// Takes the turn at `path` only if nothing holds it now, in this process or another: none when
// something does. For a lock that others hold for as long as they run, where waiting is no use.
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

// Called on the waiting thread, with the path, whenever `lock_file` finds the turn taken (by a
// thread of this process or by another process) and is about to wait for it; none by default.
// Tests use it to know that a caller is queued behind a turn they hold, and how often callers waited.
void set_lock_wait_observer(std::function<void(const std::filesystem::path& path)> observer);

}  // namespace engine::fs
