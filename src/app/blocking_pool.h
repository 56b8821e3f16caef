#pragma once
// The threads that run work which may block: commands, live usage checks, downloads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace app {

// Grows by one thread whenever every thread is busy, so jobs that wait on a dialog or the
// network never hold back others; idle threads end after a while.
class BlockingPool {
 public:
  // The process's one pool.
  static BlockingPool& shared();

  // Runs `work` on a pool thread; when no thread can be started, on the calling one.
  void submit(std::function<void()> work);

 private:
  BlockingPool() = default;
  void serve();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  size_t m_idle = 0;
};

}  // namespace app
