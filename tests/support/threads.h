#pragma once
// Where another thread of this process stands, read from /proc, for a test that must know a
// thread has come to a point at which the code under test gives it no hook.
#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace support {

inline std::filesystem::path task_dir(pid_t tid) { return "/proc/self/task/" + std::to_string(tid); }

// Whether the thread sleeps in the kernel on a lock: a mutex, a condition or a join.
inline bool waits_on_a_lock(pid_t tid) {
  std::ifstream syscall(task_dir(tid) / "syscall");
  long number = -1;
  return syscall >> number && number == SYS_futex;
}

// Whether the thread has ended.
inline bool thread_ended(pid_t tid) {
  std::error_code ec;
  return !std::filesystem::exists(task_dir(tid), ec) && !ec;
}

// Whether no thread of this process bears `name` (as the thread names itself, at most 15 bytes).
inline bool no_thread_named(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) return false;
  }
  return !ec;
}

}  // namespace support
