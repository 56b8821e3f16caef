// Reading plan-usage histories: one pass made for their shape, and the readings of unchanged
// files kept in memory.
#include "engine/plan_usage.h"

#include <sys/stat.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/fs.h"
#include "engine/common/json.h"
#include "engine/common/json_tokens.h"
#include "engine/common/parallel.h"

namespace engine::plan_usage {

namespace {

using json_tokens::is_digit;
using json_tokens::is_space;
using json_tokens::Number;

// A number's text, or none where the member is no number.
struct Token {
  const char* begin = nullptr;
  const char* end = nullptr;

  explicit operator bool() const { return begin != nullptr; }
};

// What the reading needs of one element of "samples"; where a key repeats, the last one counts.
struct Sample {
  double key = std::numeric_limits<double>::lowest();  // "t" while it is a number
  Token t;
  Token fh;
  Token sd;
  bool is_object = false;
  bool usage_is_object = false;
};

// Which member a key names, in the objects where members matter.
enum class Slot : uint8_t { Other, Samples, T, U, Fh, Sd };
// The objects whose keys matter: the document, a sample and its "u".
enum class Frame : uint8_t { Top, Sample, Usage };

// One pass over a history that checks it is JSON as strictly as the JSON reader does and follows
// the samples on the way, building no value. Every value is read by the same code whatever its
// shape: where a member is one the reading uses, by the reader of that member; any other value
// by `skip_value`, which checks it and keeps nothing.
//
// Each reader takes the position of its first byte and returns the position behind what it read,
// or null where the text is not JSON. The position stays in a register that way: were it a member,
// every pointer stored on the way could, for the compiler, have changed it.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : m_text(text.data()), m_end(text.data() + text.size()) {}

  // The element of a non-empty "samples" array that the reading takes: of the greatest key, the
  // later of equal ones. None when the text is not one JSON document with an object at its top.
  std::optional<Sample> newest();

 private:
  // The first byte of the next token, behind the white space at `p`; null at the end of the text.
  // Most tokens have no white space before them.
  [[gnu::always_inline]] const char* token(const char* p) const {
    return p != m_end && static_cast<unsigned char>(*p) > ' ' ? p : after_space(p);
  }
  const char* after_space(const char* p) const {
    while (p != m_end && is_space(*p)) ++p;
    return p != m_end ? p : nullptr;
  }
  // Behind `piece` when the text goes on with it.
  template <size_t N>
  const char* take(const char* p, const char (&piece)[N]) const {
    constexpr size_t n = N - 1;
    return static_cast<size_t>(m_end - p) >= n && std::memcmp(p, piece, n) == 0 ? p + n : nullptr;
  }

  template <Frame F>
  [[gnu::always_inline]] inline const char* known_key(const char* p, Slot& slot) const;
  template <Frame F>
  [[gnu::always_inline]] inline const char* key(const char* p, Slot& slot);
  [[gnu::noinline]] const char* any_key(const char* p, Frame frame, Slot& slot);
  template <Frame F, class Value>
  const char* members(const char* p, Value&& value);
  template <class Value>
  const char* elements(const char* p, Value&& value);

  const char* top_member(const char* p, Slot slot);
  const char* sample(const char* p);
  const char* sample_member(const char* p, Sample& sample, Slot slot);
  const char* usage_member(const char* p, Sample& sample, Slot slot);
  [[gnu::always_inline]] inline const char* number(const char* p, Token& token, Number& number);

  [[gnu::always_inline]] inline const char* skip_value(const char* p);
  [[gnu::always_inline]] inline const char* skip_scalar(const char* p) const;
  const char* skip_containers(const char* p);

