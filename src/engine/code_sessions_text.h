#pragma once
// What forking a session shares with reading transcripts: the byte search and the summary of a
// transcript held in memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/code_sessions.h"

namespace engine::code_sessions {

// The first occurrence of `needle` at or after `from`, as a view into `hay`; a view without data
// when there is none.
std::string_view find_in(std::string_view hay, std::string_view needle, size_t from = 0);

// The summary a listing gives a transcript of this id and text, without its time; none when it
// would not be listed.
std::optional<SessionSummary> summarize_text(std::string_view id, std::string_view text);

// Milliseconds since the Unix epoch; none for a time before it.
std::optional<uint64_t> epoch_ms(std::filesystem::file_time_type time);

// The CLI tool's older layout keeps a sub-agent's transcript beside its parent's as
// "agent-<agent id>.jsonl", its lines naming the parent's session.
inline constexpr std::string_view k_subagent_prefix = "agent-";
// The session that such a transcript belongs to: the first "sessionId" its lines name, unless
// that is its own name; none for any other file.
std::optional<std::string> subagent_parent(const std::filesystem::path& transcript);

// `length` random lower-case hexadecimal digits.
std::string random_hex(size_t length);

}  // namespace engine::code_sessions
