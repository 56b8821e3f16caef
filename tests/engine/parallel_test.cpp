#include "engine/common/parallel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "eventually.h"
#include "threads.h"

namespace parallel = engine::parallel;

TEST(Parallel, EveryIndexOnceAndNoWorkerNumberTwiceAtATime) {
  struct Case {
    size_t count;
    unsigned threads;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {3, 4}, {100, 4}, {100, 1}, {7, 0}};
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> calls(c.count);
    // A worker number is scratch memory of its own: two calls running at once must not share one.
    std::vector<std::atomic<bool>> busy(std::max(1u, c.threads));
    std::atomic<bool> shared{false}, out_of_range{false};
    // The first call of every thread that runs waits for all the others' first calls, so that they
    // all hold their worker numbers at once.
    const size_t running = c.count == 0 ? 0 : std::min({size_t{std::max(1u, c.threads)}, cores, c.count});
    std::atomic<size_t> arrived{0};
    parallel::for_each_index(c.count, c.threads, [&](size_t i, unsigned worker) {
      if (worker >= busy.size()) {
        out_of_range = true;
        return;
      }
      if (busy[worker].exchange(true)) shared = true;
      if (i < running) {
        ++arrived;
        EXPECT_TRUE(support::eventually([&] { return arrived >= running; }, "the first call of every thread"));
      }
      ++calls[i];
      busy[worker] = false;
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i], 1) << "index " << i << " of " << c.count;
    EXPECT_FALSE(shared) << c.count << " on " << c.threads;
    EXPECT_FALSE(out_of_range) << c.count << " on " << c.threads;
  }
}

TEST(Parallel, TheFirstFailureStopsTheRestAndIsThrownToTheCaller) {
  std::atomic<size_t> ran{0};
  // The items after the failing one wait until its thread is done with the failure: ended, or,
  // when it is the caller's own, waiting for the others to end. By then the handing out has
  // stopped, however long the throw took.
  std::atomic<pid_t> thrower{0};
  auto failure_taken = [&] {
    const pid_t tid = thrower;
    return tid != 0 && (support::thread_ended(tid) || support::waits_on_a_lock(tid));
  };
  auto run = [&] {
    parallel::for_each_index(10000, 4, [&](size_t i, unsigned) {
      ++ran;
      if (i == 5) {
        thrower = ::gettid();
        throw std::runtime_error("item 5");
      }
      if (i > 5) {
        EXPECT_TRUE(support::eventually(failure_taken, "the failure of item 5 to stop the handing out"));
      }
    });
  };
  EXPECT_THROW(
      {
        try {
          run();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "item 5");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_LT(ran, 10000u);
}
