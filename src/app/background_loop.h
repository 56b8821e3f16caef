#pragma once
// The one long-lived background thread: every 6 seconds it keeps the claude:// link broker, the
// usage board, the tray menu and the reopen-after-update watchdog current.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/reopen_watch.h"
#include "engine/common/result.h"
#include "engine/watchdog.h"

namespace app {

// The work of each tick, each piece replaceable so tests can watch the schedule.
struct LoopWork {
  std::function<void()> platform_tick;
  std::function<void()> rebuild_board;  // a local rebuild that may reuse the CLI listing; ends with the alerts
  std::function<void()> run_alerts;
  std::function<bool()> background_check_on;
  std::function<void()> start_live_check;  // on a thread of its own, not waited for
  std::function<bool()> reopen_after_update;
  std::function<std::optional<std::string>()> program_identity;  // none without a program
  // The display names of the running profiles, from a scan no older than the age given.
  std::function<std::vector<std::string>(std::chrono::milliseconds max_scan_age)> running_profiles;
  std::function<std::vector<std::string>()> take_quits_by_hand;  // quit by hand since the last call
  std::function<void(const std::string& profile)> relaunch;      // the normal launch
};

// The real work on the running application.
LoopWork loop_work(Application& app);

struct LoopClock {
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<uint64_t()> unix_now;  // seconds; 0 before the epoch
};

LoopClock system_clock();

class BackgroundLoop {
 public:
  static constexpr std::chrono::seconds k_period{6};
  static constexpr uint64_t k_rebuild_every = 5;
  static constexpr uint64_t k_live_check_every = 150;
  // Once an update has come, the watchdog takes a process scan that a listing made since the last
  // tick: while the window shows the Desktop list, the page lists every 6 seconds, so the loop
  // need not scan again.
  static constexpr std::chrono::milliseconds k_watch_scan_age = k_period + std::chrono::seconds(1);
  // Until then the running profiles only say which ones an update may close, and the board's
  // rebuild lists them every fifth tick: a window hidden in the tray leaves the loop nothing to
  // scan between.
  static constexpr std::chrono::milliseconds k_steady_scan_age = k_period * k_rebuild_every + std::chrono::seconds(1);

  BackgroundLoop(LoopWork work, LoopClock clock) : m_work(std::move(work)), m_clock(std::move(clock)) {}

  // One tick: sleep, platform tick, usage step, watchdog step. A step that fails is reported on
  // standard error and the rest of that step is skipped; the tick and the loop go on.
  void tick();
  [[noreturn]] void run_forever();

  uint64_t ticks() const { return m_ticks; }
  const engine::watchdog::WatchState& watch_state() const { return m_watch; }

 private:
  void usage_step();
  void watchdog_step();

  LoopWork m_work;
  LoopClock m_clock;
  uint64_t m_ticks = 0;
  engine::watchdog::WatchState m_watch;
  std::vector<std::string> m_excluded;  // quit by hand while a reopen may still come
};

// Starts the loop on the running application on its own thread, never joined.
engine::Status spawn_background_loop(Application& app);

}  // namespace app