  const char* const m_text;
  const char* const m_end;
  bool m_samples_is_array = false;
  bool m_have_best = false;
  Sample m_best;
  std::string m_unescaped;  // an escaped key's text
  std::string m_open;       // the closers of the containers `skip_containers` is inside
};

Slot slot_of(Frame frame, std::string_view key) {
  switch (frame) {
    case Frame::Top: return key == "samples" ? Slot::Samples : Slot::Other;
    case Frame::Sample: return key == "t" ? Slot::T : key == "u" ? Slot::U : Slot::Other;
    case Frame::Usage: return key == "fh" ? Slot::Fh : key == "sd" ? Slot::Sd : Slot::Other;
  }
  return Slot::Other;
}

// Behind the colon of a key the reading uses, written as Claude Desktop writes it, from its
// opening quote; null for any other text, which `key` then reads in general to the same end.
template <Frame F>
const char* Scanner::known_key(const char* p, Slot& slot) const {
  const char* known = nullptr;
  if constexpr (F == Frame::Top) {
    if ((known = take(p, R"("samples":)"))) slot = Slot::Samples;
  } else if constexpr (F == Frame::Sample) {
    if ((known = take(p, R"("t":)"))) slot = Slot::T;
    else if ((known = take(p, R"("u":)"))) slot = Slot::U;
  } else {
    if ((known = take(p, R"("fh":)"))) slot = Slot::Fh;
    else if ((known = take(p, R"("sd":)"))) slot = Slot::Sd;
  }
  return known;
}

// A member's key from its opening quote to behind the colon after it.
template <Frame F>
const char* Scanner::key(const char* p, Slot& slot) {
  if (const char* known = known_key<F>(p, slot)) return known;
  return any_key(p, F, slot);
}

const char* Scanner::any_key(const char* p, Frame frame, Slot& slot) {
  const char* begin = ++p;
  std::string_view text;
  if (const char* stop = json_tokens::short_plain_string_end(p, m_end)) {
    p = stop;
    text = {begin, static_cast<size_t>(stop - 1 - begin)};
  } else {
    bool escaped;
    if (!json_tokens::string(p, m_end, escaped)) return nullptr;
    text = {begin, static_cast<size_t>(p - 1 - begin)};
    if (escaped) text = m_unescaped = json_tokens::unescape(begin, p - 1);
  }
  slot = slot_of(frame, text);
  p = token(p);
  return p && *p == ':' ? p + 1 : nullptr;
}

// An object's members from behind its opening brace to behind its closing one; `value(p, slot)`
// reads each member's value from its first byte.
template <Frame F, class Value>
const char* Scanner::members(const char* p, Value&& value) {
  if (!(p = token(p))) return nullptr;
  if (*p == '}') return p + 1;
  Slot slot;
  if (*p != '"' || !(p = key<F>(p, slot))) return nullptr;
  for (;;) {
    if (!(p = token(p)) || !(p = value(p, slot))) return nullptr;
    // Behind the value, the comma and the next key as Claude Desktop writes them are taken at once.
    if (p != m_end && *p == ',')
      if (const char* known = known_key<F>(p + 1, slot)) {
        p = known;
        continue;
      }
    if (!(p = token(p))) return nullptr;
    if (*p == '}') return p + 1;
    if (*p != ',' || !(p = token(p + 1)) || *p != '"' || !(p = key<F>(p, slot))) return nullptr;
  }
}

// An array's elements from behind its opening bracket to behind its closing one; `value(p)` reads
// each element from its first byte.
template <class Value>
const char* Scanner::elements(const char* p, Value&& value) {
  if (!(p = token(p))) return nullptr;
  if (*p == ']') return p + 1;
  for (;;) {
    if (!(p = value(p)) || !(p = token(p))) return nullptr;
    if (*p == ']') return p + 1;
    if (*p != ',' || !(p = token(p + 1))) return nullptr;
  }
}

std::optional<Sample> Scanner::newest() {
  const char* p = m_text;
  // A byte order mark may open the text.
  if (p != m_end && static_cast<unsigned char>(*p) == 0xEF && !(p = take(p, "\xEF\xBB\xBF"))) return std::nullopt;
  if (!(p = token(p)) || *p != '{') return std::nullopt;
  p = members<Frame::Top>(p + 1, [this](const char* at, Slot slot) { return top_member(at, slot); });
  if (!p) return std::nullopt;
  // The JSON reader takes a NUL byte for the end of its input.
  if ((p = token(p)) && *p != '\0') return std::nullopt;
  if (!m_samples_is_array || !m_have_best) return std::nullopt;
  return m_best;
}

const char* Scanner::top_member(const char* p, Slot slot) {
  if (slot != Slot::Samples) return skip_value(p);
  // A later "samples" replaces an earlier one, whatever either holds.
  m_have_best = false;
  m_samples_is_array = *p == '[';
  if (!m_samples_is_array) return skip_value(p);
  return elements(p + 1, [this](const char* at) { return sample(at); });
}

// One element of "samples". Walking from the first element, the next one replaces the best unless
// the best's key is strictly greater, so the later of equal keys wins.
const char* Scanner::sample(const char* p) {
  Sample current;
  if (*p == '{') {
    current.is_object = true;
    p = members<Frame::Sample>(p + 1, [&](const char* at, Slot slot) { return sample_member(at, current, slot); });
  } else {
    p = skip_value(p);
  }
  if (p && (!m_have_best || std::strong_order(m_best.key, current.key) <= 0)) {
    m_best = current;
    m_have_best = true;
  }
  return p;
}

const char* Scanner::sample_member(const char* p, Sample& sample, Slot slot) {
  switch (slot) {
    case Slot::T: {
      Number time;
      p = number(p, sample.t, time);
      sample.key = sample.t ? json_tokens::as_double(time) : std::numeric_limits<double>::lowest();
      return p;
    }
    case Slot::U:
      sample.fh = sample.sd = Token{};
      sample.usage_is_object = *p == '{';
      if (!sample.usage_is_object) return skip_value(p);
      return members<Frame::Usage>(p + 1, [&](const char* at, Slot inner) { return usage_member(at, sample, inner); });
    default: return skip_value(p);
  }
}

const char* Scanner::usage_member(const char* p, Sample& sample, Slot slot) {
  Number unused;
  switch (slot) {
    case Slot::Fh: return number(p, sample.fh, unused);
    case Slot::Sd: return number(p, sample.sd, unused);
    default: return skip_value(p);
  }
}

// A member that is taken only when it is a number: its token, or none and the value checked.
const char* Scanner::number(const char* p, Token& token, Number& number) {
  token = Token{};
  if (*p != '-' && !is_digit(*p)) return skip_value(p);
  const char* begin = p;
  if (!json_tokens::number(p, m_end, number)) return nullptr;
  token = {begin, p};
  return p;
}

// ---- Values the reading does not use ----

const char* Scanner::skip_value(const char* p) {
  return *p == '{' || *p == '[' ? skip_containers(p) : skip_scalar(p);
}

const char* Scanner::skip_scalar(const char* p) const {
  switch (*p) {
    case '"': return json_tokens::pass_string(++p, m_end) ? p : nullptr;
    case 't': return take(p, "true");
    case 'f': return take(p, "false");
    case 'n': return take(p, "null");
    default: {
      Number unused;
      return (*p == '-' || is_digit(*p)) && json_tokens::number(p, m_end, unused) ? p : nullptr;
    }
  }
}

// A container with everything inside it, from its opening bracket, in one loop whose only memory
// is the closers still due: nesting of any depth costs a byte per level.
[[gnu::noinline]] const char* Scanner::skip_containers(const char* p) {
  m_open.clear();
  for (;;) {
    // At an opening bracket.
    m_open.push_back(*p++ == '{' ? '}' : ']');
    if (!(p = token(p))) return nullptr;
    bool behind_value = *p == m_open.back();
    if (behind_value) {
      ++p;
      m_open.pop_back();
    }
    for (;;) {
      if (behind_value) {
        if (m_open.empty()) return p;
        if (!(p = token(p))) return nullptr;
        if (*p == m_open.back()) {
          ++p;
          m_open.pop_back();
          continue;
        }
        if (*p != ',' || !(p = token(p + 1))) return nullptr;
      }
      // At a member or an element.
      if (m_open.back() == '}') {
        if (*p != '"' || !json_tokens::pass_string(++p, m_end) || !(p = token(p)) || *p != ':' ||
            !(p = token(p + 1)))
          return nullptr;
      }
      if (*p == '{' || *p == '[') break;
      if (!(p = skip_scalar(p))) return nullptr;
      behind_value = true;
    }
  }
}

// The value of a number the scan found, read again by the same reader; null for none.
json::Json value_of(Token token) {
  Number number;
  if (!token || !json_tokens::number(token.begin, token.end, number)) return nullptr;
  return json_tokens::as_json(number);
}

// ---- Readings of unchanged files ----

// The most threads a listing's first reading of the histories takes, however many cores there
// are: with eight, dozens of histories take a few rounds of files, and a machine with more cores
// keeps the rest for its other work.
constexpr unsigned k_history_threads = 8;

std::filesystem::path history_of(const std::filesystem::path& data_dir) { return data_dir / "plan-usage-history.json"; }

// The folder of the profiles whose history `file` is: the parent of its data directory.
std::string_view profiles_folder(std::string_view file) {
  const size_t name = file.rfind('/');
  if (name == std::string_view::npos || name == 0) return {};
  const size_t dir = file.rfind('/', name - 1);
  return dir == std::string_view::npos ? std::string_view() : file.substr(0, dir);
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
  const std::optional<Sample> best = Scanner(history).newest();
  if (!best || !best->is_object) return {};
  usage::UsageReading reading;
  if (best->usage_is_object) {
    const json::Json fh = value_of(best->fh), sd = value_of(best->sd);
    reading.session_pct = usage::percentage(&fh);
    reading.weekly_pct = usage::percentage(&sd);
  }
  reading.fetched_at = sample_secs(value_of(best->t));
  return reading;
}

ReadingCache::ReadingCache(Clock clock) : m_clock(std::move(clock)) {}

std::optional<usage::UsageReading> ReadingCache::remembered(const std::filesystem::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return remembered(file, st);
}

std::optional<usage::UsageReading> ReadingCache::remembered(const std::filesystem::path& file, const struct stat& st) {
  std::lock_guard lock(m_mutex);
  auto it = m_remembered.find(file.native());
  if (it == m_remembered.end() || !(it->second.key == fs::FileKey::of(st))) return std::nullopt;
  return it->second.reading;
}

usage::UsageReading ReadingCache::read_history(const std::filesystem::path& file, fs::FileBytes* scratch) {
  const auto started = m_clock();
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
  const fs::FileKey key = fs::FileKey::of(info);
  if (key.is_regular() && fs::settled(key, started)) {
    std::lock_guard lock(m_mutex);
    m_remembered.insert_or_assign(file.native(), Remembered{key, reading});
  }
  return reading;
}

void ReadingCache::keep_only(std::span<const std::filesystem::path> files) {
  if (files.empty()) return;
  std::unordered_set<std::string_view> listed, folders;
  for (const auto& file : files) {
    listed.insert(file.native());
    folders.insert(profiles_folder(file.native()));
  }
  std::lock_guard lock(m_mutex);
  std::erase_if(m_remembered, [&](const auto& entry) {
    return !listed.contains(entry.first) && folders.contains(profiles_folder(entry.first));
  });
}

// A listing reads every profile's history, which grows to megabytes, while most of them have not
// changed since the last listing: an unchanged one costs one lstat.
usage::UsageReading ReadingCache::read(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = history_of(data_dir);
  if (auto kept = remembered(file)) return *kept;
  return read_history(file, nullptr);
}

// A listing after a start reads every history for the first time, megabytes each: the kernel's
// copy and the scan of one file are a thread's work, and each thread reads its files into one
// buffer, whose memory a new process would otherwise fault in afresh for every file. Threads are
// started only for the histories that changed.
//
// The scan goes at one or two GB/s a thread, well below what the kernel copies out of its cache,
// so a first listing of many histories is as quick as there are cores to scan them: they are
// shared out over every core, up to `k_history_threads`.
std::vector<usage::UsageReading> ReadingCache::read_all(std::span<const std::filesystem::path> data_dirs) {
  std::vector<usage::UsageReading> readings(data_dirs.size());
  std::vector<std::filesystem::path> files;
  files.reserve(data_dirs.size());
  std::vector<size_t> changed;
  for (size_t i = 0; i < data_dirs.size(); ++i) {
    files.push_back(history_of(data_dirs[i]));
    if (auto kept = remembered(files.back())) readings[i] = *kept;
    else changed.push_back(i);
  }
  keep_only(files);
  std::vector<fs::FileBytes> scratch(k_history_threads);
  parallel::for_each_index(changed.size(), k_history_threads, [&](size_t n, unsigned worker) {
    readings[changed[n]] = read_history(files[changed[n]], &scratch[worker]);
  });
  return readings;
}

std::optional<std::vector<usage::UsageReading>> ReadingCache::kept_all(
    std::span<const std::filesystem::path> data_dirs) {
  std::vector<usage::UsageReading> readings;
  readings.reserve(data_dirs.size());
  std::vector<std::filesystem::path> files;
  files.reserve(data_dirs.size());
  for (const auto& dir : data_dirs) {
    files.push_back(history_of(dir));
    struct stat st;
    // Nothing there is the reading a read would give too.
    if (::lstat(files.back().c_str(), &st) != 0) {
      readings.emplace_back();
    } else if (auto kept = S_ISREG(st.st_mode) ? remembered(files.back(), st) : std::nullopt) {
      readings.push_back(*kept);
    } else {
      return std::nullopt;
    }
  }
  keep_only(files);
  return readings;
}

namespace {

ReadingCache& process_cache() {
  static ReadingCache cache;
  return cache;
}

}  // namespace

}  // namespace engine::plan_usage

namespace engine::platform {

usage::UsageReading read_plan_reading(const std::filesystem::path& data_dir) {
  return plan_usage::process_cache().read(data_dir);
}

std::vector<usage::UsageReading> read_plan_readings(std::span<const std::filesystem::path> data_dirs) {
  return plan_usage::process_cache().read_all(data_dirs);
}

std::optional<std::vector<usage::UsageReading>> kept_plan_readings(std::span<const std::filesystem::path> data_dirs) {
  return plan_usage::process_cache().kept_all(data_dirs);
}

}  // namespace engine::platform
