// Reading plan-usage histories: a scanner made for their shape, and the readings of unchanged
// files kept in memory.
#include "engine/plan_usage.h"

#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/json.h"
#include "engine/common/json_tokens.h"
#include "engine/common/parallel.h"
#include "engine/platform.h"

namespace engine::plan_usage {

namespace {

using json_tokens::digit_run;
using json_tokens::is_digit;
using json_tokens::is_space;
using json_tokens::Number;

// What the reading needs of one element of "samples"; where a key repeats, the last one counts.
struct Sample {
  bool is_object = false;
  std::optional<Number> t;  // only when "t" is a number
  double t_key = 0;         // "t" as a double, while `t` is set
  bool usage_is_object = false;
  std::optional<Number> fh;  // only when a number
  std::optional<Number> sd;
};

// Where in the document a value stands, as far as the reading cares.
enum class Frame : uint8_t { Top, Samples, Sample, Usage, Skip };
// Which member a value is, in the frames where members matter.
enum class Slot : uint8_t { None, Samples, T, U, Fh, Sd };

struct Level {
  Frame frame;
  bool is_object;
};

// One pass over a history that checks it is JSON as strictly as the JSON reader does and follows
// the samples on the way: no value is built, and of each sample only its time is converted. The
// chosen sample is read again on its own at the end for its values.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

  // Whether the text is one JSON document with an object at its top.
  bool run();

  // The chosen element once the whole text scanned: none without a non-empty "samples" array.
  std::optional<Sample> chosen() const;

 private:
  // Reads one element of "samples" that the whole scan has already checked.
  struct OneElement {};
  Scanner(const char* at, const char* end, OneElement) : m_p(at), m_end(end), m_fast(false) {
    m_levels.push_back({Frame::Samples, false});
  }

  void skip_space() { skip_space(m_p); }
  void skip_space(const char*& p) const {
    while (p != m_end && is_space(*p)) ++p;
  }

  template <size_t N>
  bool take(const char*& p, const char (&piece)[N]) const {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(m_end - p) < n || std::memcmp(p, piece, n) != 0) return false;
    p += n;
    return true;
  }

  // Values one after another until, after a value, `floor` levels are left open: 0 for the whole
  // document, which must then end.
  bool walk(size_t floor);

  bool scan_scalar(Frame frame, Slot slot);

  // The quick pass over samples: where it finds what it does not take, the general path reads
  // the element again from its beginning, so the two agree on every text.
  enum class Fast { None, AfterValue, AfterComma };
  // Deeper containers inside a sample are left to the general path, which keeps its levels on
  // the heap.
  static constexpr unsigned k_quick_depth = 32;
  Fast fast_samples();
  bool compact_sample(const char*& at, double& key) const;
  bool any_sample(const char*& at, double& key) const;
  [[gnu::always_inline]] inline bool sample_key(const char*& p, bool& is_time) const;
  [[gnu::always_inline]] inline bool time_value(const char*& p, double& key) const;
  [[gnu::always_inline]] inline bool skip_number(const char*& at) const;
  bool general_number(const char*& p) const;

  Frame enter(Frame parent, Slot slot, bool object);
  void assign(Frame parent, Slot slot, const Number* number);
  static Slot slot_of(Frame frame, std::string_view key);

  static double key_of(const Sample& s) {
    return s.is_object && s.t ? s.t_key : std::numeric_limits<double>::lowest();
  }
  // Walking from the first element, the next one replaces the best unless the best's key is
  // strictly greater, so the later of equal keys wins.
  void consider(double key, const char* element) {
    if (!m_best_at || std::strong_order(m_best_key, key) <= 0) {
      m_best_key = key;
      m_best_at = element;
    }
  }

  const char* m_p;
  const char* m_end;
  bool m_fast = true;
  std::vector<Level> m_levels;
  bool m_samples_is_array = false;
  const char* m_element = nullptr;  // where the current element of "samples" begins
  Sample m_current;
  const char* m_best_at = nullptr;
  double m_best_key = 0;
};

std::optional<Sample> Scanner::chosen() const {
  if (!m_samples_is_array || !m_best_at) return std::nullopt;
  Scanner again(m_best_at, m_end, OneElement{});
  if (!again.walk(1)) return std::nullopt;
  return again.m_current;
}

