#include "app/cli_readings.h"

#include <filesystem>

#include "engine/common/fs.h"

namespace app::usage_monitor {

namespace {

engine::usage::UsageReading reading_in(const std::filesystem::path& dir) {
  auto text = engine::fs::read_file(dir / ".claude.json");
  return text ? engine::usage::reading_from_claude_json(*text) : engine::usage::UsageReading{};
}

}  // namespace

std::vector<engine::usage::UsageReading> CliReadings::of(const std::vector<engine::cli::CliProfile>& accounts) {
  std::vector<std::string> dirs;
  dirs.reserve(accounts.size());
  for (const auto& account : accounts) dirs.push_back(account.config_dir);
  std::lock_guard lock(m_mutex);
  // Drained first: whatever changed before this rebuild began is in it.
  if (m_answers && dirs == m_dirs && !m_notices.changed()) return m_readings;
  // Watched before anything is read, so a change made meanwhile shows at the next rebuild. The
  // tool replaces `.claude.json` by a rename, or writes it in place; an account's folder may be
  // replaced, by a link among others, which its parent's watch sees.
  m_notices.clear();
  m_answers = m_notices.usable();
  for (const auto& dir : dirs) {
    const std::filesystem::path path(dir);
    m_answers = m_notices.watch(path.parent_path(), {.names = {path.filename().string()}}) && m_answers;
    m_answers = m_notices.watch(path, {.names = {".claude.json"}}) && m_answers;
  }
  m_readings.clear();
  m_readings.reserve(dirs.size());
  for (const auto& dir : dirs) m_readings.push_back(reading_in(dir));
  m_dirs = std::move(dirs);
  ++m_reads;
  return m_readings;
}

size_t CliReadings::reads() const {
  std::lock_guard lock(m_mutex);
  return m_reads;
}

}  // namespace app::usage_monitor
