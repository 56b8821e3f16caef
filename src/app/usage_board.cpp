// The usage board's rows as the page receives them, its lock and its live-check flag.
#include "app/usage_board.h"

#include <thread>

#include "app/application.h"
#include "engine/common/thread_name.h"
#include "engine/platform.h"

namespace app::usage_monitor {

engine::json::Json to_json(const BoardEntry& entry) {
  return engine::json::Json{{"key", entry.key},         {"kind", entry.kind},
                            {"name", entry.name},       {"slug", entry.slug},
                            {"running", entry.running}, {"reading", engine::usage::to_json(entry.reading)},
                            {"stale", entry.stale}};
}

engine::json::Json board_json(const std::vector<BoardEntry>& entries) {
  engine::json::Json out = engine::json::Json::array();
  for (const BoardEntry& entry : entries) out.push_back(to_json(entry));
  return out;
}

uint64_t system_clock_secs() { return engine::platform::to_secs(std::chrono::system_clock::now()).value_or(0); }

std::vector<BoardEntry> UsageBoard::entries() {
  return with_state([](const BoardState& state) { return state.entries; });
}

std::optional<UsageBoard::LiveCheck> UsageBoard::start_live_check() {
  if (m_live.exchange(true)) return std::nullopt;
  return std::optional<LiveCheck>(std::in_place, m_live);
}

void UsageBoard::spawn_task(std::function<void()> work) {
  {
    std::lock_guard lock(m_tasks_mutex);
    ++m_tasks;
  }
  try {
    std::thread([this, work = std::move(work)] {
      engine::name_this_thread("lumivara-task");
      struct Finished {
        UsageBoard* board;
        ~Finished() { board->task_finished(); }
      } finished{this};
      work();
    }).detach();
  } catch (...) {
    task_finished();
    throw;
  }
}

void UsageBoard::task_finished() {
  std::lock_guard lock(m_tasks_mutex);
  if (--m_tasks == 0) m_tasks_done.notify_all();
}

void UsageBoard::wait_for_tasks() {
  std::unique_lock lock(m_tasks_mutex);
  m_tasks_done.wait(lock, [this] { return m_tasks == 0; });
}

std::vector<BoardEntry> entries(Application& app) { return app.usage_board().entries(); }

}  // namespace app::usage_monitor
