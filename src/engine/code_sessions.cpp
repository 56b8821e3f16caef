#include "engine/code_sessions.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <system_error>
#include <utility>

#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/parallel.h"
#include "engine/common/text.h"

namespace engine::code_sessions {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t k_list_limit = 50;
constexpr size_t k_title_chars = 80;
// Transcripts run to many megabytes; read them in large blocks of whole lines.
constexpr size_t k_read_block = size_t{1} << 20;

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

// The first occurrence at or after `from`, as a view into `hay`.
std::string_view find_in(std::string_view hay, std::string_view needle, size_t from = 0) {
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

bool contains(std::string_view hay, std::string_view needle) { return find_in(hay, needle).data(); }

// The prompt of a "user" line: its text content, or the text of its first text block.
std::optional<std::string> prompt_of(const json::SortedJson& line) {
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  for (const auto& block : *content) {
    if (json::string_member(block, "type") != "text") continue;
    return json::string_member(block, "text");
  }
  return std::nullopt;
}

// Sub-agents of the CLI tool's older layout keep their transcripts beside the parent's as
// "agent-<id>.jsonl", every line naming the parent's session.
constexpr std::string_view k_subagent_prefix = "agent-";

// What a transcript says about itself, gathered line by line.
class TranscriptScan {
 public:
  // The session id that the lines carry is looked for only where a file may be a sub-agent's.
  explicit TranscriptScan(std::string_view id) : m_wants_session(id.starts_with(k_subagent_prefix)) {}

  // Whole lines, each ending in a line feed except possibly the very last line of the file.
  void lines(std::string_view block) {
    size_t pos = 0;
    while (pos < block.size()) {
      if (m_cwd && m_prompt && (!m_wants_session || m_session)) {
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

  bool has_title_source() const { return m_custom || m_ai || m_prompt; }
  std::optional<std::string> title_source() && {
    if (m_custom) return std::move(m_custom);
    if (m_ai) return std::move(m_ai);
    return std::move(m_prompt);
  }
  std::string cwd() const { return m_cwd.value_or(""); }
  // The "sessionId" of the first line that has one, when it was looked for.
  const std::optional<std::string>& session_id() const { return m_session; }

 private:
  void line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    bool selected = contains(raw, "\"custom-title\"") || contains(raw, "\"ai-title\"") ||
                    (!m_cwd && contains(raw, "\"cwd\"")) ||
                    (!m_prompt && contains(raw, "\"type\":\"user\"")) ||
                    (m_wants_session && !m_session && contains(raw, "\"sessionId\""));
    if (!selected) return;
    auto parsed = json::parse_sorted(raw);
    if (!parsed) return;
    const json::SortedJson& value = *parsed;
    if (auto type = json::string_member(value, "type")) {
      if (*type == "custom-title") {
        if (auto title = json::string_member(value, "customTitle")) m_custom = std::move(title);
      } else if (*type == "ai-title") {
        if (auto title = json::string_member(value, "aiTitle")) m_ai = std::move(title);
      } else if (*type == "user" && !m_prompt) {
        auto meta = value.find("isMeta");
        bool is_meta = meta != value.end() && meta->is_boolean() && meta->get<bool>();
        if (!is_meta) {
          if (auto candidate = prompt_of(value)) {
            std::string_view prompt = text::trim(*candidate);
            if (!prompt.empty() && prompt.front() != '<') m_prompt = std::string(prompt);
          }
        }
      }
    }
    if (!m_cwd) m_cwd = json::string_member(value, "cwd");
    if (m_wants_session && !m_session) m_session = json::string_member(value, "sessionId");
  }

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
// valid UTF-8 or at a read error.
void scan_file(int fd, TranscriptScan& scan) {
  std::string buffer(k_read_block, '\0');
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
    if (!feed(complete)) return;
    std::memmove(buffer.data(), buffer.data() + complete, have - complete);
    have -= complete;
  }
}

std::optional<uint64_t> epoch_ms(stdfs::file_time_type time) {
  auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
  if (since < decltype(since)::zero()) return std::nullopt;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Status copy_file_contents(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return fail(fs::os_error(errno));
    break;
  }
  std::string buffer(size_t{1} << 20, '\0');
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::os_error(errno));
    }
    if (n == 0) return {};
    TRY(fs::write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
}

// Contents and permission bits, replacing a file of that name.
Status copy_file(const stdfs::path& from, const stdfs::path& to, const struct stat& info) {
  int in = TRY(fs::open_regular(from));
  unsigned mode = info.st_mode & 0777;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fs::os_error(err));
  }
  Status copied =
      ::fchmod(out, mode) == 0 ? copy_file_contents(in, out) : fail(fs::os_error(errno));
  ::close(in);
  if (::close(out) != 0 && copied) return fail(fs::os_error(errno));
  return copied;
}

bool is_within(const stdfs::path& path, const stdfs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

struct TreeCopy {
  LinkBounds bounds;
  std::set<std::pair<dev_t, ino_t>> visited;

  Status copy_dir(const stdfs::path& from, const stdfs::path& to, const struct stat& info) {
    // A folder met again through a link is left out, so a loop ends.
    if (!visited.insert({info.st_dev, info.st_ino}).second) return {};
    TRY(fs::private_dir(to));
    // Nor is the copy itself entered, which a link can reach when both sides share an account.
    struct stat made;
    if (::stat(to.c_str(), &made) == 0) visited.insert({made.st_dev, made.st_ino});
    std::error_code ec;
    stdfs::directory_iterator it(from, ec);
    if (ec) return fail(fs::os_error(ec));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      const stdfs::path& path = it->path();
      struct stat link_info;
      if (::lstat(path.c_str(), &link_info) != 0) continue;
      if (S_ISLNK(link_info.st_mode) && !bounds.allows(path)) continue;
      struct stat entry;
      if (::stat(path.c_str(), &entry) != 0) {
        // Fails the same way copying the file would.
        return fail(fs::os_error(errno));
      }
      stdfs::path dest = to / path.filename();
      if (S_ISDIR(entry.st_mode)) {
        TRY(copy_dir(path, dest, entry));
      } else if (S_ISREG(entry.st_mode)) {
        TRY(copy_file(path, dest, entry));
      }
      // Pipes, sockets and devices carry no session data; opening a pipe would wait forever.
    }
    if (ec) return fail(fs::os_error(ec));
    return {};
  }
};

// The copy of `source` when it is a folder to copy: one, and not a link out of `account_dir`.
std::optional<TreeCopy> tree_for(const stdfs::path& source, const stdfs::path& account_dir, struct stat& info) {
  if (::stat(source.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  TreeCopy tree{.bounds = LinkBounds(account_dir)};
  if (!tree.bounds.allows(source)) return std::nullopt;
  // Links inside the folder may lead anywhere in it, wherever the folder itself lies.
  std::error_code ec;
  stdfs::path resolved = stdfs::canonical(source, ec);
  if (!ec) tree.bounds.also(resolved);
  return tree;
}

// A side folder of a copy, copied under a temporary name beside the place it belongs, so that a
// copy cut short shows no partial folder under the session's name; a later write into that
// folder sweeps it away. A copy that fails removes it, also once it stands in its place.
class StagedFolder {
 public:
  // Copies `source` when it is a folder to copy; holds nothing otherwise.
  static Result<StagedFolder> copy(const stdfs::path& source, const stdfs::path& final_path,
                                   const stdfs::path& account_dir) {
    StagedFolder staged;
    struct stat info;
    auto tree = tree_for(source, account_dir, info);
    if (!tree) return staged;
    TRY(fs::private_dir(final_path.parent_path()));
    staged.m_at = TRY(fs::make_temp_dir(final_path));
    staged.m_final = final_path;
    TRY(tree->copy_dir(source, staged.m_at, info));
    return staged;
  }

  StagedFolder() = default;
  StagedFolder(StagedFolder&& other) noexcept
      : m_at(std::exchange(other.m_at, {})), m_final(std::move(other.m_final)), m_kept(other.m_kept) {}
  StagedFolder& operator=(StagedFolder&&) = delete;
  ~StagedFolder() {
    if (!m_kept && !m_at.empty()) (void)fs::remove_tree(m_at);
  }

  Status place() {
    if (m_at.empty()) return {};
    if (::rename(m_at.c_str(), m_final.c_str()) != 0) return fail(fs::os_error(errno));
    m_at = m_final;
    return {};
  }
  // The copy is whole: the folder stays.
  void keep() { m_kept = true; }

 private:
  stdfs::path m_at;  // where the folder stands now; empty when there is none
  stdfs::path m_final;
  bool m_kept = false;
};

std::vector<std::string> path_parts(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || (name == "." && !parts.empty())) continue;
    parts.push_back(name);
  }
  return parts;
}

// A transcript rewritten under a new id in memory, as a fork writes it.
struct Rewritten {
  fs::FileBytes bytes;  // the source's bytes, rewritten in place when the ids' lengths agree
  std::string rebuilt;  // the rewritten text otherwise
  bool in_place = false;
  bool adds_line_feed = false;  // the last line is whole but was written without its line feed

