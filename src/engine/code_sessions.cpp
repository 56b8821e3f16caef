/*
 * Lists the session transcripts of an account folder with a short summary of each, and copies a
 * session into another account under a new id. list gathers the .jsonl files below projects, keeps
 * the newest and has several threads run summarize_transcript, which streams each file through a
 * TranscriptScan. copy calls fork and then summarises the file that fork wrote. fork finds the
 * transcript by id, swaps the id throughout its text, writes the result and then copies the
 * folders that belong to the session, following links only to permitted places.
 */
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
#include "engine/platform.h"

namespace engine::code_sessions {

namespace stdfs = std::filesystem;

namespace {

// Applied before the files are read, so a file that yields no summary still takes a place and a
// listing may come out shorter.
constexpr size_t k_list_limit = 50;
// The ellipsis of a shortened title comes on top of this count.
constexpr size_t k_title_chars = 80;
// Transcripts run to many megabytes; read them in large blocks of whole lines.
constexpr size_t k_read_block = size_t{1} << 20;

// `from` must not exceed hay.size(), or the remaining length wraps around; find_in checks this
// first.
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
  // The needle needs at least two bytes, as last - 1 in the comparison below would wrap for a
  // single one.
  size_t last = needle.size() - 1;
  const __m256i head = _mm256_set1_epi8(needle.front()), tail = _mm256_set1_epi8(needle.back());
  size_t i = from;
  // The second load ends at i + last + 32, which must stay inside the hay. With 100 bytes and a
  // 7-byte needle, last is 6: blocks start at 0 and 32, but one at 64 would need 102 bytes.
  for (; i + last + 32 <= hay.size(); i += 32) {
    __m256i at_head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i));
    __m256i at_tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i + last));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(at_head, head), _mm256_cmpeq_epi8(at_tail, tail))));
    // Each set bit is a possible start. The lowest is tried first, so the leftmost match is
    // returned, and mask & (mask - 1) clears it: binary 1010 becomes 1000.
    for (; mask != 0; mask &= mask - 1) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(hay.data() + at + 1, needle.data() + 1, last - 1) == 0) return at;
    }
  }
  // Fewer than 32 possible starts are left, none of them before i, so the plain search finishes
  // the job.
  return find_memmem(hay, needle, i);
}
#endif

// The first occurrence at or after `from`, as a view into `hay`.
std::string_view find_in(std::string_view hay, std::string_view needle, size_t from = 0) {
  // A miss is a view whose data pointer is null, and callers test that pointer, not the length.
  if (from > hay.size()) return {};
#if defined(__x86_64__)
  // The processor is asked once, on the first call. The initialisation of a local static is
  // thread-safe, which matters because the listing threads can get here together.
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
    // Blocks of other types ahead of the first text block are passed over. The search ends at that
    // text block even if it has no usable text.
    if (json::string_member(block, "type") != "text") continue;
    return json::string_member(block, "text");
  }
  return std::nullopt;
}

