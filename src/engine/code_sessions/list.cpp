// Reading the CLI tool's sessions in one configuration directory: finding, listing and
// summarizing transcripts.
#include "engine/code_sessions/code_sessions.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <span>
#include <system_error>
#include <utility>

#include "engine/code_sessions/text.h"
#include "engine/common/fs.h"
#include "engine/common/parallel.h"
#include "engine/common/text.h"

namespace engine::code_sessions {

namespace stdfs = std::filesystem;

namespace {

size_t find_memmem(std::string_view hay, std::string_view needle, size_t from) {
  const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data())
             : std::string_view::npos;
}

#if defined(__x86_64__)
// Compares the needle's first and last bytes at 32 places at once and checks the rest only where
// both match; a listing searches every byte of the newest transcripts.
__attribute__((target("avx2"))) size_t find_avx2(std::string_view hay, std::string_view needle,
                                                 size_t from) {
  size_t last = needle.size() - 1;
  const __m256i head = _mm256_set1_epi8(needle.front()), tail = _mm256_set1_epi8(needle.back());
  size_t i = from;
  for (; i + last + 32 <= hay.size(); i += 32) {
    __m256i at_head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i));
    __m256i at_tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i + last));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(at_head, head), _mm256_cmpeq_epi8(at_tail, tail))));
    for (; mask != 0; mask &= mask - 1) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(hay.data() + at + 1, needle.data() + 1, last - 1) == 0) return at;
    }
  }
  return find_memmem(hay, needle, i);
}
#endif

}  // namespace

std::string_view find_in(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return {};
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  size_t at =
      avx2 && needle.size() >= 2 ? find_avx2(hay, needle, from) : find_memmem(hay, needle, from);
#else
  size_t at = find_memmem(hay, needle, from);
#endif
  if (at == std::string_view::npos) return {};
  return hay.substr(at, needle.size());
}

namespace {

constexpr size_t k_list_limit = 50;
constexpr size_t k_title_chars = 80;
// Transcripts run to many megabytes; read them in large blocks of whole lines.
constexpr size_t k_read_block = size_t{1} << 20;
// What is read first of a file only the head of which is wanted.
constexpr size_t k_head_block = size_t{64} << 10;

bool contains(std::string_view hay, std::string_view needle) { return find_in(hay, needle).data(); }

// What a prompt may be, trimmed: not empty, and no markup the tool or an IDE put there
// ("<command-name>", "<ide_opened_file>", "<system-reminder>").
std::optional<std::string> as_prompt(std::string_view candidate) {
  std::string_view prompt = text::trim(candidate);
  if (prompt.empty() || prompt.front() == '<') return std::nullopt;
  return std::string(prompt);
}

// The prompt of a "user" line: its text content, or its first text block that is a prompt. An
// IDE puts the file open in it, or the selection, in blocks before the one the user typed. A line
// that carries a tool's result holds no prompt, whatever text comes with it.
std::optional<std::string> prompt_of(const json::SortedJson& line) {
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end()) return std::nullopt;
  if (content->is_string()) return as_prompt(content->get_ref<const std::string&>());
  if (!content->is_array()) return std::nullopt;
  const auto is_tool_result = [](const json::SortedJson& block) {
    return json::string_member(block, "type") == "tool_result";
  };
  if (std::ranges::any_of(*content, is_tool_result)) return std::nullopt;
  for (const auto& block : *content) {
    if (json::string_member(block, "type") != "text") continue;
    if (auto text = json::string_member(block, "text"))
      if (auto prompt = as_prompt(*text)) return prompt;
  }
  return std::nullopt;
}

bool is_true(const json::SortedJson& line, std::string_view key) {
  auto member = line.find(key);
  return member != line.end() && member->is_boolean() && member->get<bool>();
}

// What a scan reads a transcript for.
enum class Reading {
  // What a listing shows of it, and for a file named as a sub-agent's, the session it names.
  Summary,
  // Only the session that its first line naming one names: the file is read no further.
  Owner,
};

// What a transcript says about itself, gathered line by line.
class TranscriptScan {
 public:
  // The session id that the lines carry is looked for only where a file may be a sub-agent's.
  explicit TranscriptScan(std::string_view id, Reading reading = Reading::Summary)
      : m_reading(reading), m_wants_session(reading == Reading::Owner || id.starts_with(k_subagent_prefix)) {}

