// The background loop's schedule, driven tick by tick with a clock of the test's own.
#include "app/background_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "app/headless_application.h"
#include "app/tray.h"
#include "app/usage_monitor.h"
#include "dispatch_call.h"
#include "engine/app_prefs.h"
#include "engine/desktop_prefs.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "eventually.h"
#include "sandbox.h"
#include "system_root.h"
#include "usage_world.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace support::commands;

// Records what each tick did, one letter per step: P platform tick, R rebuild, A alerts alone,
// L live check started, W watchdog relaunch.
struct Recorder {
  std::vector<std::string> ticks{""};
  std::vector<std::chrono::nanoseconds> sleeps;
  bool background_check = true;
  bool reopen = true;
  // What the next ticks see of Claude Desktop, and how old a scan each tick would take.
  std::optional<std::string> version;
  std::vector<std::string> running;
  std::vector<std::chrono::milliseconds> scan_ages;
  std::vector<std::string> quits;  // quit by hand before the next tick
  std::vector<std::string> relaunched;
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
        .program_identity = [this] { return version; },
        .running_profiles =
            [this](std::chrono::milliseconds max_scan_age) {
              scan_ages.push_back(max_scan_age);
              return running;
            },
        .take_quits_by_hand = [this] { return std::exchange(quits, {}); },
        .relaunch =
            [this](const std::string& profile) {
              mark('W');
              relaunched.push_back(profile);
            },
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
  EXPECT_NE(err.find("lumivara: background usage step failed: the board broke"), std::string::npos) << err;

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

// Each tick hands the watchdog what the loop sees: the program's identity, the running profiles,
// and the profiles quit by hand while a reopen may still come.
TEST(BackgroundLoop, TheWatchdogSeesTheProgramTheRunningProfilesAndTheQuitsByHand) {
  Recorder r;
  app::BackgroundLoop loop(r.work(), r.clock());
  struct Step {
    const char* version;
    std::vector<std::string> running;
    std::vector<std::string> quits;
    std::vector<std::string> relaunched;
    bool armed;
  };
  const Step steps[] = {
      {"1.0", {"A", "B", "C"}, {}, {}, false},
      // An update replaced the program and closed B; C was quit by hand meanwhile.
      {"1.1", {"A"}, {"C"}, {"B"}, true},
      {"1.1", {"A", "B"}, {}, {}, true},
      // A, still waiting for the update to close it, is quit by hand instead.
      {"1.1", {"B"}, {"A"}, {}, false},
      // Once nothing waits a quit is forgotten: A, started again since, is reopened after the next update.
      {"1.1", {"B"}, {"A"}, {}, false},
      {"1.1", {"A", "B"}, {}, {}, false},
      {"1.2", {}, {}, {"A", "B"}, false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    r.version = step.version;
    r.running = step.running;
    r.quits = step.quits;
    r.relaunched.clear();
    loop.tick();
    EXPECT_EQ(r.relaunched, step.relaunched);
    EXPECT_EQ(loop.watch_state().armed, step.armed);
  }

  // A quit made while the preference is off is not held against a later update.
  r.reopen = false;
  r.quits = {"B"};
  loop.tick();
  EXPECT_EQ(loop.watch_state(), engine::watchdog::WatchState{});
  r.reopen = true;
  r.version = "1.2";
  r.running = {"A", "B"};
  loop.tick();
  r.version = "1.3";
  r.running = {"A"};
  r.relaunched.clear();
  loop.tick();
  EXPECT_EQ(r.relaunched, (std::vector<std::string>{"B"}));
}

// The running profiles matter most once an update has come: then the watchdog takes only a scan
// made since the last tick. Before, and once nothing waits to be reopened, one the board's
// rebuild made within its last period will do, so a hidden window does not scan every tick.
TEST(BackgroundLoop, TheWatchdogWantsAFreshScanOnlyFromAnUpdateUntilTheReopen) {
  Recorder r;
  app::BackgroundLoop loop(r.work(), r.clock());
  constexpr auto fresh = app::BackgroundLoop::k_watch_scan_age;
  constexpr auto steady = app::BackgroundLoop::k_steady_scan_age;
  static_assert(fresh < steady && steady > app::BackgroundLoop::k_period * app::BackgroundLoop::k_rebuild_every);
  struct Step {
    std::optional<std::string> version;
    std::vector<std::string> running;
    std::chrono::milliseconds scan_age;
  };
  const Step steps[] = {
      {std::nullopt, {"A"}, steady},
      {"1.0", {"A"}, steady},
      {"1.0", {"A"}, steady},
      {"1.1", {"A"}, fresh},  // the update: A must be seen closed before it is started again
      {"1.1", {"A"}, fresh},
      {"1.1", {}, fresh},     // reopened here
      {"1.1", {"A"}, steady},
      {std::nullopt, {"A"}, steady},  // a program that cannot be read is no update
      {"1.1", {"A"}, steady},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    r.version = steps[i].version;
    r.running = steps[i].running;
    loop.tick();
    ASSERT_EQ(r.scan_ages.size(), i + 1);
    EXPECT_EQ(r.scan_ages.back(), steps[i].scan_age);
  }
  EXPECT_EQ(r.relaunched, (std::vector<std::string>{"A"}));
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


// An update puts a new copy of the program in place of the old one, renamed over it, while the
// copies already running go on.
void replace_program(const stdfs::path& program) {
  const stdfs::path next = program.string() + ".new";
  stdfs::copy_file(program, next);
  std::ofstream(next, std::ios::app) << "version 1.1";
  stdfs::permissions(next, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_read);
  stdfs::rename(next, program);
}

// Two profiles run on a fake Claude Desktop that the /proc scan takes for the real one. One is
// quit by hand, through the quit command or the tray's menu; then an update replaces the program
// and closes the other, which the next tick starts again through its launcher, the way a launch
// from the page does.
TEST(BackgroundLoop, AProfileAnUpdateClosedIsReopenedAndOneQuitByHandIsNot) {
  struct Case {
    const char* how;
    std::function<void(app::HeadlessApplication&)> quit_home;
  };
  const Case cases[] = {
      // Named as the page would not name it: the watchdog still knows which profile it was.
      {"the quit command",
       [](app::HeadlessApplication& application) {
         ASSERT_EQ(call(application, "quit_profile", R"({"name":"home"})"), ok("null"));
       }},
      {"the tray's menu",
       [](app::HeadlessApplication& application) {
         app::tray::on_menu(application, "quit-profile:Home");
         application.usage_board().wait_for_tasks();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    support::Sandbox sandbox;
    support::SystemRoot system(sandbox);
    sandbox.fake("which", support::FakeSpec{.status = 1});
    const stdfs::path claude = support::fake_desktop_programs(
        sandbox, {.claude_desktop = support::FakeSpec{.stay = true}, .claude_desktop_at = system.claude_desktop()});
    // The program is looked for afresh in each case's sandbox.
    engine::linux::forget_bin();
    app::HeadlessApplication application;
    ASSERT_EQ(call(application, "create_profile", R"({"name":"Work"})"), ok("null"));
    ASSERT_EQ(call(application, "create_profile", R"({"name":"Home"})"), ok("null"));
    ASSERT_EQ(call(application, "set_deeplink_broker", R"({"on":false})"), ok("null"));
    ASSERT_EQ(call(application, "launch_profile", R"({"name":"Work"})"), ok("null"));
    ASSERT_EQ(call(application, "launch_profile", R"({"name":"Home"})"), ok("null"));
    ASSERT_EQ(sandbox.wait_for_calls(claude, 2).size(), 2u);
    const auto data_arg = [&](const char* slug) {
      return "--user-data-dir=" + engine::linux_paths::data_dir(sandbox.data_home(), slug).string();
    };
    const auto runs = [](const char* slug) {
      return !engine::platform::active().profile_pids(slug, engine::linux::Processes::All).empty();
    };

    app::LoopWork work = app::loop_work(application);
    std::vector<std::string> relaunched;
    work.relaunch = [&relaunched, launch = work.relaunch](const std::string& profile) {
      relaunched.push_back(profile);
      launch(profile);
    };
    app::LoopClock clock = app::system_clock();
    clock.sleep = [](std::chrono::nanoseconds) {};
    app::BackgroundLoop loop(std::move(work), clock);
    loop.tick();
    std::vector<std::string> seen = loop.watch_state().running;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"Home", "Work"}));
    ASSERT_TRUE(loop.watch_state().version.has_value());

    c.quit_home(application);
    ASSERT_FALSE(runs("home"));
    replace_program(claude);
    for (const auto& call : sandbox.calls(claude))
      if (call.args() == std::vector<std::string>{data_arg("work")}) ::kill(call.pid, SIGTERM);
    ASSERT_TRUE(support::eventually([&] { return !runs("work"); }, "the end of Work's process"));

    // The tray's quit lists the profiles afterwards, and a scan that young would still show Work
    // running: the reopen would come a tick later.
    engine::linux::invalidate_running_cache();
    loop.tick();
    EXPECT_EQ(relaunched, (std::vector<std::string>{"Work"}));
    const auto calls = sandbox.wait_for_calls(claude, 3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].args(), (std::vector<std::string>{data_arg("work")}));
    EXPECT_EQ(calls[2].cwd, sandbox.home().string());
    EXPECT_TRUE(runs("work"));
    EXPECT_FALSE(loop.watch_state().armed);

    // Nothing is left to reopen: later ticks start nothing, Home included.
    loop.tick();
    EXPECT_EQ(relaunched, (std::vector<std::string>{"Work"}));
    EXPECT_EQ(sandbox.calls(claude).size(), 3u);
  }
}

}  // namespace
