// The background loop's schedule and its real work.
#include "app/background_loop.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "app/usage_monitor.h"
#include "engine/app_prefs.h"
#include "engine/common/format.h"
#include "engine/common/thread_name.h"
#include "engine/desktop_prefs.h"
#include "engine/linux/linux.h"
#include "engine/platform.h"

namespace app {

namespace {

// Runs one step of the loop; a fault is printed and swallowed, so the upkeep goes on.
template <class F>
void guarded(const char* step, F&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lumivara: background %s failed: %s\n", step, error.what());
  } catch (...) {
    std::fprintf(stderr, "lumivara: background %s failed\n", step);
  }
}

}  // namespace

// The callbacks that capture `app` hold it by reference and are called from the loop's thread, so
// the application must outlive the loop.
LoopWork loop_work(Application& app) {
  return LoopWork{
      .platform_tick = [] { engine::platform::active().tick_background(); },
      .rebuild_board = [&app] { usage_monitor::refresh_local(app, usage_monitor::CliListing::MayReuse); },
      .run_alerts = [&app] { usage_monitor::run_alerts(app); },
      .background_check_on = [] { return engine::app_prefs::get().background_usage_check; },
      .start_live_check = [&app] { usage_monitor::spawn_live(app); },
      .reopen_after_update = [] { return engine::desktop_prefs::get_reopen_after_update(); },
      .program_identity = [] { return reopen_watch::program_identity(engine::linux::Linux::bin()); },
      .running_profiles =
          [](std::chrono::milliseconds max_scan_age) { return engine::platform::active().running_names(max_scan_age); },
      .take_quits_by_hand = reopen_watch::take_quits_by_hand,
      // A failed relaunch is dropped: the watchdog names each profile once.
      .relaunch = [](const std::string& profile) { (void)engine::platform::active().launch(profile); },
  };
}

LoopClock system_clock() {
  return LoopClock{
      .sleep = [](std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); },
      .unix_now =
          [] {
            auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
            // A clock set before 1970 gives a negative count, which the cast to unsigned would
            // turn into a huge time; it is reported as 0 instead.
            return seconds > 0 ? static_cast<uint64_t>(seconds) : uint64_t{0};
          },
  };
}

void BackgroundLoop::tick() {
  // Sleeping comes first, so the first work happens one period (6 seconds) after the start.
  m_clock.sleep(k_period);
  guarded("link upkeep", [this] { m_work.platform_tick(); });
  // Counted outside the guarded steps, so a failing link upkeep cannot stall the schedule, and
  // before the usage step, which therefore sees 1 on the first tick.
  ++m_ticks;
  guarded("usage step", [this] { usage_step(); });
  guarded("watchdog step", [this] { watchdog_step(); });
}

void BackgroundLoop::run_forever() {
  for (;;) tick();
}

void BackgroundLoop::usage_step() {
  // Ticks 5, 10, 15 and so on rebuild, every 30 seconds; the rebuild ends with the alerts itself,
  // so the others run them alone.
  if (m_ticks % k_rebuild_every == 0) m_work.rebuild_board();
  else m_work.run_alerts();
  // Due on tick 1 and then on 150, 300 and so on, every 15 minutes of sleeping. The preference is
  // read only when a check is due, so turning it on takes effect at the next due tick.
  if ((m_ticks == 1 || m_ticks % k_live_check_every == 0) && m_work.background_check_on()) m_work.start_live_check();
}

void BackgroundLoop::watchdog_step() {
  // Taken on every tick, so that quits made while the preference was off are not held against a
  // later update.
  const std::vector<std::string> quits = m_work.take_quits_by_hand();
  // While the preference is off the watch is reset on each tick, so turning it on starts from an
  // empty state.
  if (!m_work.reopen_after_update()) {
    m_watch = {};
    m_excluded.clear();
    return;
  }
  for (const std::string& name : quits)
    if (std::find(m_excluded.begin(), m_excluded.end(), name) == m_excluded.end()) m_excluded.push_back(name);
  std::optional<std::string> version = m_work.program_identity();
  // The age is chosen before `version` is moved into the input below. An armed watch, or a version
  // that counts as updated, accepts a scan up to 7 seconds old; otherwise 31 seconds (6 × 5 + 1)
  // will do.
  const auto scan_age =
      m_watch.armed || engine::watchdog::updated(m_watch, version) ? k_watch_scan_age : k_steady_scan_age;
  engine::watchdog::WatchInput input{.version = std::move(version),
                                     .running = m_work.running_profiles(scan_age),
                                     .excluded = m_excluded,
                                     .now = m_clock.unix_now()};
  auto [next, to_start] = engine::watchdog::tick(m_watch, input);
  // Stored before the relaunches, so one that throws skips the remaining profiles but does not
  // roll the watch back.
  m_watch = std::move(next);
  // Once nothing waits to be reopened, a quit no longer tells an update's closing from the user's.
  if (!m_watch.armed) m_excluded.clear();
  for (const std::string& profile : to_start) m_work.relaunch(profile);
}

// Only a failure to start the thread is returned; later faults in the steps go to standard error.
engine::Status spawn_background_loop(Application& app) {
  try {
    std::thread([&app] {
      engine::name_this_thread("lumivara-loop");
      BackgroundLoop(loop_work(app), system_clock()).run_forever();
    }).detach();
  } catch (const std::system_error& error) {
    return engine::fail(engine::fmt("cannot start the background loop: {}", error.what()));
  }
  return {};
}

}  // namespace app