bool Scanner::scan_scalar(Frame frame, Slot slot) {
  const char c = *m_p;
  if (c == '"') {
    ++m_p;
    bool escaped;
    if (!json_tokens::string(m_p, m_end, escaped)) return false;
  } else if (c == '-' || is_digit(c)) {
    Number number;
    if (!json_tokens::number(m_p, m_end, number)) return false;
    assign(frame, slot, &number);
    return true;
  } else if (!(c == 't' ? take(m_p, "true") : c == 'f' ? take(m_p, "false") : c == 'n' && take(m_p, "null"))) {
    return false;
  }
  assign(frame, slot, nullptr);
  return true;
}

// Elements of "samples" that are objects, one after another, whatever members they hold, each
// checked and given its time in one go: the shape Claude Desktop writes as known pieces of text,
// any other by a loop that looks at no key but the sample's own. Anything else is left to the
// general path from where it begins.
Scanner::Fast Scanner::fast_samples() {
  Fast done = Fast::None;
  const char* p = m_p;
  // Samples taken by the loop since the last one in the compact shape: a writer keeps to one
  // shape, so after a miss the compact one is tried again only now and then.
  unsigned since_compact = 0;
  for (;;) {
    const char* element = p;
    double key;
    if (since_compact % 32 == 0 && compact_sample(p, key)) {
      since_compact = 0;
    } else if (any_sample(p, key)) {
      ++since_compact;
    } else {
      return done;
    }
    consider(key, element);
    m_p = p;
    done = Fast::AfterValue;
    skip_space(p);
    if (p == m_end || *p != ',') return done;
    skip_space(++p);
    if (p == m_end || *p != '{') return done;
    m_p = p;
    done = Fast::AfterComma;
  }
}

// The shape Claude Desktop writes, {"t":<integer>,"u":{"fh":<number>,"sd":<number>}} (white
// space allowed between its tokens), taken as known pieces of text.
bool Scanner::compact_sample(const char*& at, double& key) const {
  const char* p = at;
  // Each run of tokens is tried as written without white space first.
  auto token = [&](const auto& piece) [[gnu::always_inline]] {
    skip_space(p);
    return take(p, piece);
  };
  auto number = [&] [[gnu::always_inline]] {
    skip_space(p);
    return p != m_end && (*p == '-' || is_digit(*p)) && skip_number(p);
  };
  if (!take(p, R"({"t":)") && !(take(p, "{") && token(R"("t")") && token(":"))) return false;
  skip_space(p);
  if (p == m_end || !is_digit(*p) || !time_value(p, key)) return false;
  if (!take(p, R"(,"u":{"fh":)") &&
      !(token(",") && token(R"("u")") && token(":") && token("{") && token(R"("fh")") && token(":")))
    return false;
  if (!number()) return false;
  if (!take(p, R"(,"sd":)") && !(token(",") && token(R"("sd")") && token(":"))) return false;
  if (!number()) return false;
  if (!take(p, "}}") && !(token("}") && token("}"))) return false;
  at = p;
  return true;
}

// Any sample object from its opening brace, with everything inside it, in one loop: only its own
// "t" is looked at (the last one counts, as in the general path); every other member is passed
// over, checked as strictly as the general path checks it. Kept out of the general path's loop,
// whose registers it would crowd.
[[gnu::noinline]] bool Scanner::any_sample(const char*& at, double& key) const {
  constexpr double k_none = std::numeric_limits<double>::lowest();
  const char* p = at + 1;
  key = k_none;
  uint64_t objects = 1;  // one bit per open container, the innermost lowest: set for an object
  unsigned depth = 1;
  bool want_key = true;
  skip_space(p);
  if (p != m_end && *p == '}') {
    at = p + 1;
    return true;
  }
  for (;;) {
    bool is_time = false;  // the value is the sample's own "t"
    if (want_key) {
      if (p == m_end || *p != '"') return false;
      if (depth == 1) {
        if (!sample_key(p, is_time)) return false;
      } else if (!json_tokens::pass_string(++p, m_end)) {
        return false;
      }
      if (p != m_end && *p == ':') {
        ++p;
      } else {
        skip_space(p);
        if (p == m_end || *p != ':') return false;
        ++p;
      }
      skip_space(p);
      if (p == m_end) return false;
      // Whatever else the time is, it leaves the sample without one.
      if (is_time) key = k_none;
    }
    const char c = *p;
    if (c == '"') {
      if (!json_tokens::pass_string(++p, m_end)) return false;
    } else if (c == '-' || is_digit(c)) {
      if (!(is_time ? time_value(p, key) : skip_number(p))) return false;
    } else if (c == '{' || c == '[') {
      if (depth == k_quick_depth) return false;
      objects = objects << 1 | (c == '{');
      ++depth;
      skip_space(++p);
      if (p == m_end) return false;
      want_key = c == '{';
      if (*p != (c == '{' ? '}' : ']')) continue;
      // An empty container ends at once, as a value.
      ++p;
      objects >>= 1;
      --depth;
    } else if (!(c == 't' ? take(p, "true") : c == 'f' ? take(p, "false") : c == 'n' && take(p, "null"))) {
      return false;
    }
    // Behind a value: commas and closers.
    for (;;) {
      skip_space(p);
      if (p == m_end) return false;
      const bool in_object = objects & 1;
      if (*p == ',') {
        skip_space(++p);
        want_key = in_object;
        break;
      }
      if (*p != (in_object ? '}' : ']')) return false;
      ++p;
      objects >>= 1;
      if (--depth == 0) {
        at = p;
        return true;
      }
    }
    if (p == m_end) return false;
  }
}

