#pragma once
// Sessions of the `claude` CLI tool in one configuration directory: listing them from their
// transcripts (list.cpp) and copying one to another directory as a fork under a new id (fork.cpp,
// with the transcript rewritten as it streams in stream.h, and what both share in text.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/json.h"
#include "engine/common/resolve.h"
#include "engine/common/result.h"

namespace engine::code_sessions {

// One session, of the CLI or of the desktop application's Code tab.
struct SessionSummary {
  std::string id;
  std::string title;
  std::string cwd;                           // empty when unknown
  std::optional<uint64_t> last_activity_at;  // milliseconds since the Unix epoch

  bool operator==(const SessionSummary&) const = default;
};

// {"id", "title", "cwd", "last_activity_at"} in this order; null for an absent time.
json::Json to_json(const SessionSummary& summary);

// The 50 most recently modified transcripts of sessions under "projects", newest first, less those
// of them without a title source; sub-agents' transcripts and those reached through a link out of
// the account are no sessions and never count among the 50. Never fails.
std::vector<SessionSummary> list(const std::filesystem::path& config_dir);

// Runs one of the short steps of a fork that change what the target holds (making its folders
// and temporaries, and the renames that commit), for instance in the target account's turn once
// that account is known to be still there. The bytes are written between the two steps, outside
// it. The default runs the step as it is.
using TargetStep = std::function<Status(const std::function<Status()>& step)>;

// Forks the session into `target_dir`. A session whose copy would not be listed (it has no title
// source) is refused before anything is written.
Result<SessionSummary> copy(const std::filesystem::path& source_dir,
                            const std::filesystem::path& target_dir, std::string_view id,
                            const TargetStep& in_target = {});

// Writes the transcript under a new id into the same project folder of `target_dir`, with the
// old id replaced throughout as bytes and without an unfinished last line, together with its side
// folders and its sub-agents: those beside it under new ids, and those in its side folder, which
// are rewritten as the transcript is while the side folder's other files are copied byte for byte.
// The copy appears whole or not at all: the side folders are built under temporary names and the
// transcript comes last; a copy that fails leaves nothing, not even the folders it made, and a
// copy whose place a file took meanwhile fails rather than replace it. Nothing is written through
// a link that leads out of the target. Returns the new id.
Result<std::string> fork(const std::filesystem::path& source_dir,
                         const std::filesystem::path& target_dir, std::string_view id,
                         const TargetStep& in_target = {});

// "projects/<project>/<id>.jsonl" in the first project folder that has it, unless a link leads
// out of the account to it or it is a sub-agent's transcript.
std::optional<std::filesystem::path> find_transcript(const std::filesystem::path& config_dir,
                                                     std::string_view id);

// Reads the title, working directory and id of a transcript; `modified` is the time the caller
// read for it.
std::optional<SessionSummary> summarize_transcript(const std::filesystem::path& transcript,
                                                   std::filesystem::file_time_type modified);

// Copies a folder and everything in it when it exists, following links that stay inside
// `account_dir` and never entering one folder twice.
Status copy_dir_if_present(const std::filesystem::path& source, const std::filesystem::path& target,
                           const std::filesystem::path& account_dir);

// Removes a session that `fork` wrote, its transcript first so that it is listed no more, then its
// side folders: for a copy that cannot be completed.
Status discard(const std::filesystem::path& config_dir, std::string_view id);

using fs::LinkBounds;

// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid();

// An id that can name a file of its own: not empty, "." or "..", no slash and no NUL.
bool is_plain_name(std::string_view id);

// The same path written differently (trailing or doubled separators, "." components) is equal.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace engine::code_sessions