  // Nothing more that the scan reads for can come.
  bool done() const { return m_reading == Reading::Owner && m_session; }

  // Whole lines, each ending in a line feed except possibly the very last line of the file.
  void lines(std::string_view block) {
    size_t pos = 0;
    while (pos < block.size() && !done()) {
      if (m_reading == Reading::Summary && m_cwd && m_prompt && (!m_wants_session || m_session)) {
        // Only title lines matter now: jump from one "-title\"" to the next instead of
        // walking every line. Both title markers end in it.
        std::string_view hit = find_in(block, "-title\"", pos);
        if (!hit.data()) return;
        size_t at = static_cast<size_t>(hit.data() - block.data());
        size_t start = block.rfind('\n', at);
        start = (start == std::string_view::npos || start < pos) ? pos : start + 1;
        size_t end = block.find('\n', at);
        if (end == std::string_view::npos) end = block.size();
        line(block.substr(start, end - start));
        pos = end + 1;
      } else {
        size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) end = block.size();
        line(block.substr(pos, end - pos));
        pos = end + 1;
      }
    }
  }

  std::optional<std::string> title_source() && {
    if (m_custom) return std::move(m_custom);
    if (m_ai) return std::move(m_ai);
    return std::move(m_prompt);
  }
  std::string cwd() const { return m_cwd.value_or(""); }
  // The "sessionId" of the first line that has one, when it was looked for.
  const std::optional<std::string>& session_id() const { return m_session; }

  // The texts whose presence in a line has it parsed, as things stand.
  struct Markers {
    std::array<std::string_view, 5> texts;
    size_t count = 0;
    std::span<const std::string_view> all() const { return std::span(texts).first(count); }
  };
  Markers markers() const {
    Markers wanted;
    if (m_reading == Reading::Owner) {
      wanted.texts[wanted.count++] = "\"sessionId\"";
      return wanted;
    }
    wanted.texts[wanted.count++] = "\"custom-title\"";
    wanted.texts[wanted.count++] = "\"ai-title\"";
    if (!m_cwd) wanted.texts[wanted.count++] = "\"cwd\"";
    if (!m_prompt) wanted.texts[wanted.count++] = "\"type\":\"user\"";
    if (m_wants_session && !m_session) wanted.texts[wanted.count++] = "\"sessionId\"";
    return wanted;
  }

 private:
  void line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (std::ranges::none_of(markers().all(), [&](std::string_view marker) { return contains(raw, marker); })) return;
    auto parsed = json::parse<json::SortedJson>(raw);
    if (!parsed) return;
    const json::SortedJson& value = *parsed;
    if (m_reading == Reading::Owner) {
      m_session = json::string_member(value, "sessionId");
      return;
    }
    if (auto type = json::string_member(value, "type")) {
      if (*type == "custom-title") {
        if (auto title = json::string_member(value, "customTitle")) m_custom = std::move(title);
      } else if (*type == "ai-title") {
        if (auto title = json::string_member(value, "aiTitle")) m_ai = std::move(title);
      } else if (*type == "user" && !m_prompt) {
        // Neither a line the tool marks as no real prompt, nor one the assistant wrote to a
        // sub-agent, nor the summary that opens a conversation carried on after compaction is
        // what the user asked.
        if (!is_true(value, "isMeta") && !is_true(value, "isSidechain") && !is_true(value, "isCompactSummary"))
          m_prompt = prompt_of(value);
      }
    }
    if (!m_cwd) m_cwd = json::string_member(value, "cwd");
    if (m_wants_session && !m_session) m_session = json::string_member(value, "sessionId");
  }

  Reading m_reading;
  bool m_wants_session;
  std::optional<std::string> m_custom, m_ai, m_prompt, m_cwd, m_session;
};

// A file named as a sub-agent's whose lines name another session is part of that session, not
// one of its own.
bool is_subagent(std::string_view id, const TranscriptScan& scan) {
  return id.starts_with(k_subagent_prefix) && scan.session_id() && *scan.session_id() != id;
}

// Feeds the whole lines of `block` up to the first that is not valid UTF-8; false when it met one.
bool scan_valid_lines(std::string_view block, TranscriptScan& scan) {
  size_t valid = text::valid_utf8_prefix(block);
  if (valid == block.size()) {
    scan.lines(block);
    return true;
  }
  size_t line_start = block.rfind('\n', valid);
  if (line_start != std::string_view::npos) scan.lines(block.substr(0, line_start + 1));
  return false;
}

