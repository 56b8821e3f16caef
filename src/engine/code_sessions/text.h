#pragma once
// What forking a session shares with reading transcripts: the byte search and the summary of a
// transcript read as it is written.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/code_sessions/code_sessions.h"

namespace engine::code_sessions {

// The first occurrence of `needle` at or after `from`, as a view into `hay`; a view without data
// when there is none.
std::string_view find_in(std::string_view hay, std::string_view needle, size_t from = 0);

// The summary a listing will give a transcript of this id, read from its bytes as they are
// written, in any pieces. A line is read whole where it can be held, up to `longest_line` bytes;
// one longer than that is passed over as it comes, looked at only for what it could change.
class SummaryReader {
 public:
  SummaryReader(std::string id, size_t longest_line);
  ~SummaryReader();
  SummaryReader(const SummaryReader&) = delete;
  SummaryReader& operator=(const SummaryReader&) = delete;

  void feed(std::string_view bytes);
  // The bytes after the last line feed are not part of the transcript after all.
  void drop_unfinished();
  // Whether a line too long to hold could have given what a summary takes (a title, the prompt,
  // the working directory), so that only a reading of the whole file, as a listing reads it,
  // tells the summary.
  bool unsure() const;
  // The summary of the bytes fed, those after the last line feed taken as the last line, without
  // its time; none when the transcript would not be listed.
  std::optional<SessionSummary> summary() &&;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// The summary a listing gives the transcript at `file` as the session `id`, without its time: for
// a file that does not bear its session's name yet.
std::optional<SessionSummary> summarize_file(const std::filesystem::path& file, std::string_view id);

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
