#pragma once
// Waiting for a condition another thread or process brings about, without guessing at times.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace support {

// How long a test waits for what it expects before it fails: a guard against a hang on a loaded
// machine, never a time the test needs.
inline constexpr std::chrono::seconds k_hang_guard{60};

// The failure of every wait of the tests that ran out of its bound, naming what was `awaited`.
inline testing::AssertionResult still_waiting(std::string_view awaited, std::chrono::milliseconds bound = k_hang_guard) {
  return testing::AssertionFailure() << "still waiting for " << awaited << " after "
                                     << std::chrono::duration<double>(bound).count() << " s";
}

// How a wait passes the time between two looks at its condition: asleep, unless the waiting
// thread has work of its own to do meanwhile (the window tests' event loop).
using Between = std::function<void(std::chrono::microseconds pause)>;

inline void sleep_between(std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); }

// Looks at `condition` until it holds or `bound` has passed; the failure names what was
// `awaited`. The looks come quickly at first and then every 50 ms, so that a cheap condition is
// seen at once and a costly one does not keep a processor busy.
inline testing::AssertionResult eventually(const std::function<bool()>& condition, std::string_view awaited,
                                           std::chrono::milliseconds bound = k_hang_guard,
                                           const Between& between = sleep_between) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::microseconds pause{100};
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return still_waiting(awaited, bound);
    between(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
  }
  return testing::AssertionSuccess();
}

}  // namespace support