// Feeds the file to the scan in blocks of whole lines, stopping at the first line that is not
// valid UTF-8, at a read error or once the scan is done.
void scan_file(int fd, TranscriptScan& scan, size_t block) {
  std::string buffer(block, '\0');
  size_t have = 0;
  auto feed = [&](size_t length) { return scan_valid_lines(std::string_view(buffer.data(), length), scan); };
  for (;;) {
    if (have == buffer.size()) buffer.resize(buffer.size() * 2);  // one line longer than a block
    ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      if (have > 0) feed(have);
      return;
    }
    std::string_view fresh(buffer.data() + have, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
    size_t last = fresh.rfind('\n');
    if (last == std::string_view::npos) continue;
    size_t complete = static_cast<size_t>(fresh.data() - buffer.data()) + last + 1;
    if (!feed(complete) || scan.done()) return;
    std::memmove(buffer.data(), buffer.data() + complete, have - complete);
    have -= complete;
  }
}

std::vector<std::string> path_parts(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || (name == "." && !parts.empty())) continue;
    parts.push_back(name);
  }
  return parts;
}

std::optional<SessionSummary> summary_of(std::string id, TranscriptScan scan,
                                         std::optional<uint64_t> last_activity_at) {
  std::string cwd = scan.cwd();
  auto source = std::move(scan).title_source();
  if (!source) return std::nullopt;
  std::string title = text::collapse_space(*source);
  std::string_view head = text::take_chars(title, k_title_chars);
  if (head.size() < title.size()) title = std::string(head) + "…";
  return SessionSummary{.id = std::move(id),
                        .title = std::move(title),
                        .cwd = std::move(cwd),
                        .last_activity_at = last_activity_at};
}

// Nothing when the file cannot be opened.
std::optional<TranscriptScan> scan_transcript(const stdfs::path& transcript, std::string_view id,
                                              Reading reading = Reading::Summary) {
  auto opened = fs::open_regular(transcript);
  if (!opened) return std::nullopt;
  const int fd = opened->get();
  // The session a sub-agent's file names stands on its first line, which is seldom long.
  const bool whole = reading == Reading::Summary;
  if (whole) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  TranscriptScan scan(id, reading);
  scan_file(fd, scan, whole ? k_read_block : k_head_block);
  return scan;
}

// The transcript holds a session of its own: not one that only a sub-agent's name and lines
// tie to another session. Only the head of a file named as a sub-agent's is read.
bool is_own_session(const stdfs::path& transcript, std::string_view id) {
  if (!id.starts_with(k_subagent_prefix)) return true;
  auto scan = scan_transcript(transcript, id, Reading::Owner);
  return !scan || !is_subagent(id, *scan);
}

// The newest transcripts run to many megabytes each, and reading one is mostly the kernel's copy
// and the UTF-8 check, which a few threads share out; the summaries keep the files' order.
std::vector<std::optional<SessionSummary>> summarize_all(
    const std::vector<std::pair<stdfs::path, stdfs::file_time_type>>& files) {
  std::vector<std::optional<SessionSummary>> summaries(files.size());
  parallel::for_each_index(files.size(), parallel::k_listing_threads,
                           [&](size_t i, unsigned) { summaries[i] = summarize_transcript(files[i].first, files[i].second); });
  return summaries;
}

}  // namespace