// What a transcript says about itself, gathered line by line.
class TranscriptScan {
 public:
  // Whole lines, each ending in a line feed except possibly the very last line of the file.
  void lines(std::string_view block) {
    size_t pos = 0;
    while (pos < block.size()) {
      if (m_cwd && m_prompt) {
        // Only title lines matter now: jump from one "-title\"" to the next instead of
        // walking every line. Both title markers end in it.
        std::string_view hit = find_in(block, "-title\"", pos);
        if (!hit.data()) return;
        size_t at = static_cast<size_t>(hit.data() - block.data());
        size_t start = block.rfind('\n', at);
        // When the nearest line feed lies before pos, the hit is on the line that starts at pos.
        // With pos 40 and a hit at 70, a line feed at 39 gives start 40, and one at 55 gives 56.
        start = (start == std::string_view::npos || start < pos) ? pos : start + 1;
        size_t end = block.find('\n', at);
        if (end == std::string_view::npos) end = block.size();
        line(block.substr(start, end - start));
        pos = end + 1;
      } else {
        size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) end = block.size();
        line(block.substr(pos, end - pos));
        // After a last line without a line feed this is one past the block's size, which ends the
        // loop.
        pos = end + 1;
      }
    }
  }

  // A custom title beats an AI title, which beats the first prompt. It can be called only on an
  // rvalue because it moves the chosen string out of the scan.
  std::optional<std::string> title_source() && {
    if (m_custom) return std::move(m_custom);
    if (m_ai) return std::move(m_ai);
    return std::move(m_prompt);
  }
  std::string cwd() const { return m_cwd.value_or(""); }

 private:
  void line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A text search decides whether the line is worth parsing, as parsing every line would be
    // slow. The parsed members decide afterwards, so a marker that merely occurs in a message
    // costs one needless parse and no wrong title.
    bool selected = contains(raw, "\"custom-title\"") || contains(raw, "\"ai-title\"") ||
                    (!m_cwd && contains(raw, "\"cwd\"")) ||
                    (!m_prompt && contains(raw, "\"type\":\"user\""));
    if (!selected) return;
    auto parsed = json::parse_sorted(raw);
    if (!parsed) return;
    const json::SortedJson& value = *parsed;
    if (auto type = json::string_member(value, "type")) {
      if (*type == "custom-title") {
        // Later titles overwrite earlier ones, so the last in the file wins, whereas the prompt
        // and the cwd keep the first value found. A line without the member leaves the earlier
        // title in place.
        if (auto title = json::string_member(value, "customTitle")) m_custom = std::move(title);
      } else if (*type == "ai-title") {
        if (auto title = json::string_member(value, "aiTitle")) m_ai = std::move(title);
      } else if (*type == "user" && !m_prompt) {
        auto meta = value.find("isMeta");
        bool is_meta = meta != value.end() && meta->is_boolean() && meta->get<bool>();
        if (!is_meta) {
          if (auto candidate = prompt_of(value)) {
            std::string_view prompt = text::trim(*candidate);
            // A prompt that is blank or begins with '<' is not kept, so m_prompt stays unset and a
            // later user line can supply it.
            if (!prompt.empty() && prompt.front() != '<') m_prompt = std::string(prompt);
          }
        }
      }
    }
    // Any selected line may supply the cwd, whatever its type, even a user line whose prompt was
    // turned down.
    if (!m_cwd) m_cwd = json::string_member(value, "cwd");
  }

  std::optional<std::string> m_custom, m_ai, m_prompt, m_cwd;
};

// Feeds the file to the scan in blocks of whole lines, stopping at the first line that is not
// valid UTF-8 or at a read error.
void scan_file(int fd, TranscriptScan& scan) {
  // The first `have` bytes are input not yet fed, and they start at the beginning of a line. Each
  // read appends to them, the complete lines are fed, and the rest moves to the front.
  std::string buffer(k_read_block, '\0');
  size_t have = 0;
  auto feed = [&](size_t length) {
    std::string_view block(buffer.data(), length);
    size_t valid = text::valid_utf8_prefix(block);
    if (valid == length) {
      scan.lines(block);
      return true;
    }
    // Keeps the lines before the one with the first bad byte. For "{a}\n{b", a bad byte and "}\n",
    // valid is 6 and the line feed is at 3, so 4 bytes are fed.
    size_t line_start = block.rfind('\n', valid);
    if (line_start != std::string_view::npos) scan.lines(block.substr(0, line_start + 1));
    return false;
  };
  for (;;) {
    if (have == buffer.size()) buffer.resize(buffer.size() * 2);  // one line longer than a block
    ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      // What is left at the end of the file is a last line without a line feed, which still
      // counts.
      if (have > 0) feed(have);
      return;
    }
    std::string_view fresh(buffer.data() + have, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
    // Only the new bytes are searched, since those held over contain no line feed. With 100 bytes
    // held and the last line feed at index 20 of the new ones, complete is 121.
    size_t last = fresh.rfind('\n');
    if (last == std::string_view::npos) continue;
    size_t complete = static_cast<size_t>(fresh.data() - buffer.data()) + last + 1;
    if (!feed(complete)) return;
    // The two ranges can overlap, which memcpy does not allow.
    std::memmove(buffer.data(), buffer.data() + complete, have - complete);
    have -= complete;
  }
}