// A key of a sample from its opening quote; `is_time` when it is "t", however written.
bool Scanner::sample_key(const char*& p, bool& is_time) const {
  const char* key = ++p;
  if (const char* stop = json_tokens::short_plain_string_end(p, m_end)) {
    is_time = stop - p == 2 && *p == 't';
    p = stop;
    return true;
  }
  bool escaped;
  if (!json_tokens::string(p, m_end, escaped)) return false;
  const char* key_end = p - 1;
  is_time = escaped ? json_tokens::unescape(key, key_end) == "t" : key_end - key == 1 && *key == 't';
  return true;
}

// A sample's time as the general path takes it; integers as Claude Desktop writes them without
// the general number reader.
bool Scanner::time_value(const char*& p, double& key) const {
  const size_t digits = digit_run(p, m_end);
  const char* after = p + digits;
  if (digits > 0 && digits <= 18 && (digits == 1 || *p != '0') &&
      (after == m_end || (*after != '.' && *after != 'e' && *after != 'E'))) {
    key = static_cast<double>(json_tokens::digits_value(p, digits, m_end));
    p = after;
    return true;
  }
  Number number;
  if (!json_tokens::number(p, m_end, number)) return false;
  key = json_tokens::as_double(number);
  return true;
}

// Numbers without an exponent and of at most 308 integer digits, whose double cannot overflow,
// are checked here; the others by the general number reader.
bool Scanner::skip_number(const char*& at) const {
  const char* p = at;
  if (*p == '-') ++p;
  const size_t digits = digit_run(p, m_end);
  if (digits == 0 || digits > 308 || (digits > 1 && *p == '0')) return general_number(at);
  p += digits;
  if (p != m_end && *p == '.') {
    const size_t fraction = digit_run(++p, m_end);
    if (fraction == 0) return false;
    p += fraction;
  }
  if (p != m_end && (*p == 'e' || *p == 'E')) return general_number(at);
  at = p;
  return true;
}

[[gnu::cold, gnu::noinline]] bool Scanner::general_number(const char*& p) const {
  Number number;
  return json_tokens::number(p, m_end, number);
}

Slot Scanner::slot_of(Frame frame, std::string_view key) {
  switch (frame) {
    case Frame::Top: return key == "samples" ? Slot::Samples : Slot::None;
    case Frame::Sample: return key == "t" ? Slot::T : key == "u" ? Slot::U : Slot::None;
    case Frame::Usage: return key == "fh" ? Slot::Fh : key == "sd" ? Slot::Sd : Slot::None;
    case Frame::Samples:
    case Frame::Skip: break;
  }
  return Slot::None;
}

// A container opens as the member `slot` of (or an element in) a `parent` frame; returns its frame.
Frame Scanner::enter(Frame parent, Slot slot, bool object) {
  switch (parent) {
    case Frame::Top:
      if (slot != Slot::Samples) break;
      m_samples_is_array = !object;
      m_best_at = nullptr;
      return object ? Frame::Skip : Frame::Samples;
    case Frame::Samples:
      m_current = Sample{.is_object = object};
      if (object) return Frame::Sample;
      consider(key_of(m_current), m_element);
      break;
    case Frame::Sample:
      if (slot == Slot::T) {
        m_current.t.reset();
      } else if (slot == Slot::U) {
        m_current.usage_is_object = object;
        m_current.fh.reset();
        m_current.sd.reset();
        if (object) return Frame::Usage;
      }
      break;
    case Frame::Usage:
      if (slot == Slot::Fh) m_current.fh.reset();
      else if (slot == Slot::Sd) m_current.sd.reset();
      break;
    case Frame::Skip: break;
  }
  return Frame::Skip;
}

