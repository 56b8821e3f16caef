// A transcript rewritten as it streams from the source to the new file.
#include "engine/code_sessions/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/json.h"

namespace engine::code_sessions {

std::atomic<size_t> FORK_READ_BYTES{size_t{1} << 20};
std::atomic<size_t> FORK_LINE_BYTES{size_t{4} << 20};

namespace {

bool continues_name(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_' || c == '.';
}

bool is_word_byte(int byte) { return byte >= 0 && byte < 0x80 && std::isalnum(byte); }

// Whether the bytes around an occurrence at [at, end) of the view let `r` apply there; `previous`
// is the text's byte before `at`. An occurrence that reaches the end of the view counts: where the
// view is no end of the text, such a place lies among the bytes held back.
bool bounds_allow(std::string_view view, size_t end, int previous, Bound bound) {
  const bool at_end = end == view.size();
  switch (bound) {
    case Bound::Anywhere:
      return true;
    case Bound::FolderName:
      return at_end || !continues_name(view[end]);
    case Bound::Token:
      return !is_word_byte(previous) && (at_end || !is_word_byte(static_cast<unsigned char>(view[end])));
  }
  return true;
}

// Where `r` applies next at or after `from`; npos when nowhere. `before` is the text's byte before
// `from`, which a rewrite in place may have overwritten in the view; the bytes after it are as the
// text has them.
size_t next_hit(std::string_view view, const Replacement& r, size_t from, int before) {
  for (size_t search = from;;) {
    std::string_view hit = find_in(view, r.from, search);
    if (!hit.data()) return std::string_view::npos;
    size_t at = static_cast<size_t>(hit.data() - view.data());
    const int previous = at > from ? static_cast<unsigned char>(view[at - 1]) : before;
    if (bounds_allow(view, at + r.from.size(), previous, r.bound)) return at;
    search = at + 1;
  }
}

// The rewritten bytes on their way to the new file: pieces of a window rewritten in place go
// straight to it, the small pieces of a window rebuilt are gathered into writes of about a read's
// size. The summary is shown every byte as it is written.
class Output {
 public:
  Output(fs::AtomicFile& file, SummaryReader* summary, size_t block)
      : m_file(file), m_summary(summary), m_block(block), m_direct(std::min(block, size_t{64} << 10)) {}

  Rewrite::Sink sink() {
    return [this](std::string_view piece) { put(piece); };
  }
  void put(std::string_view piece) {
    m_size += piece.size();
    if (piece.size() >= m_direct) {
      (void)flush();
      emit(piece);
      return;
    }
    if (m_used + piece.size() > m_block) (void)flush();
    if (!m_buffer) m_buffer = std::make_unique_for_overwrite<char[]>(m_block);
    std::memcpy(m_buffer.get() + m_used, piece.data(), piece.size());
    m_used += piece.size();
  }
  Status flush() {
    if (m_used > 0) emit(std::string_view(m_buffer.get(), m_used));
    m_used = 0;
    return m_status;
  }
  const Status& status() const { return m_status; }
  // Every byte handed on so far, written or not.
  uint64_t size() const { return m_size; }

 private:
  void emit(std::string_view bytes) {
    if (!m_status) return;
    m_status = could_not(k_copying, m_file.write(bytes));
    if (m_status && m_summary) m_summary->feed(bytes);
  }