std::optional<uint64_t> epoch_ms(stdfs::file_time_type time) {
  auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
  // A time before 1970 is negative and would turn into a huge number in the unsigned result.
  if (since < decltype(since)::zero()) return std::nullopt;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Creates the folder and its missing parents, private to the user: they hold conversations.
Status create_private_dirs(const stdfs::path& dir) {
  auto exists_as_dir = [&] {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  // An existing folder is accepted with the permissions it has; only folders made here get 0700.
  // stat follows links, so a link to a folder is accepted too.
  if (err == EEXIST) return exists_as_dir() ? Status{} : fail(fs::os_error(EEXIST));
  stdfs::path parent = dir.parent_path();
  // Only a missing parent is worth a second try. The test for parent == dir ends the recursion at
  // the root, which is its own parent.
  if (err != ENOENT || parent.empty() || parent == dir) return fail(fs::os_error(err));
  TRY(create_private_dirs(parent));
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  err = errno;
  // Another process may have made the folder since the first try, which serves just as well.
  if (err == EEXIST && exists_as_dir()) return {};
  return fail(fs::os_error(err));
}

Status copy_file_contents(int from, int to) {
  for (;;) {
    // The null offsets make the kernel use and advance the positions of the descriptors
    // themselves, so the read loop below carries on exactly where this one stops.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors say that this way of copying is not available for the two files, so plain reads
    // and writes take over. Any other error is final.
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
  // Only the read, write and execute bits are carried over; set-user-id, set-group-id and sticky
  // bits are dropped.
  unsigned mode = info.st_mode & 0777;
  // O_NOFOLLOW makes the open fail when the target name is a link, instead of overwriting what the
  // link points to.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(fs::os_error(err));
  }
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again: under umask 022 a 0666 file would otherwise end up as 0644.
  Status copied =
      ::fchmod(out, mode) == 0 ? copy_file_contents(in, out) : fail(fs::os_error(errno));
  ::close(in);
  // close can report a late write error. It counts only if the copy had succeeded, so an earlier
  // error is not replaced.
  if (::close(out) != 0 && copied) return fail(fs::os_error(errno));
  return copied;
}

// Compares whole components, not characters: /a/b and /a/b/c are within /a/b, but /a/bc is not. It
// does not look at the disk, so both paths must be resolved beforehand.
bool is_within(const stdfs::path& path, const stdfs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

struct TreeCopy {
  std::vector<stdfs::path> roots;  // resolved places a followed link may lead to
  // Holds device and inode together, because an inode number is unique only within one file
  // system.
  std::set<std::pair<dev_t, ino_t>> visited;

  bool may_follow(const stdfs::path& link) const {
    std::error_code ec;
    stdfs::path target = stdfs::canonical(link, ec);
    if (ec) return true;  // a dangling link fails as a file, like any unreadable entry
    return std::ranges::any_of(roots,
                               [&](const stdfs::path& root) { return is_within(target, root); });
  }

  Status copy_dir(const stdfs::path& from, const stdfs::path& to, const struct stat& info) {
    // A folder met again through a link is left out, so a loop ends.
    if (!visited.insert({info.st_dev, info.st_ino}).second) return {};
    TRY(create_private_dirs(to));
    // Nor is the copy itself entered, which a link can reach when both sides share an account.
    struct stat made;
    // This must follow the creation of the folder, which has no inode before, and come before the
    // listing that could lead into it.
    if (::stat(to.c_str(), &made) == 0) visited.insert({made.st_dev, made.st_ino});
    std::error_code ec;
    stdfs::directory_iterator it(from, ec);
    if (ec) return fail(fs::os_error(ec));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      const stdfs::path& path = it->path();
      struct stat link_info;
      // An entry that can no longer be examined, such as one deleted since the listing began, is
      // skipped without failing the copy.
      if (::lstat(path.c_str(), &link_info) != 0) continue;
      if (S_ISLNK(link_info.st_mode) && !may_follow(path)) continue;
      struct stat entry;
      // stat follows links, so a permitted link is copied as the file or folder it points to and
      // not as a link.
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
    // A failed increment also turns the iterator into the end value, so only ec tells a broken
    // listing from a finished one.
    if (ec) return fail(fs::os_error(ec));
    return {};
  }
};

std::vector<std::string> path_parts(const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string& name = part.native();
    // Empty parts and every "." but a leading one are dropped, so /a/./b/ and /a/b both give "/",
    // "a", "b". A ".." stays, since what it means can depend on links.
    if (name.empty() || (name == "." && !parts.empty())) continue;
    parts.push_back(name);
  }
  return parts;
}

// Every non-overlapping occurrence, left to right, in one pass; in place when the lengths agree,
// as they do for the ids this system makes.
std::string_view replace_all(fs::FileBytes& bytes, std::string& out, std::string_view from,
                             std::string_view to) {
  // `from` must not be empty, or pos would not advance; fork gets past find_transcript only with a
  // non-empty id. The returned view points into `bytes` or `out`, so both must outlive it.
  std::string_view text = bytes.view();
  if (from.size() == to.size()) {
    for (size_t pos = 0;;) {
      std::string_view hit = find_in(text, from, pos);
      if (!hit.data()) return text;
      size_t at = static_cast<size_t>(hit.data() - text.data());
      std::memcpy(bytes.data() + at, to.data(), to.size());
      pos = at + from.size();
    }
  }
  out.reserve(text.size() + text.size() / 8);
  size_t pos = 0;
  // Copies the text between hits and puts `to` in place of each: "1ab2ab" with "ab" replaced by
  // "xyz" becomes "1xyz2xyz".
  for (;;) {
    std::string_view hit = find_in(text, from, pos);
    if (!hit.data()) break;
    size_t at = static_cast<size_t>(hit.data() - text.data());
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(text, pos);
  return out;
}

// The newest transcripts run to many megabytes each, and reading one is mostly the kernel's copy
// and the UTF-8 check, which a few threads share out; the summaries keep the files' order.
std::vector<std::optional<SessionSummary>> summarize_all(
    const std::vector<std::pair<stdfs::path, stdfs::file_time_type>>& files) {
  std::vector<std::optional<SessionSummary>> summaries(files.size());
  // Each index writes only its own slot of a vector sized beforehand, so the threads need no lock.
  parallel::for_each_index(files.size(), parallel::k_listing_threads,
                           [&](size_t i, unsigned) { summaries[i] = summarize_transcript(files[i].first, files[i].second); });
  return summaries;
}

}  // namespace

json::Json to_json(const SessionSummary& summary) {
  return json::Json{{"id", summary.id},
                    {"title", summary.title},
                    {"cwd", summary.cwd},
                    {"last_activity_at", json::nullable(summary.last_activity_at)}};
}

// Accepts only what can stand as a single path component: a slash would lead into other folders,
// "." and ".." name folders themselves, and a NUL would cut the path short in system calls.
bool is_plain_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// Compares the spelling only: two paths that reach the same folder through a link count as
// different.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return path_parts(a) == path_parts(b);
}

std::string new_uuid() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so it is
  // repeated until all 16 are there.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  // If getrandom failed, all 16 bytes are drawn afresh, including those already received.
  if (got < sizeof bytes) {
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  // Sets the version 4 and variant bits of a random UUID: 0xFF becomes 0x4F in byte 6 and 0xBF in
  // byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char k_hex_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4 dashes
    // make the 36 reserved.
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
  std::error_code ec;
  stdfs::directory_iterator it(config_dir / "projects", ec);
  if (ec) return std::nullopt;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    stdfs::path candidate = it->path() / name;
    // A separate error code keeps a failed check in one project from mixing with the state of the
    // outer loop.
    std::error_code file_ec;
    if (stdfs::is_regular_file(candidate, file_ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<SessionSummary> summarize_transcript(const stdfs::path& transcript,
                                                   stdfs::file_time_type modified) {
  if (!transcript.has_extension()) return std::nullopt;
  std::string id = transcript.stem().native();
  if (!text::is_valid_utf8(id) || !is_plain_name(id)) return std::nullopt;
  auto opened = fs::open_regular(transcript);
  if (!opened) return std::nullopt;
  int fd = *opened;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  TranscriptScan scan;
  scan_file(fd, scan);
  ::close(fd);
  std::string cwd = scan.cwd();
  auto source = std::move(scan).title_source();
  // A transcript with no title and no usable prompt has nothing to show: list leaves it out, and
  // copy reports that it could not be read back.
  if (!source) return std::nullopt;
  // White space is collapsed before the cut, so runs of blanks do not use up the characters
  // allowed.
  std::string title = text::collapse_space(*source);
  std::string_view head = text::take_chars(title, k_title_chars);
  // `head` is a view into title, so the new string is built in full before it is assigned. A title
  // of 90 characters becomes its first 80 and the ellipsis.
  if (head.size() < title.size()) title = std::string(head) + "…";
  return SessionSummary{.id = std::move(id),
                        .title = std::move(title),
                        .cwd = std::move(cwd),
                        .last_activity_at = epoch_ms(modified)};
}

std::vector<SessionSummary> list(const stdfs::path& config_dir) {
  std::vector<std::pair<stdfs::path, stdfs::file_time_type>> found;
  std::error_code ec;
  stdfs::directory_iterator projects(config_dir / "projects", ec);
  if (ec) return {};
  for (; projects != stdfs::directory_iterator(); projects.increment(ec)) {
    std::error_code inner_ec;
    stdfs::directory_iterator files(projects->path(), inner_ec);
    // Plain files directly under projects cannot be listed as folders and are skipped here.
    if (inner_ec) continue;
    for (; files != stdfs::directory_iterator(); files.increment(inner_ec)) {
      const stdfs::path& path = files->path();
      if (path.extension() != ".jsonl") continue;
      std::error_code time_ec;
      auto modified = stdfs::last_write_time(path, time_ec);
      if (!time_ec) found.emplace_back(path, modified);
    }
  }
  // Sorting comes before the cut, so the oldest files are the ones dropped. Files with equal times
  // keep the order in which they were found.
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
  // A missing source, or one that is not a folder, counts as success, so fork can call this
  // without checking first.
  if (::stat(source.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  std::error_code ec;
  stdfs::path account = stdfs::canonical(account_dir, ec);
  if (ec) return {};
  TreeCopy tree{.roots = {account}};
  struct stat link_info;
  if (::lstat(source.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode) &&
      !tree.may_follow(source))
    return {};
  stdfs::path resolved = stdfs::canonical(source, ec);
  // Added only after a source that is itself a link was checked against the account alone. If a
  // parent such as projects links to a place elsewhere, links inside the source that stay within
  // it can then still be followed.
  if (!ec) tree.roots.push_back(resolved);
  return tree.copy_dir(source, target, info);
}

Result<std::string> fork(const stdfs::path& source_dir, const stdfs::path& target_dir,
                         std::string_view id) {
  auto transcript = find_transcript(source_dir, id);
  if (!transcript) return fail("That session's transcript is gone from the source.");
  stdfs::path folder = transcript->parent_path();
  stdfs::path project = folder.filename();
  if (folder.empty() || project.empty()) return fail("Unexpected transcript location.");
  stdfs::path target_project = target_dir / "projects" / project;
  std::string new_id = new_uuid();

  auto text = fs::FileBytes::read(*transcript);
  if (!text) return fail(fmt("Reading the transcript failed: {}", text.error()));
  // Both the read and this check come before anything is created, so a transcript that fails them
  // leaves the target untouched.
  if (!text::is_valid_utf8(text->view()))
    return fail("Reading the transcript failed: stream did not contain valid UTF-8");
  TRY(create_private_dirs(target_project));

  // A line still being appended by the CLI tool is left out.
  size_t last_line_feed = text->view().rfind('\n');
  // "a\nb" is cut to "a\n"; a text without any line feed becomes empty.
  text->truncate(last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1);
  std::string rebuilt;
  // The id is replaced wherever its bytes occur, in message text as well as in id fields.
  std::string_view rewritten = replace_all(*text, rebuilt, id, new_id);
  TRY(fs::write_atomic(target_project / (new_id + ".jsonl"), rewritten, {.mode = 0600}));

  // Files in these two folders are copied byte for byte; only the folder's name changes to the new
  // id. An error here fails the fork, though the new transcript is already written.
  TRY(copy_dir_if_present(folder / std::string(id), target_project / new_id, source_dir));
  TRY(copy_dir_if_present(source_dir / "file-history" / std::string(id),
                          target_dir / "file-history" / new_id, source_dir));
  return new_id;
}

Result<SessionSummary> copy(const stdfs::path& source_dir, const stdfs::path& target_dir,
                            std::string_view id) {
  if (same_path(source_dir, target_dir))
    return fail("Pick a different account to copy the session to.");
  std::string new_id = TRY(fork(source_dir, target_dir, id));
  auto transcript = find_transcript(target_dir, new_id);
  if (!transcript) return fail("The copy could not be found after writing it.");
  std::error_code ec;
  auto modified = stdfs::last_write_time(*transcript, ec);
  if (ec) return fail(fs::os_error(ec));
  // Summarising the written file shows the title and cwd as a later listing would, and proves that
  // the copy can be read.
  auto summary = summarize_transcript(*transcript, modified);
  if (!summary) return fail("Copied, but the new session could not be read back.");
  return std::move(*summary);
}

}  // namespace engine::code_sessions
