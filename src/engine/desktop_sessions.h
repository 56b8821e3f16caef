#pragma once
// Sessions of the desktop application's Code tab in one profile's data directory: an index entry
// per session beside a CLI transcript, listed and copied to another profile as a fork.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/code_sessions/code_sessions.h"
#include "engine/common/json.h"
#include "engine/common/result.h"

namespace engine::desktop_sessions {

using code_sessions::SessionSummary;

// The profile's sessions that are not archived and still have their transcript, most recent
// activity first. Never fails.
std::vector<SessionSummary> list(const std::filesystem::path& data_dir);

// Forks the session's transcript into the target profile's CLI configuration and writes a new
// index entry for it into the target's newest index folder; an entry that cannot be written takes
// the fork with it.
Result<SessionSummary> copy(const std::filesystem::path& source_data_dir,
                            const std::filesystem::path& target_data_dir, std::string_view id);

// "claude-code-sessions/<account>/<folder>/local_*.json", in listing order.
std::vector<std::filesystem::path> index_files(const std::filesystem::path& data_dir);

// The profile's own "claude-config" while its isolation is on, else the user's "~/.claude".
std::filesystem::path claude_config_dir(const std::filesystem::path& data_dir);

std::optional<SessionSummary> summarize(const json::SortedJson& entry);

// The copy of an entry: the members worth keeping plus fresh ids and a reset session state.
json::SortedJson fork_entry(const json::SortedJson& source, std::string_view session_id,
                            std::string_view cli_session_id, uint64_t now_ms);

// The most recently modified folder under "claude-code-sessions/<account>", if any, passing over
// links that lead out of the profile.
std::optional<std::filesystem::path> target_index_dir(const std::filesystem::path& data_dir,
                                                      std::string_view account);

// Nothing when the file cannot be read as text or is not JSON.
std::optional<json::SortedJson> read_json(const std::filesystem::path& path);

// Milliseconds since the Unix epoch; 0 before it.
uint64_t now_ms();

}  // namespace engine::desktop_sessions