  std::string_view text() const { return in_place ? bytes.view() : std::string_view(rebuilt); }
};

// Every non-overlapping occurrence, left to right, in one pass, as bytes: a transcript torn
// inside a character by a crash is still copied. In place when the lengths agree, as they do for
// the ids this system makes.
void replace_all(Rewritten& text, std::string_view from, std::string_view to) {
  std::string_view view = text.bytes.view();
  if (from.size() == to.size()) {
    text.in_place = true;
    for (size_t pos = 0;;) {
      std::string_view hit = find_in(view, from, pos);
      if (!hit.data()) return;
      size_t at = static_cast<size_t>(hit.data() - view.data());
      std::memcpy(text.bytes.data() + at, to.data(), to.size());
      pos = at + from.size();
    }
  }
  std::string& out = text.rebuilt;
  out.reserve(view.size() + view.size() / 8);
  size_t pos = 0;
  for (;;) {
    std::string_view hit = find_in(view, from, pos);
    if (!hit.data()) break;
    size_t at = static_cast<size_t>(hit.data() - view.data());
    out.append(view, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(view, pos);
}

// Keeps whole lines only. What follows the last line feed is a line the CLI tool may still be
// appending, unless it is already a whole JSON object, as in a file written without a final line
// feed; such a line is kept, and the copy ends it.
void keep_whole_lines(Rewritten& text) {
  std::string_view view = text.bytes.view();
  size_t last_line_feed = view.rfind('\n');
  size_t lines_end = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
  std::string_view tail = view.substr(lines_end);
  if (!tail.empty()) {
    auto line = json::parse_sorted(tail);
    if (line && line->is_object()) {
      text.adds_line_feed = true;
      return;
    }
  }
  text.bytes.truncate(lines_end);
}

std::optional<SessionSummary> summary_of(std::string id, TranscriptScan scan,
                                         stdfs::file_time_type modified) {
  std::string cwd = scan.cwd();
  auto source = std::move(scan).title_source();
  if (!source) return std::nullopt;
  std::string title = text::collapse_space(*source);
  std::string_view head = text::take_chars(title, k_title_chars);
  if (head.size() < title.size()) title = std::string(head) + "…";
  return SessionSummary{.id = std::move(id),
                        .title = std::move(title),
                        .cwd = std::move(cwd),
                        .last_activity_at = epoch_ms(modified)};
}

// Nothing when the file cannot be opened.
std::optional<TranscriptScan> scan_transcript(const stdfs::path& transcript, std::string_view id) {
  auto opened = fs::open_regular(transcript);
  if (!opened) return std::nullopt;
  int fd = *opened;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  TranscriptScan scan(id);
  scan_file(fd, scan);
  ::close(fd);
  return scan;
}

// The transcript holds a session of its own: not one that only a sub-agent's name and lines
// tie to another session.
bool is_own_session(const stdfs::path& transcript, std::string_view id) {
  if (!id.starts_with(k_subagent_prefix)) return true;
  auto scan = scan_transcript(transcript, id);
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

// A fork worked out before anything is written: the source found and read, the target checked,
// the new transcript rewritten in memory.
struct ForkPlan {
  stdfs::path source_folder;  // the source transcript's project folder
  stdfs::path target_project;
  std::string id, new_id;
  Rewritten transcript;

  stdfs::path target_transcript() const { return target_project / (new_id + ".jsonl"); }
};

Result<ForkPlan> plan_fork(const stdfs::path& source_dir, const stdfs::path& target_dir,
                           std::string_view id) {
  auto transcript = find_transcript(source_dir, id);
  if (!transcript) return fail("That session's transcript is gone from the source.");
  ForkPlan plan{.source_folder = transcript->parent_path(), .id = std::string(id), .new_id = new_uuid()};
  stdfs::path project = plan.source_folder.filename();
  if (plan.source_folder.empty() || project.empty()) return fail("Unexpected transcript location.");
  plan.target_project = target_dir / "projects" / project;
  LinkBounds target(target_dir);
  for (const stdfs::path& folder : {target_dir / "projects", plan.target_project, target_dir / "file-history"}) {
    if (!target.allows(folder))
      return fail(fmt("Nothing was copied: {} leads out of the target account.", folder.string()));
  }

  auto bytes = fs::FileBytes::read(*transcript);
  if (!bytes) return fail(fmt("Reading the transcript failed: {}", bytes.error()));
  plan.transcript.bytes = std::move(*bytes);
  keep_whole_lines(plan.transcript);
  replace_all(plan.transcript, id, plan.new_id);
  return plan;
}

// Writes what the plan worked out into the target so that it appears whole or not at all: the side
// folders under temporary names first, then the transcript, whose rename is the moment the
// session appears. A copy killed on the way leaves only temporaries, which the next write into
// their folder removes.
Status carry_out(const ForkPlan& plan, const stdfs::path& source_dir, const stdfs::path& target_dir) {
  TRY(fs::private_dir(plan.target_project));
  fs::sweep_ended_temps(target_dir / "file-history");
  StagedFolder side = TRY(StagedFolder::copy(plan.source_folder / plan.id, plan.target_project / plan.new_id, source_dir));
  StagedFolder history = TRY(StagedFolder::copy(source_dir / "file-history" / plan.id,
                                                target_dir / "file-history" / plan.new_id, source_dir));
  // Conversations are private to the user.
  fs::AtomicFile transcript = TRY(fs::AtomicFile::create(plan.target_transcript(), {.mode = 0600}));
  TRY(transcript.write(plan.transcript.text()));
  if (plan.transcript.adds_line_feed) TRY(transcript.write("\n"));
  TRY(side.place());
  TRY(history.place());
  TRY(transcript.commit());
  side.keep();
  history.keep();
  return {};
}

}  // namespace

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

bool LinkBounds::allows(const stdfs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
  std::error_code ec;
  stdfs::path target = stdfs::canonical(path, ec);
  if (ec) return true;  // a dangling link fails later as a missing file does
  if (!m_account.empty()) {
    // Resolved only once a link is met, which is rare; an account that does not exist yet holds
    // nothing a link could lead into.
    stdfs::path account = stdfs::weakly_canonical(m_account, ec);
    if (!ec) m_roots.push_back(std::move(account));
    m_account.clear();
  }
  return std::ranges::any_of(m_roots, [&](const stdfs::path& root) { return is_within(target, root); });
}

std::string new_uuid() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char k_hex_digits[] = "0123456789abcdef";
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
  return summary_of(std::move(id), std::move(*scan), modified);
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
  if (found.size() > k_list_limit) found.resize(k_list_limit);
  std::vector<SessionSummary> out;
  for (auto& summary : summarize_all(found)) {
    if (summary) out.push_back(std::move(*summary));
  }
  return out;
}

Status copy_dir_if_present(const stdfs::path& source, const stdfs::path& target,
                           const stdfs::path& account_dir) {
  struct stat info;
  auto tree = tree_for(source, account_dir, info);
  return tree ? tree->copy_dir(source, target, info) : Status{};
}

Result<std::string> fork(const stdfs::path& source_dir, const stdfs::path& target_dir,
                         std::string_view id) {
  ForkPlan plan = TRY(plan_fork(source_dir, target_dir, id));
  TRY(carry_out(plan, source_dir, target_dir));
  return std::move(plan.new_id);
}

Result<SessionSummary> copy(const stdfs::path& source_dir, const stdfs::path& target_dir,
                            std::string_view id) {
  if (same_path(source_dir, target_dir))
    return fail("Pick a different account to copy the session to.");
  ForkPlan plan = TRY(plan_fork(source_dir, target_dir, id));
  // The copy is read as a listing will read it before anything is written, so a copy that would
  // not show as a session leaves nothing behind.
  TranscriptScan scan(plan.new_id);
  scan_valid_lines(plan.transcript.text(), scan);
  if (!scan.has_title_source()) return fail("That session has no prompt or title yet, so it was not copied.");
  TRY(carry_out(plan, source_dir, target_dir));
  std::error_code ec;
  auto modified = stdfs::last_write_time(plan.target_transcript(), ec);
  if (ec) return fail(fs::os_error(ec));
  return *summary_of(std::move(plan.new_id), std::move(scan), modified);
}

Status discard(const stdfs::path& config_dir, std::string_view id) {
  auto transcript = find_transcript(config_dir, id);
  if (!transcript) return {};
  if (::unlink(transcript->c_str()) != 0 && errno != ENOENT) return fail(fs::os_error(errno));
  TRY(fs::remove_tree(transcript->parent_path() / std::string(id)));
  return fs::remove_tree(config_dir / "file-history" / std::string(id));
}

}  // namespace engine::code_sessions
