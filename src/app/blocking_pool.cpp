// The growing pool of threads for blocking work.
#include "app/blocking_pool.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "engine/common/thread_name.h"

namespace app {

namespace {

constexpr std::chrono::seconds k_keep_alive{10};

}  // namespace

BlockingPool& BlockingPool::shared() {
  // Never destroyed: detached workers may still be waiting on it while the process exits.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

void BlockingPool::submit(std::function<void()> work) {
  std::unique_lock lock(m_mutex);
  m_queue.push_back(std::move(work));
  if (m_queue.size() <= m_idle) {
    m_wake.notify_one();
    return;
  }
  try {
    std::thread([this] {
      engine::name_this_thread("lumivara-pool");
      serve();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: run it here rather than leave the call unanswered.
    auto job = std::move(m_queue.back());
    m_queue.pop_back();
    lock.unlock();
    job();
  }
}

void BlockingPool::serve() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (!m_queue.empty()) {
      auto job = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    ++m_idle;
    bool woken = m_wake.wait_for(lock, k_keep_alive, [this] { return !m_queue.empty(); });
    --m_idle;
    if (!woken) return;
  }
}

}  // namespace app
