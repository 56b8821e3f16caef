#pragma once
// A transcript copied as a fork copies it, a piece at a time: rewritten as its bytes stream from
// the source to the new file, so that a copy costs the same few megabytes whatever its size.
#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/code_sessions/text.h"
#include "engine/common/atomic_write.h"
#include "engine/common/result.h"

namespace engine::code_sessions {

// What a failure of a step in the target is told as: "Could not copy the session: <reason>".
inline constexpr std::string_view k_copying = "copy the session";

// Where a replacement may apply, by the bytes around an occurrence.
enum class Bound {
  Anywhere,
  // Not continued by a byte that could go on with a file name, so that an account's folder never
  // matches the start of a sibling's ("work" in "work-2").
  FolderName,
  // Neither preceded nor continued by an ASCII letter or digit: a sub-agent's short id as the tool
  // writes it ("agentId":"a198f0a", "agent-a198f0a.jsonl"), never a part of a longer word or hash.
  Token,
};

// One rewrite that a fork makes in the bytes it copies.
struct Replacement {
  std::string from, to;
  Bound bound = Bound::Anywhere;
};

// Every non-overlapping occurrence of each replacement, left to right (the first listed where two
// start at one place), so that no replaced text is replaced again and a transcript torn inside a
// character by a crash is still copied. The bytes come in windows: the end of a window may be the
// start of an occurrence, or the byte that decides whether a folder's name goes on, so it is left
// undecided and must come again at the start of the next window. The byte before a window is the
// last one the previous window decided, as it stood in the text; one rewrite reads one text.
class Rewrite {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit Rewrite(std::vector<Replacement> replacements);

  // The most bytes a window leaves undecided.
  size_t held_back() const { return m_held_back; }
  // Rewrites the leading bytes of `window` that can be decided, handing the result to `out` in
  // order, and returns how many they were; a window with `at_end` ends the text and is decided
  // whole. Where every replacement keeps its length the window is rewritten in place.
  size_t run(char* window, size_t size, bool at_end, const Sink& out);

 private:
  std::vector<Replacement> m_replacements;
  std::vector<size_t> m_next;  // where each replacement applies next within the window at hand
  int m_before = -1;           // the text's byte before the window at hand; none at its start
  size_t m_held_back = 0;
  bool m_in_place = true;
};

// A fork reads `FORK_READ_BYTES` at a time and holds at most `FORK_LINE_BYTES` of a line that has
// not ended yet, whose end decides whether it is copied at all. Tests make them small, so that
// patterns and lines fall across reads.
extern std::atomic<size_t> FORK_READ_BYTES;
extern std::atomic<size_t> FORK_LINE_BYTES;

// Copies the transcript open at `source`, from where it stands to its end, into `target`,
// rewritten, without a last line that has not ended: what follows the last line feed is a line
// the CLI tool may still be appending, unless it is already a whole JSON object, as in a file
// written without a final line feed; such a line is kept, and the copy ends it. An unfinished line
// longer than `FORK_LINE_BYTES` is not held to be looked at: it is left out unless it ends. What
// is written is fed to `summary` as well, when there is one. A failure to read is "Reading the
// transcript failed: <reason>", a failure to write "Could not copy the session: <reason>".
Status stream_transcript(int source, fs::AtomicFile& target, Rewrite& rewrite, SummaryReader* summary = nullptr);

}  // namespace engine::code_sessions
