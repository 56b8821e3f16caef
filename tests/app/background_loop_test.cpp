// The background loop's schedule, driven tick by tick with a clock of the test's own.
#include "app/background_loop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/headless_application.h"
#include "app/usage_monitor.h"
#include "engine/app_prefs.h"
#include "engine/desktop_prefs.h"
#include "sandbox.h"
#include "usage_world.h"

namespace {

using namespace std::chrono_literals;

// Records what each tick did, one letter per step: P platform tick, R rebuild, A alerts alone,
// L live check started, W watchdog relaunch.
struct Recorder {
  std::vector<std::string> ticks{""};
  std::vector<std::chrono::nanoseconds> sleeps;
  bool background_check = true;
  bool reopen = true;
  uint64_t fail_rebuild_on = 0;  // the tick whose rebuild throws
  bool platform_throws = false;
  uint64_t tick = 0;

  void mark(char step) { ticks.back() += step; }

  app::LoopWork work() {
    return app::LoopWork{
        .platform_tick =
            [this] {
              mark('P');
              if (platform_throws) throw std::runtime_error("no platform");
            },
        .rebuild_board =
            [this] {
              if (tick == fail_rebuild_on) throw std::runtime_error("the board broke");
              mark('R');
            },
        .run_alerts = [this] { mark('A'); },
        .background_check_on = [this] { return background_check; },
        .start_live_check = [this] { mark('L'); },
        .reopen_after_update = [this] { return reopen; },
        .relaunch = [this](const std::string&) { mark('W'); },
    };
  }
  app::LoopClock clock() {
    return app::LoopClock{
        .sleep =
            [this](std::chrono::nanoseconds d) {
              sleeps.push_back(d);
              ++tick;
              ticks.emplace_back();
            },
        .unix_now = [] { return uint64_t{1'700'000'000}; },
    };
  }
};

TEST(BackgroundLoop, RebuildsEveryFifthTickAndChecksLiveOnTheFirstAndEvery150th) {
  Recorder r;
  app::BackgroundLoop loop(r.work(), r.clock());
  for (int i = 0; i < 300; ++i) loop.tick();
  EXPECT_EQ(loop.ticks(), 300u);
  ASSERT_EQ(r.sleeps.size(), 300u);
  for (auto d : r.sleeps) EXPECT_EQ(d, 6s);
  struct Case {
    size_t tick;
    const char* steps;
  } cases[] = {{1, "PAL"}, {2, "PA"}, {4, "PA"}, {5, "PR"}, {6, "PA"}, {10, "PR"},
               {149, "PA"}, {150, "PRL"}, {151, "PA"}, {299, "PA"}, {300, "PRL"}};
  for (const Case& c : cases) EXPECT_EQ(r.ticks[c.tick], c.steps) << "tick " << c.tick;
  int live = 0;
  for (const auto& t : r.ticks) live += t.find('L') != std::string::npos;
  EXPECT_EQ(live, 3);
}

TEST(BackgroundLoop, LiveChecksFollowThePreferenceAtEachTick) {
  Recorder r;
  r.background_check = false;
  app::BackgroundLoop loop(r.work(), r.clock());
  loop.tick();
  EXPECT_EQ(r.ticks[1], "PA");
  for (int i = 2; i < 150; ++i) loop.tick();
  r.background_check = true;  // turned on: the next multiple of 150 checks
  loop.tick();
  EXPECT_EQ(r.ticks[150], "PRL");
}

TEST(BackgroundLoop, AFailingStepIsReportedAndTheLoopGoesOn) {
  Recorder r;
  r.fail_rebuild_on = 150;
  app::BackgroundLoop loop(r.work(), r.clock());
  testing::internal::CaptureStderr();
  for (int i = 0; i < 151; ++i) loop.tick();
  std::string err = testing::internal::GetCapturedStderr();
  // The rest of that usage step is skipped (no live check on 150); the next tick runs normally.
  EXPECT_EQ(r.ticks[150], "P");
  EXPECT_EQ(r.ticks[151], "PA");
  EXPECT_NE(err.find("Lumivara: background usage step failed: the board broke"), std::string::npos) << err;

  // A failing platform tick does not end the loop either.
  r.platform_throws = true;
  testing::internal::CaptureStderr();
  loop.tick();
  loop.tick();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(loop.ticks(), 153u);
  EXPECT_EQ(r.ticks[152], "PA");
  EXPECT_EQ(r.ticks[153], "PA");
  EXPECT_NE(err.find("no platform"), std::string::npos) << err;
}

TEST(BackgroundLoop, TheWatchdogNamesNoProfileAndIsResetWhileOff) {
  Recorder r;
  app::BackgroundLoop loop(r.work(), r.clock());
  for (int i = 0; i < 20; ++i) loop.tick();
  for (const auto& t : r.ticks) EXPECT_EQ(t.find('W'), std::string::npos);
  EXPECT_EQ(loop.watch_state(), engine::watchdog::WatchState{});
  r.reopen = false;
  loop.tick();
  EXPECT_EQ(loop.watch_state(), engine::watchdog::WatchState{});
}

// The loop's real work on an application with the real board, in a sandbox of its own.
TEST(BackgroundLoop, TheRealWorkKeepsTheBoardCurrent) {
  support::Sandbox sandbox;
  support::UsageWorld world(sandbox);
  world.add_desktop("Work");
  world.add_cli("Side");
  app::HeadlessApplication application;
  auto rows = [&] { return app::usage_monitor::entries(application).size(); };
  app::LoopClock clock = app::system_clock();
  clock.sleep = [](std::chrono::nanoseconds) {};

  // Without background checks the board is first built on the fifth tick.
  app::BackgroundLoop quiet(app::loop_work(application), clock);
  for (int i = 0; i < 4; ++i) quiet.tick();
  EXPECT_EQ(rows(), 0u);
  quiet.tick();
  EXPECT_EQ(rows(), 2u);
  ASSERT_EQ(application.events().size(), 1u);
  EXPECT_EQ(application.events()[0].first, "usage-board-changed");

  // With them, the first tick starts a live check on a thread of its own.
  engine::app_prefs::AppPrefs prefs;
  prefs.background_usage_check = true;
  ASSERT_TRUE(engine::app_prefs::set(prefs).has_value());
  app::HeadlessApplication checked;
  app::BackgroundLoop loop(app::loop_work(checked), clock);
  loop.tick();
  checked.usage_board().wait_for_tasks();
  EXPECT_NE(checked.usage_board().with_state([](const auto& state) { return state.cli_listed_at; }), 0u);
  EXPECT_GT(app::system_clock().unix_now(), uint64_t{1'600'000'000});
}

}  // namespace