// A scalar arrives as the member `slot` of (or an element in) a `parent` frame; `number` when it
// is one.
void Scanner::assign(Frame parent, Slot slot, const Number* number) {
  switch (parent) {
    case Frame::Top:
      if (slot == Slot::Samples) {
        m_samples_is_array = false;
        m_best_at = nullptr;
      }
      break;
    case Frame::Samples:
      m_current = Sample{};
      consider(key_of(m_current), m_element);
      break;
    case Frame::Sample:
      if (slot == Slot::T) {
        m_current.t.reset();
        if (number) {
          m_current.t = *number;
          m_current.t_key = json_tokens::as_double(*number);
        }
      } else if (slot == Slot::U) {
        m_current.usage_is_object = false;
        m_current.fh.reset();
        m_current.sd.reset();
      }
      break;
    case Frame::Usage:
      if (slot == Slot::Fh) m_current.fh = number ? std::optional(*number) : std::nullopt;
      else if (slot == Slot::Sd) m_current.sd = number ? std::optional(*number) : std::nullopt;
      break;
    case Frame::Skip: break;
  }
}

bool Scanner::run() {
  // A byte order mark may open the text.
  if (m_p != m_end && static_cast<unsigned char>(*m_p) == 0xEF && !take(m_p, "\xEF\xBB\xBF")) return false;
  skip_space();
  if (m_p == m_end || *m_p != '{') return false;
  ++m_p;
  m_levels.push_back({Frame::Top, true});
  return walk(0);
}

bool Scanner::walk(size_t floor) {
  bool after_value = false;  // a comma or the closing bracket comes next
  bool first = floor == 0;   // right after an opening bracket, which may close at once
  for (;;) {
    if (after_value && m_levels.size() == floor) return true;
    skip_space();
    if (m_p == m_end) return false;
    const Level level = m_levels.back();
    const char closer = level.is_object ? '}' : ']';
    if (after_value || (first && *m_p == closer)) {
      const char c = *m_p++;
      if (c == ',' && after_value) {
        after_value = first = false;
        continue;
      }
      if (c != closer) return false;
      if (level.frame == Frame::Sample) consider(key_of(m_current), m_element);
      m_levels.pop_back();
      if (m_levels.empty()) {
        // The JSON reader takes a NUL byte for the end of its input.
        skip_space();
        return m_p == m_end || *m_p == '\0';
      }
      after_value = true;
      continue;
    }
    first = false;
    Slot slot = Slot::None;
    if (level.is_object) {
      if (*m_p != '"') return false;
      const char* key = ++m_p;
      bool escaped;
      if (!json_tokens::string(m_p, m_end, escaped)) return false;
      if (level.frame != Frame::Skip) {
        const char* key_end = m_p - 1;
        slot = escaped ? slot_of(level.frame, json_tokens::unescape(key, key_end))
                       : slot_of(level.frame, std::string_view(key, static_cast<size_t>(key_end - key)));
      }
      skip_space();
      if (m_p == m_end || *m_p != ':') return false;
      ++m_p;
      skip_space();
      if (m_p == m_end) return false;
    } else if (level.frame == Frame::Samples) {
      m_element = m_p;
      if (m_fast && *m_p == '{') {
        const Fast fast = fast_samples();
        if (fast == Fast::AfterValue) {
          after_value = true;
          continue;
        }
        if (fast == Fast::AfterComma) m_element = m_p;
      }
    }
    if (*m_p == '{' || *m_p == '[') {
      const bool object = *m_p++ == '{';
      m_levels.push_back({enter(level.frame, slot, object), object});
      first = true;
      continue;
    }
    if (!scan_scalar(level.frame, slot)) return false;
    after_value = true;
  }
}

std::optional<uint32_t> percentage_of(const std::optional<Number>& n) {
  if (!n) return std::nullopt;
  const json::Json value = json_tokens::as_json(*n);
  return usage::percentage(&value);
}

// ---- Readings of unchanged files ----

// What identifies one state of a file: a rewrite changes the change time at least, and a new
// file has a new inode or another size.
struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;

  static FileKey of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
  }
  bool operator==(const FileKey&) const = default;
};

struct Remembered {
  FileKey key;
  usage::UsageReading reading;
};

// Far more than the profiles anyone keeps; past it the memory starts afresh.
constexpr size_t k_remembered_files = 256;
// A file changed less than this before it was read may change again within the same tick of the
// file system's clock, which would leave its key as it was: its reading is not kept. Two seconds
// cover the coarsest clocks (FAT's).
constexpr int64_t k_settled_secs = 2;

std::mutex g_remembered_mutex;
std::unordered_map<std::string, Remembered> g_remembered;

