#include "engine/common/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace parallel = engine::parallel;

TEST(Parallel, EveryIndexOnceAndNoWorkerNumberTwiceAtATime) {
  struct Case {
    size_t count;
    unsigned threads;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {3, 4}, {100, 4}, {100, 1}, {7, 0}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> calls(c.count);
    // A worker number is scratch memory of its own: two calls running at once must not share one.
    std::vector<std::atomic<bool>> busy(std::max(1u, c.threads));
    std::atomic<bool> shared{false}, out_of_range{false};
    parallel::for_each_index(c.count, c.threads, [&](size_t i, unsigned worker) {
      if (worker >= busy.size()) {
        out_of_range = true;
        return;
      }
      if (busy[worker].exchange(true)) shared = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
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
  auto run = [&] {
    parallel::for_each_index(10000, 4, [&](size_t i, unsigned) {
      ++ran;
      if (i == 5) throw std::runtime_error("item 5");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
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
