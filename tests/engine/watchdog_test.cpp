#include "engine/watchdog.h"

#include <gtest/gtest.h>

using engine::watchdog::tick;
using engine::watchdog::WatchInput;
using engine::watchdog::WatchState;
using Names = std::vector<std::string>;

namespace {

struct Step {
  std::optional<std::string> version;
  Names running;
  Names excluded;
  uint64_t now;
  Names expect_started;
  bool expect_armed;
};

// Feeds each step's state into the next, as the background loop does.
void run_steps(const std::vector<Step>& steps) {
  WatchState state;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    auto [next, started] = tick(state, WatchInput{s.version, s.running, s.excluded, s.now});
    EXPECT_EQ(started, s.expect_started);
    EXPECT_EQ(next.armed, s.expect_armed);
    EXPECT_EQ(next.running, s.running);
    state = next;
  }
}

}  // namespace

TEST(Watchdog, ReopensEachClosedProfileOnceAfterAnUpdate) {
  run_steps({
      {"1.0", {"A", "B"}, {}, 1000, {}, false},  // the first step only records
      {"1.1", {"B"}, {}, 1006, {"A"}, true},     // A was closed by the update
      {"1.1", {"B"}, {}, 1012, {}, true},        // B still runs: it stays pending
      {"1.1", {"A"}, {}, 1200, {"B"}, false},    // B is gone now: started once
      {"1.1", {"A"}, {}, 1206, {}, false},
  });
}

TEST(Watchdog, ExcludedAndLateProfilesAreNotStarted) {
  run_steps({
      {"1.0", {"A", "B"}, {}, 0, {}, false},
      {"1.1", {"A", "B"}, {}, 10, {}, true},
      {"1.1", {}, {"B"}, 20, {"A"}, false},  // B excluded: dropped, never started
  });
  run_steps({
      {"1.0", {"A"}, {}, 0, {}, false},
      {"1.1", {"A"}, {}, 10, {}, true},
      {"1.1", {}, {}, 311, {}, false},  // more than 300 s after the change
  });
  run_steps({
      {"1.0", {"A"}, {}, 0, {}, false},
      {"1.1", {"A"}, {}, 10, {}, true},
      {"1.1", {}, {}, 310, {"A"}, false},  // exactly 300 s is still in time
  });
}

TEST(Watchdog, WithoutAVersionNothingChanges) {
  WatchState state;
  auto [first, s1] = tick(state, WatchInput{"1.0", {"A"}, {}, 5});
  EXPECT_EQ(first.version, "1.0");
  auto [second, s2] = tick(first, WatchInput{std::nullopt, {}, {}, 6});
  EXPECT_TRUE(s2.empty());
  EXPECT_FALSE(second.armed);
  EXPECT_EQ(second.version, "1.0");
  // A clock that went backwards counts as no time passed.
  auto [armed, s3] = tick(WatchState{.running = {"A"}, .version = "1.0"}, WatchInput{"2.0", {"A"}, {}, 100});
  auto [after, s4] = tick(armed, WatchInput{"2.0", {}, {}, 50});
  EXPECT_EQ(s4, Names{"A"});
  EXPECT_FALSE(after.armed);
}