struct timespec now() {
  struct timespec at{};
  ::clock_gettime(CLOCK_REALTIME, &at);
  return at;
}

bool settled(const struct timespec& changed, const struct timespec& read_at) {
  return std::pair(changed.tv_sec + k_settled_secs, changed.tv_nsec) <= std::pair(read_at.tv_sec, read_at.tv_nsec);
}

}  // namespace

std::optional<uint64_t> sample_secs(const json::Json& t) {
  if (t.is_number_unsigned()) {
    uint64_t ms = t.get<uint64_t>();
    return ms > 0 ? std::optional<uint64_t>(ms / 1000) : std::nullopt;
  }
  if (t.is_number_integer()) {
    int64_t ms = t.get<int64_t>();
    return ms > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(ms / 1000)) : std::nullopt;
  }
  if (t.is_number_float()) {
    double ms = t.get<double>();
    if (!(ms > 0)) return std::nullopt;
    double secs = std::trunc(ms / 1000);
    if (secs >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(secs);
  }
  return std::nullopt;
}

usage::UsageReading reading_of(std::string_view history) {
  Scanner scanner(history);
  if (!scanner.run()) return {};
  const std::optional<Sample> best = scanner.chosen();
  if (!best || !best->is_object) return {};
  usage::UsageReading reading;
  if (best->usage_is_object) {
    reading.session_pct = percentage_of(best->fh);
    reading.weekly_pct = percentage_of(best->sd);
  }
  if (best->t) reading.fetched_at = sample_secs(json_tokens::as_json(*best->t));
  return reading;
}

// ---- Reading history files ----

namespace {

std::filesystem::path history_of(const std::filesystem::path& data_dir) { return data_dir / "plan-usage-history.json"; }

// The reading kept for a history while the file is unchanged since it was read.
std::optional<usage::UsageReading> remembered(const std::filesystem::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::lock_guard lock(g_remembered_mutex);
  auto it = g_remembered.find(file.native());
  if (it == g_remembered.end() || !(it->second.key == FileKey::of(st))) return std::nullopt;
  return it->second.reading;
}

// Reads a history, into `scratch` when there is one, and keeps its reading once it has settled.
usage::UsageReading read_history(const std::filesystem::path& file, fs::FileBytes* scratch) {
  const struct timespec started = now();
  struct stat info;
  usage::UsageReading reading;
  if (scratch) {
    if (!scratch->read_again(file, fs::Links::Follow, info)) return {};
    reading = reading_of(scratch->view());
  } else {
    auto read = fs::read_file_with_info(file);
    if (!read) return {};
    info = read->info;
    reading = reading_of(read->bytes);
  }
  if (S_ISREG(info.st_mode) && settled(info.st_ctim, started)) {
    std::lock_guard lock(g_remembered_mutex);
    if (g_remembered.size() >= k_remembered_files && !g_remembered.contains(file.native())) g_remembered.clear();
    g_remembered.insert_or_assign(file.native(), Remembered{FileKey::of(info), reading});
  }
  return reading;
}

}  // namespace

}  // namespace engine::plan_usage

namespace engine::platform {

// A listing reads every profile's history, which grows to megabytes, while most of them have not
// changed since the last listing: an unchanged one costs one lstat.
usage::UsageReading read_plan_reading(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = plan_usage::history_of(data_dir);
  if (auto kept = plan_usage::remembered(file)) return *kept;
  return plan_usage::read_history(file, nullptr);
}

// A listing after a start reads every history for the first time, megabytes each: the kernel's
// copy and the scan of one file are a thread's work, and each thread reads its files into one
// buffer, whose memory a new process would otherwise fault in afresh for every file. Threads are
// started only for the histories that changed.
std::vector<usage::UsageReading> read_plan_readings(std::span<const std::filesystem::path> data_dirs) {
  std::vector<usage::UsageReading> readings(data_dirs.size());
  std::vector<std::pair<size_t, std::filesystem::path>> changed;
  for (size_t i = 0; i < data_dirs.size(); ++i) {
    std::filesystem::path file = plan_usage::history_of(data_dirs[i]);
    if (auto kept = plan_usage::remembered(file)) readings[i] = *kept;
    else changed.emplace_back(i, std::move(file));
  }
  std::vector<fs::FileBytes> scratch(parallel::k_listing_threads);
  parallel::for_each_index(changed.size(), parallel::k_listing_threads, [&](size_t n, unsigned worker) {
    readings[changed[n].first] = plan_usage::read_history(changed[n].second, &scratch[worker]);
  });
  return readings;
}

}  // namespace engine::platform
