#include "app/cli_readings.h"

#include <filesystem>

#include "engine/common/fs.h"

namespace app::usage_monitor {

namespace {

// Watches the account's folder and the entry above it that leads to it; false when either cannot
// be watched. The tool replaces `.claude.json` by a rename, or writes it in place; an account's
// folder may be replaced, by a link among others, which its parent's watch sees.
bool watch(engine::fs::ChangeNotices& notices, const std::filesystem::path& dir) {
  const bool above = notices.watch(dir.parent_path(), {.names = {dir.filename().string()}});
  return notices.watch(dir, {.names = {".claude.json"}}) && above;
}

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
  // Watched before anything is read, so a change made meanwhile shows at the next rebuild.
  m_notices.clear();
  m_answers = m_notices.usable();
  for (const auto& dir : dirs) m_answers = watch(m_notices, dir) && m_answers;
  m_readings.clear();
  m_readings.reserve(dirs.size());
  for (const auto& dir : dirs) m_readings.push_back(reading_in(dir));
  m_dirs = std::move(dirs);
  ++m_reads;
  return m_readings;
}

engine::cli::Listing CliReadings::list() {
  // Watched apart from the kept readings while the listing runs, so that a rebuild that does not
  // list is not held up by one that does; whichever listing ends last is kept, and its watches
  // tell every change since it read.
  engine::fs::ChangeNotices notices;
  bool answers = notices.usable();
  engine::cli::Listing listed = engine::cli::listing(
      {.before_reading = [&](const std::filesystem::path& dir) { answers = watch(notices, dir) && answers; }});
  std::vector<std::string> dirs;
  dirs.reserve(listed.accounts.size());
  for (const auto& account : listed.accounts) dirs.push_back(account.config_dir);
  std::lock_guard lock(m_mutex);
  m_notices = std::move(notices);
  m_answers = answers;
  m_dirs = std::move(dirs);
  m_readings = listed.readings;
  return listed;
}

size_t CliReadings::reads() const {
  std::lock_guard lock(m_mutex);
  return m_reads;
}

}  // namespace app::usage_monitor