std::optional<uint64_t> epoch_ms(stdfs::file_time_type time) {
  auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
  if (since < decltype(since)::zero()) return std::nullopt;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::optional<std::string> subagent_parent(const stdfs::path& transcript) {
  std::string id = transcript.stem().native();
  if (transcript.extension() != ".jsonl" || !id.starts_with(k_subagent_prefix)) return std::nullopt;
  auto scan = scan_transcript(transcript, id, Reading::Owner);
  if (!scan || !is_subagent(id, *scan)) return std::nullopt;
  return scan->session_id();
}

struct SummaryReader::State {
  State(std::string session, size_t longest) : id(std::move(session)), scan(id), longest(longest) {}

  // Appends to the line that has not ended; past the longest it is passed over from its start.
  void hold(std::string_view part) {
    if (passing) return pass_over(part);
    const size_t room = longest + 1 - pending.size();
    pending.append(part.substr(0, room));
    if (pending.size() <= longest) return;
    passing = true;
    valid = true;
    marked = false;
    unfinished_char.clear();
    last_bytes.clear();
    wanted = scan.markers();
    pass_over(pending);
    pending.clear();
    pass_over(part.substr(std::min(room, part.size())));
  }

  // Follows a line too long to hold: whether it is valid UTF-8 throughout, as a listing needs it to
  // be to read on, and whether it holds any text that would have a listing parse it.
  void pass_over(std::string_view part) {
    if (!marked) {
      std::string seam = last_bytes;
      seam.append(part.substr(0, k_marker_reach));
      auto in = [&](std::string_view text) {
        return std::ranges::any_of(wanted.all(), [&](std::string_view marker) { return contains(text, marker); });
      };
      marked = in(seam) || in(part);
      last_bytes.append(part.substr(part.size() - std::min(part.size(), k_marker_reach)));
      last_bytes.erase(0, last_bytes.size() - std::min(last_bytes.size(), k_marker_reach));
    }
    if (valid) check_utf8(part);
  }

  // A character cut by the end of a piece is finished with the first bytes of the next.
  void check_utf8(std::string_view part) {
    if (!unfinished_char.empty()) {
      const size_t had = unfinished_char.size();
      std::string joined = unfinished_char;
      joined.append(part.substr(0, 4 - had));
      const size_t whole = text::valid_utf8_prefix(joined);
      if (whole == 0) {
        if (joined.size() == 4) valid = false;
        else unfinished_char = std::move(joined);
        return;
      }
      unfinished_char.clear();
      part.remove_prefix(whole - had);
    }
    const size_t whole = text::valid_utf8_prefix(part);
    if (part.size() - whole >= 4) valid = false;
    else unfinished_char = part.substr(whole);
  }

  void end_line() {
    if (passing) {
      passing = false;
      if (!valid || !unfinished_char.empty()) stopped = true;
      else if (marked) unsure = true;
    } else if (!pending.empty()) {
      if (!scan_valid_lines(pending, scan)) stopped = true;
      pending.clear();
    }
  }

  // Longer than any of the markers.
  static constexpr size_t k_marker_reach = 16;

  std::string id;
  TranscriptScan scan;
  size_t longest;
  std::string pending;      // the start of a line that has not ended, while it can be held
  bool passing = false;     // that line is too long to hold
  bool stopped = false;     // a line that is not valid UTF-8 ended the reading, as it ends a listing's
  bool unsure = false;
  // Of the line passed over: what would have it parsed, whether it held that, whether it is valid
  // so far, the bytes of a character not finished yet, and its last bytes, where a marker may begin.
  TranscriptScan::Markers wanted;
  bool marked = false, valid = true;
  std::string unfinished_char, last_bytes;
};

SummaryReader::SummaryReader(std::string id, size_t longest_line)
    : m_state(std::make_unique<State>(std::move(id), longest_line)) {}

SummaryReader::~SummaryReader() = default;

void SummaryReader::feed(std::string_view bytes) {
  State& s = *m_state;
  while (!bytes.empty() && !s.stopped && !s.unsure) {
    if (!s.passing && s.pending.empty()) {
      // Whole lines are read where they lie.
      size_t last = bytes.rfind('\n');
      if (last != std::string_view::npos) {
        if (!scan_valid_lines(bytes.substr(0, last + 1), s.scan)) {
          s.stopped = true;
          return;
        }
        bytes.remove_prefix(last + 1);
      }
      s.hold(bytes);
      return;
    }
    const size_t line_feed = bytes.find('\n');
    s.hold(bytes.substr(0, line_feed));
    if (line_feed == std::string_view::npos) return;
    s.end_line();
    bytes.remove_prefix(line_feed + 1);
  }
}

void SummaryReader::drop_unfinished() {
  m_state->pending.clear();
  m_state->passing = false;
}

bool SummaryReader::unsure() const {
  const State& s = *m_state;
  return s.unsure || (s.passing && !s.stopped && s.valid && s.unfinished_char.empty() && s.marked);
}

std::optional<SessionSummary> SummaryReader::summary() && {
  State& s = *m_state;
  if (!s.stopped && !s.unsure) s.end_line();
  if (is_subagent(s.id, s.scan)) return std::nullopt;
  return summary_of(std::move(s.id), std::move(s.scan), std::nullopt);
}

std::optional<SessionSummary> summarize_file(const stdfs::path& file, std::string_view id) {
  auto scan = scan_transcript(file, id);
  if (!scan || is_subagent(id, *scan)) return std::nullopt;
  return summary_of(std::string(id), std::move(*scan), std::nullopt);
}

json::Json to_json(const SessionSummary& summary) {
  return json::Json{{"id", summary.id},
                    {"title", summary.title},
                    {"cwd", summary.cwd},
                    {"last_activity_at", json::nullable(summary.last_activity_at)}};
}

bool is_plain_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return path_parts(a) == path_parts(b);
}

