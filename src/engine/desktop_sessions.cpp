#include "engine/desktop_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>

#include "engine/common/atomic_write.h"
#include "engine/common/fs.h"
#include "engine/common/text.h"
#include "engine/platform.h"

namespace engine::desktop_sessions {

namespace stdfs = std::filesystem;

namespace {

// Members of an entry that describe the session itself rather than its running state.
constexpr std::array<const char*, 11> k_kept_members = {
    "title", "titleSource", "cwd", "originCwd", "model", "effort", "permissionMode", "createdAt",
    "lastActivityAt", "classifierSummaryEnabled", "reportFindingsCard"};

std::vector<stdfs::path> entries_of(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

bool is_entry_file_name(const std::string& name) {
  return text::is_valid_utf8(name) && name.starts_with("local_") && name.ends_with(".json");
}

const json::SortedJson* member(const json::SortedJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// HOME when set, else USERPROFILE when set, else ".".
stdfs::path home_dir() {
  if (!std::getenv("HOME")) {
    if (const char* profile = std::getenv("USERPROFILE")) return profile;
  }
  return platform::home();
}

}  // namespace

std::vector<stdfs::path> index_files(const stdfs::path& data_dir) {
  std::vector<stdfs::path> out;
  for (const auto& account : entries_of(data_dir / "claude-code-sessions")) {
    for (const auto& folder : entries_of(account)) {
      for (const auto& file : entries_of(folder)) {
        if (is_entry_file_name(file.filename().native())) out.push_back(file);
      }
    }
  }
  return out;
}

stdfs::path claude_config_dir(const stdfs::path& data_dir) {
  if (auto isolated = platform::claude_config_dir_for(data_dir)) return *isolated;
  return home_dir() / ".claude";
}

std::optional<SessionSummary> summarize(const json::SortedJson& entry) {
  auto id = json::string_member(entry, "sessionId");
  if (!id) return std::nullopt;
  SessionSummary summary{.id = std::move(*id)};
  auto title = json::string_member(entry, "title");
  summary.title = title && !title->empty() ? std::move(*title) : "Untitled session";
  summary.cwd = json::string_member(entry, "cwd").value_or("");
  const json::SortedJson* last = member(entry, "lastActivityAt");
  // A negative, fractional or too large number is no time.
  if (last &&
      (last->is_number_unsigned() || (last->is_number_integer() && last->get<int64_t>() >= 0)))
    summary.last_activity_at = last->get<uint64_t>();
  return summary;
}

json::SortedJson fork_entry(const json::SortedJson& source, std::string_view session_id,
                            std::string_view cli_session_id, uint64_t now_ms) {
  json::SortedJson entry = json::SortedJson::object();
  for (const char* key : k_kept_members) {
    if (const json::SortedJson* value = member(source, key)) entry[key] = *value;
  }
  entry["sessionId"] = session_id;
  entry["cliSessionId"] = cli_session_id;
  entry["lastFocusedAt"] = now_ms;
  entry["isArchived"] = false;
  entry["remoteMcpServersConfig"] = json::SortedJson::array();
  entry["alwaysAllowedReasons"] = json::SortedJson::array();
  entry["sessionPermissionUpdates"] = json::SortedJson::array();
  entry["spawnSeed"] = json::SortedJson::object();
  entry["lastSpawnRootDetected"] = false;
  entry["remoteControlAutoEligible"] = false;
  return entry;
}

std::optional<stdfs::path> target_index_dir(const stdfs::path& data_dir, std::string_view account) {
  std::optional<stdfs::path> best;
  std::optional<struct timespec> best_time;
  code_sessions::LinkBounds profile(data_dir);
  for (const auto& folder : entries_of(data_dir / "claude-code-sessions" / std::string(account))) {
    std::error_code ec;
    if (!stdfs::is_directory(folder, ec) || !profile.allows(folder)) continue;
    // The folder's own time, not that of whatever a link points to.
    struct stat info;
    std::optional<struct timespec> time;
    if (::lstat(folder.c_str(), &info) == 0) time = info.st_mtim;
    auto not_older = [&] {
      if (!time) return !best_time;
      if (!best_time) return true;
      return std::pair(time->tv_sec, time->tv_nsec) >=
             std::pair(best_time->tv_sec, best_time->tv_nsec);
    };
    if (!best || not_older()) {
      best = folder;
      best_time = time;
    }
  }
  return best;
}

std::optional<json::SortedJson> read_json(const stdfs::path& path) {
  auto text = fs::read_utf8(path);
  if (!text) return std::nullopt;
  auto value = json::parse<json::SortedJson>(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::vector<SessionSummary> list(const stdfs::path& data_dir) {
  stdfs::path config_dir = claude_config_dir(data_dir);
  std::vector<SessionSummary> out;
  for (const auto& file : index_files(data_dir)) {
    auto entry = read_json(file);
    if (!entry) continue;
    const json::SortedJson* archived = member(*entry, "isArchived");
    if (archived && archived->is_boolean() && archived->get<bool>()) continue;
    auto cli_id = json::string_member(*entry, "cliSessionId");
    if (!cli_id || !code_sessions::find_transcript(config_dir, *cli_id)) continue;
    if (auto summary = summarize(*entry)) out.push_back(std::move(*summary));
  }
  // Entries without a time go last; equal times keep their listing order.
  std::ranges::stable_sort(out, [](const SessionSummary& a, const SessionSummary& b) {
    if (!b.last_activity_at) return a.last_activity_at.has_value();
    return a.last_activity_at && *a.last_activity_at > *b.last_activity_at;
  });
  return out;
}

Result<SessionSummary> copy(const stdfs::path& source_data_dir, const stdfs::path& target_data_dir,
                            std::string_view id) {
  stdfs::path source_config = claude_config_dir(source_data_dir);
  stdfs::path target_config = claude_config_dir(target_data_dir);
  if (code_sessions::same_path(source_data_dir, target_data_dir))
    return fail("Pick a different profile to copy the session to.");

  auto files = index_files(source_data_dir);
  auto file =
      std::ranges::find_if(files, [&](const stdfs::path& p) { return p.stem().native() == id; });
  std::optional<json::SortedJson> source;
  if (file != files.end()) source = read_json(*file);
  if (!source) return fail("That session no longer exists in the source profile.");
  auto cli_id = json::string_member(*source, "cliSessionId");
  if (!cli_id) return fail("That session has no Claude Code transcript to copy.");
  if (!code_sessions::find_transcript(source_config, *cli_id))
    return fail("That session's transcript is gone from the source profile.");

  std::optional<std::string> account;
  if (auto config = read_json(target_data_dir / "config.json"))
    account = json::string_member(*config, "lastKnownAccountUuid");
  if (!account || !code_sessions::is_plain_name(*account))
    return fail("The target profile has not signed in to Claude yet. Launch it and sign in first.");
  auto index_dir = target_index_dir(target_data_dir, *account);
  if (!index_dir) return fail("Open the Code tab in the target profile once, then try again.");

  std::string new_cli_id = TRY(code_sessions::fork(source_config, target_config, *cli_id));
  std::string session_id = "local_" + code_sessions::new_uuid();
  json::SortedJson entry = fork_entry(*source, session_id, new_cli_id, now_ms());
  // Conversations are private: the entry gets the same mode as the transcript. Without its entry
  // the forked transcript is no session of the profile, so it goes again.
  if (auto written = fs::write_atomic(*index_dir / (session_id + ".json"), json::compact(entry), {.mode = 0600});
      !written) {
    (void)code_sessions::discard(target_config, new_cli_id);
    return fail("Could not copy the session: " + std::move(written).error());
  }
  auto summary = summarize(entry);
  if (!summary) return fail("Copied, but the new entry could not be read back.");
  return std::move(*summary);
}

}  // namespace engine::desktop_sessions
