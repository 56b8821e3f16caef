// Work shared out over a few threads.
#include "engine/common/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/common/thread_name.h"

namespace engine::parallel {

void for_each_index(size_t count, unsigned threads, const std::function<void(size_t index, unsigned worker)>& work) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto share = [&](unsigned worker) {
    try {
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i, worker);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = count == 0 ? 0 : std::min<size_t>({std::max(1u, threads), cores, count}) - 1;
  std::vector<std::jthread> started;
  started.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    try {
      started.emplace_back([&share, worker = static_cast<unsigned>(i + 1)] {
        name_this_thread("lumivara-helper");
        share(worker);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  share(0);
  started.clear();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace engine::parallel