namespace {

constexpr char k_hex_digits[] = "0123456789abcdef";

void fill_random(unsigned char* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < size) {
    std::random_device device;
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(device());
  }
}

}  // namespace

std::string random_hex(size_t length) {
  std::string bytes(length, '\0');
  fill_random(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  for (char& c : bytes) c = k_hex_digits[static_cast<unsigned char>(c) & 0x0F];
  return bytes;
}

std::string new_uuid() {
  unsigned char bytes[16];
  fill_random(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(k_hex_digits[bytes[i] >> 4]);
    out.push_back(k_hex_digits[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<stdfs::path> find_transcript(const stdfs::path& config_dir, std::string_view id) {
  // The id becomes a path component: anything else could name the account folder itself.
  if (!is_plain_name(id)) return std::nullopt;
  std::string name = std::string(id) + ".jsonl";
  LinkBounds account(config_dir);
  std::error_code ec;
  stdfs::directory_iterator it(config_dir / "projects", ec);
  if (ec) return std::nullopt;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    stdfs::path candidate = it->path() / name;
    if (!account.allows(it->path()) || !account.allows(candidate)) continue;
    if (fs::is_regular_file(candidate) && is_own_session(candidate, id)) return candidate;
  }
  return std::nullopt;
}

std::optional<SessionSummary> summarize_transcript(const stdfs::path& transcript,
                                                   stdfs::file_time_type modified) {
  if (!transcript.has_extension()) return std::nullopt;
  std::string id = transcript.stem().native();
  if (!text::is_valid_utf8(id) || !is_plain_name(id)) return std::nullopt;
  auto scan = scan_transcript(transcript, id);
  if (!scan || is_subagent(id, *scan)) return std::nullopt;
  return summary_of(std::move(id), std::move(*scan), epoch_ms(modified));
}

std::vector<SessionSummary> list(const stdfs::path& config_dir) {
  std::vector<std::pair<stdfs::path, stdfs::file_time_type>> found;
  LinkBounds account(config_dir);
  // Read from the listing's entries, so that only links cost a look of their own.
  auto allowed = [&](const stdfs::directory_entry& entry) {
    std::error_code ec;
    return !entry.is_symlink(ec) || account.allows(entry.path());
  };
  std::error_code ec;
  stdfs::directory_iterator projects(config_dir / "projects", ec);
  if (ec) return {};
  for (; projects != stdfs::directory_iterator(); projects.increment(ec)) {
    if (!allowed(*projects)) continue;
    std::error_code inner_ec;
    stdfs::directory_iterator files(projects->path(), inner_ec);
    if (inner_ec) continue;
    for (; files != stdfs::directory_iterator(); files.increment(inner_ec)) {
      const stdfs::path& path = files->path();
      if (path.extension() != ".jsonl" || !allowed(*files)) continue;
      std::error_code time_ec;
      auto modified = stdfs::last_write_time(path, time_ec);
      if (!time_ec) found.emplace_back(path, modified);
    }
  }
  std::ranges::stable_sort(found, std::ranges::greater{}, &decltype(found)::value_type::second);
  // Sub-agents' transcripts are left out before the newest are taken: the tool's older layout
  // writes several beside every session, which would push the sessions themselves past the cut.
  // Those without a title source are left out after it.
  size_t kept = 0;
  for (size_t i = 0; i < found.size() && kept < k_list_limit; ++i) {
    if (!is_own_session(found[i].first, found[i].first.stem().native())) continue;
    if (kept != i) found[kept] = std::move(found[i]);
    ++kept;
  }
  found.resize(kept);
  std::vector<SessionSummary> out;
  for (auto& summary : summarize_all(found)) {
    if (summary) out.push_back(std::move(*summary));
  }
  return out;
}

}  // namespace engine::code_sessions
