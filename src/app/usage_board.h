#pragma once
// The usage board: one row per Desktop profile and CLI account with its latest reading, the state
// shared behind one lock, and the one read access everything else goes through.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cli_readings.h"
#include "engine/cli/cli.h"
#include "engine/common/json.h"
#include "engine/usage.h"

namespace app {
class Application;
}

namespace app::usage_monitor {

// One row of the usage board.
struct BoardEntry {
  std::string key;   // "desktop:" or "cli:" followed by the slug
  std::string kind;  // "desktop" or "cli"
  std::string name;
  std::string slug;
  bool running = false;  // always false for CLI rows
  engine::usage::UsageReading reading;
  bool stale = false;  // the last live fetch of this account failed

  bool operator==(const BoardEntry&) const = default;
};
engine::json::Json to_json(const BoardEntry& entry);
// The whole board as the page receives it: an array in board order.
engine::json::Json board_json(const std::vector<BoardEntry>& entries);

// What lives behind the board's lock.
struct BoardState {
  // Desktop rows in Desktop listing order, then CLI rows in CLI listing order.
  std::vector<BoardEntry> entries;
  std::vector<engine::cli::CliProfile> cli_listing;
  uint64_t cli_listed_at = 0;  // Unix seconds; 0 means never listed
  // CLI listings are numbered as they start, so a slow one that finishes late is known as older.
  uint64_t last_listing_number = 0;
  uint64_t cli_listing_number = 0;  // of the cached listing
  uint64_t entries_listing_number = 0;  // of the listing the rows were built from
  engine::usage::AlertMemory alert_memory;
};

// Unix seconds, 0 for a time before the epoch.
using Clock = std::function<uint64_t()>;
uint64_t system_clock_secs();

class UsageBoard {
 public:
  explicit UsageBoard(Clock clock = system_clock_secs) : m_clock(std::move(clock)) {}
  UsageBoard(const UsageBoard&) = delete;
  UsageBoard& operator=(const UsageBoard&) = delete;

  // Runs `step` on the state under the lock. A step only copies, compares or replaces data: no
  // file, process, network, event, notification or tray work happens inside.
  template <class F>
  decltype(auto) with_state(F&& step) {
    std::lock_guard lock(m_mutex);
    HeldTime held(m_held_ns);
    return step(m_state);
  }

  // A copy of the rows in board order; cheap enough for the GUI thread.
  std::vector<BoardEntry> entries();

  uint64_t now() const { return m_clock(); }

  // Holds the live-check flag while it lives; at most one exists in the process per board.
  class LiveCheck {
   public:
    explicit LiveCheck(std::atomic<bool>& flag) : m_flag(&flag) {}
    LiveCheck(LiveCheck&& other) noexcept : m_flag(std::exchange(other.m_flag, nullptr)) {}
    LiveCheck(const LiveCheck&) = delete;
    LiveCheck& operator=(const LiveCheck&) = delete;
    LiveCheck& operator=(LiveCheck&&) = delete;
    ~LiveCheck() {
      if (m_flag) m_flag->store(false);
    }

   private:
    std::atomic<bool>* m_flag;
  };
  // None when a live check is already running.
  std::optional<LiveCheck> start_live_check();
  bool live_check_running() const { return m_live.load(); }

  // Runs `work` on a thread of its own, counted until it ends: whoever owns the board waits for
  // such threads before it goes. Throws std::system_error when no thread can be started.
  void spawn_task(std::function<void()> work);
  void wait_for_tasks();

  // How long the lock has been held in all, for measuring its share of the work.
  std::chrono::nanoseconds lock_held() const { return std::chrono::nanoseconds(m_held_ns.load()); }

  // The CLI accounts' cached usage as the rebuilds read it, outside the board's lock.
  CliReadings& cli_readings() { return m_cli_readings; }

 private:
  class HeldTime {
   public:
    explicit HeldTime(std::atomic<uint64_t>& total) : m_total(total), m_start(std::chrono::steady_clock::now()) {}
    ~HeldTime() {
      auto held = std::chrono::steady_clock::now() - m_start;
      m_total.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count()));
    }

   private:
    std::atomic<uint64_t>& m_total;
    std::chrono::steady_clock::time_point m_start;
  };

  std::mutex m_mutex;
  BoardState m_state;
  std::atomic<bool> m_live{false};
  Clock m_clock;
  std::atomic<uint64_t> m_held_ns{0};
  CliReadings m_cli_readings;

  void task_finished();

  std::mutex m_tasks_mutex;
  std::condition_variable m_tasks_done;
  size_t m_tasks = 0;
};

// The board's rows, copied under its lock; any thread, the GUI thread included.
std::vector<BoardEntry> entries(Application& app);

}  // namespace app::usage_monitor