  fs::AtomicFile& m_file;
  SummaryReader* m_summary;
  size_t m_block, m_direct;
  std::unique_ptr<char[]> m_buffer;
  size_t m_used = 0;
  uint64_t m_size = 0;
  Status m_status;
};

bool is_json_object(std::string_view line) {
  auto parsed = json::parse<json::SortedJson>(line);
  return parsed && parsed->is_object();
}

}  // namespace

Rewrite::Rewrite(std::vector<Replacement> replacements) : m_replacements(std::move(replacements)) {
  std::erase_if(m_replacements, [](const Replacement& r) { return r.from.empty(); });
  for (const Replacement& r : m_replacements) {
    // A bounded occurrence needs the byte after it too.
    m_held_back = std::max(m_held_back, r.from.size() - 1 + (r.bound == Bound::Anywhere ? 0 : 1));
    m_in_place = m_in_place && r.from.size() == r.to.size();
  }
}

size_t Rewrite::run(char* window, size_t size, bool at_end, const Sink& out) {
  const std::string_view view(window, size);
  // Every occurrence that starts before this lies whole in the window, with the byte after it.
  const size_t limit = at_end ? size : size - std::min(size, m_held_back);
  m_next.clear();
  for (const Replacement& r : m_replacements) m_next.push_back(next_hit(view, r, 0, m_before));
  size_t pos = 0;
  // The text's byte at `pos - 1`, the last of the occurrence replaced there.
  int replaced_last = m_before;
  for (;;) {
    auto first = std::ranges::min_element(m_next);
    if (first == m_next.end() || *first >= limit) break;
    const Replacement& r = m_replacements[static_cast<size_t>(first - m_next.begin())];
    const size_t at = *first;
    replaced_last = static_cast<unsigned char>(r.from.back());
    if (m_in_place) {
      std::memcpy(window + at, r.to.data(), r.to.size());
    } else {
      if (at > pos) out(view.substr(pos, at - pos));
      out(r.to);
    }
    pos = at + r.from.size();
    for (size_t i = 0; i < m_next.size(); ++i)
      if (m_next[i] < pos) m_next[i] = next_hit(view, m_replacements[i], pos, replaced_last);
  }
  const size_t decided = std::max(pos, limit);
  const size_t from = m_in_place ? 0 : pos;
  if (decided > from) out(view.substr(from, decided - from));
  if (decided > 0) m_before = decided == pos ? replaced_last : static_cast<unsigned char>(view[decided - 1]);
  return decided;
}

Status stream_transcript(int source, fs::AtomicFile& target, Rewrite& rewrite, SummaryReader* summary) {
  const size_t chunk = std::max<size_t>(FORK_READ_BYTES.load(), 1), longest = FORK_LINE_BYTES.load();
  // The bytes held back, a line that has not ended, and one read.
  const size_t capacity = rewrite.held_back() + longest + chunk;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  char* data = buffer.get();
  Output out(target, summary, chunk);
  const Rewrite::Sink sink = out.sink();
  ::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The bytes before `gate` end in a line feed, or belong to a line too long to hold; those after
  // it are a line that has not ended.
  size_t filled = 0, gate = 0;
  // While a line too long to hold has not ended: where the copy ends should it never end.
  bool too_long = false;
  uint64_t kept = 0;
  auto consume = [&](size_t used) {
    std::memmove(data, data + used, filled - used);
    filled -= used;
    gate -= used;
  };
  for (;;) {
    const ssize_t n = ::read(source, data + filled, std::min(chunk, capacity - filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt("Reading the transcript failed: {}", fs::os_error(errno)));
    }
    if (n == 0) break;
    const char* fresh = data + filled;
    filled += static_cast<size_t>(n);
    if (const void* line_feed = ::memrchr(fresh, '\n', static_cast<size_t>(n))) {
      gate = static_cast<size_t>(static_cast<const char*>(line_feed) - data) + 1;
      too_long = false;
    } else if (too_long) {
      gate = filled;
    }
    if (!too_long && filled - gate > longest) {
      // The text before the line is rewritten as the end of the text, which it is should the line
      // never end; the line itself is let through as it comes.
      consume(rewrite.run(data, gate, true, sink));
      TRY(out.status());
      too_long = true;
      kept = out.size();
      gate = filled;
    }
    consume(rewrite.run(data, gate, false, sink));
    TRY(out.status());
  }
  if (too_long) {
    // The line never ended: it goes again.
    TRY(out.flush());
    if (summary) summary->drop_unfinished();
    return could_not(k_copying, target.cut(kept));
  }
  const bool whole_last_line = gate < filled && is_json_object(std::string_view(data + gate, filled - gate));
  rewrite.run(data, whole_last_line ? filled : gate, true, sink);
  if (whole_last_line) out.put("\n");
  return out.flush();
}

}  // namespace engine::code_sessions
