#pragma once
// Turns at one of the system's own files: between the threads of this process, and through a
// lock file beside it between processes, so the application and the invoker never interleave
// their read-change-write cycles.
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

namespace engine::fs {

// Who takes turns: only this process's threads (for files of an outside program, where no file
// of ours belongs), or every process using the same files.
enum class LockScope { ThisProcess, AllProcesses };

// A held turn; ends when it goes out of scope.
class [[nodiscard]] FileLock {
 public:
  FileLock(std::unique_lock<std::mutex> turn, int fd) : m_turn(std::move(turn)), m_fd(fd) {}
  FileLock(FileLock&& other) noexcept : m_turn(std::move(other.m_turn)), m_fd(std::exchange(other.m_fd, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  std::unique_lock<std::mutex> m_turn;
  int m_fd;  // the lock file, flocked; -1 when none could be opened
};

// The lock file of `path`: ".<file name>.lock" in the same folder.
std::filesystem::path lock_file_path(const std::filesystem::path& path);

// Waits for the turn at `path` and holds it. Across processes the turn is an flock on the lock
// file, made when missing; in a folder that does not exist yet, or where no lock file can be
// made, the turn holds within this process only.
FileLock lock_file(const std::filesystem::path& path, LockScope scope = LockScope::AllProcesses);

// Called on the waiting thread, with the path, whenever `lock_file` finds the turn taken (by a
// thread of this process or by another process) and is about to wait for it; none by default.
// Tests use it to know that a caller is queued behind a turn they hold.
void set_lock_wait_observer(std::function<void(const std::filesystem::path& path)> observer);

}  // namespace engine::fs
