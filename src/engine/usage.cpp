/*
 * Turns cached usage data into a UsageReading, and successive readings into alerts. Parsing goes
 * through member lookups that tolerate anything missing, so an absent or mistyped field leaves
 * just its own value unset. next_alerts compares both windows of each row with the memory of the
 * previous call and returns the alerts together with the memory to pass next time. That memory is
 * the only state, and the caller holds it.
 */
#include "engine/usage.h"

#include <cmath>
#include <limits>

#include <glib.h>

#include "engine/common/format.h"

namespace engine::usage {

json::Json to_json(const UsageReading& reading) {
  return json::Json{{"session_pct", json::nullable(reading.session_pct)},
                    {"weekly_pct", json::nullable(reading.weekly_pct)},
                    {"session_resets_at", json::nullable(reading.session_resets_at)},
                    {"weekly_resets_at", json::nullable(reading.weekly_resets_at)},
                    {"fetched_at", json::nullable(reading.fetched_at)}};
}

namespace {

constexpr uint32_t k_threshold = 80;

// A member of an object; anything else has no members.
const json::Json* member(const json::Json* value, std::string_view key) {
  // Accepting null lets lookups be nested without a check at each level. The result points into
  // the document, which must outlive it.
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}


bool digits(std::string_view s, size_t pos, size_t count) {
  if (pos + count > s.size()) return false;
  for (size_t i = pos; i < pos + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Expects digits at pos and pos + 1. The callers establish that with digits() first, as nothing is
// checked here.
int two_digits(std::string_view s, size_t pos) { return (s[pos] - '0') * 10 + (s[pos + 1] - '0'); }

// The text as the one ISO 8601 form GLib reads the same everywhere ("YYYY-MM-DDThh:mm:ss" and "Z"
// or "±hh:mm"), or nullopt when it is not an RFC 3339 date-time. ISO 8601 allows far more (week
// dates, no offset, a date alone), so the shape is checked here rather than left to GLib. The
// fraction of a second is dropped, which for instants after 1970 is the same as truncating.
std::optional<std::string> rfc3339_canonical(std::string_view s) {
  // YYYY-MM-DD
  if (!digits(s, 0, 4) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  // hh:mm:ss
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return std::nullopt;
  // GLib folds seconds past 59 into 59; only a leap second may get there.
  if (two_digits(s, 17) > 60) return std::nullopt;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  // For "2025-01-02 03:04:05.678+01:00" the first 19 characters are kept, the space becomes T and
  // the offset is appended, giving "2025-01-02T03:04:05+01:00".
  std::string canonical(s.substr(0, 19));
  canonical[10] = 'T';
  std::string_view offset = s.substr(pos);
  if (offset == "Z" || offset == "z") return canonical + 'Z';
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !digits(offset, 1, 2) || offset[3] != ':' ||
      !digits(offset, 4, 2))
    return std::nullopt;
  if (two_digits(offset, 1) > 23 || two_digits(offset, 4) > 59) return std::nullopt;
  return canonical + std::string(offset);
}

std::optional<uint64_t> unix_time(const json::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto canonical = rfc3339_canonical(value->get_ref<const std::string&>());
  if (!canonical) return std::nullopt;
  // Only the shape is known to be right so far; a month of 13 makes GLib return null. No default
  // time zone is needed because the text carries its offset.
  GDateTime* parsed = g_date_time_new_from_iso8601(canonical->c_str(), nullptr);
  if (parsed == nullptr) return std::nullopt;
  gint64 seconds = g_date_time_to_unix(parsed);
  g_date_time_unref(parsed);
  // A time before 1970 would turn into a huge number in the unsigned cast.
  if (seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

// The first element of "limits" that is the weekly limit over all models.
const json::Json* weekly_limit(const json::Json* answer) {
  const json::Json* limits = member(answer, "limits");
  if (limits == nullptr || !limits->is_array()) return nullptr;
  for (const json::Json& limit : *limits) {
    const json::Json* kind = member(&limit, "kind");
    if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "weekly_all") return &limit;
  }
  return nullptr;
}

std::optional<uint64_t> fetch_time(const json::Json* fetched_at_ms) {
  if (fetched_at_ms == nullptr || !fetched_at_ms->is_number()) return std::nullopt;
  double ms = fetched_at_ms->get<double>();
  // Written as a negation so that NaN is refused along with zero and negative values.
  if (!(ms > 0)) return std::nullopt;
  double seconds = ms / 1000.0;
  // 2^64: every double at or above it saturates.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds);
}

struct WindowFields {
  std::optional<uint32_t> pct;
  std::optional<uint64_t> resets_at;
  uint64_t length;  // seconds, used when the reset time is not known
};

// Lengths are in seconds: 5 * 3600 = 18000 and 7 * 86400 = 604800.
WindowFields fields_of(const UsageReading& reading, Window window) {
  if (window == Window::FiveHour) return {reading.session_pct, reading.session_resets_at, 18000};
  return {reading.weekly_pct, reading.weekly_resets_at, 604800};
}

bool window_over(const WindowFields& fields, std::optional<uint64_t> fetched_at, uint64_t now) {
  // A known reset time decides alone, and the window counts as over from that very second.
  if (fields.resets_at) return *fields.resets_at <= now;
  if (fetched_at) {
    // A fetch time ahead of now gives age 0 instead of wrapping round. Fetched at 1000, a 5-hour
    // window without a reset time is over from 19000 on.
    uint64_t age = now > *fetched_at ? now - *fetched_at : 0;
    return age >= fields.length;
  }
  // With neither time known the window counts as still running, so its percentage is used.
  return false;
}

std::string_view window_word(Window window) { return window == Window::FiveHour ? "5-hour" : "weekly"; }

}  // namespace

UsageReading parse_utilization(const json::Json* answer, std::optional<uint64_t> fetched_at) {
  const json::Json* five_hour = member(answer, "five_hour");
  const json::Json* weekly = weekly_limit(answer);
  return UsageReading{
      .session_pct = percentage(member(five_hour, "utilization")),
      .weekly_pct = percentage(member(weekly, "percent")),
      .session_resets_at = unix_time(member(five_hour, "resets_at")),
      .weekly_resets_at = unix_time(member(weekly, "resets_at")),
      .fetched_at = fetched_at,
  };
}

UsageReading reading_from_claude_json(std::string_view text) {
  auto document = json::parse(text);
  return document ? reading_from_claude_document(*document) : UsageReading{};
}

UsageReading reading_from_claude_document(const json::Json& document) {
  const json::Json* cached = member(&document, "cachedUsageUtilization");
  if (cached == nullptr) return {};
  return parse_utilization(member(cached, "utilization"), fetch_time(member(cached, "fetchedAtMs")));
}

std::pair<std::string, std::string> Alert::notification_text() const {
  std::string_view word = window_word(window);
  if (const auto* threshold = std::get_if<Threshold>(&kind))
    return {label, fmt("{}% of the {} limit used", threshold->pct, word)};
  return {label, fmt("The {} limit has reset", word)};
}

AlertStep next_alerts(const AlertMemory& memory, std::span<const AlertRow> rows, uint64_t now) {
  // step.memory starts empty and takes in only slots seen in this call, so a row left out now is
  // forgotten and has no history when it returns.
  AlertStep step;
  for (const AlertRow& row : rows) {
    for (Window window : {Window::FiveHour, Window::Weekly}) {
      std::pair<std::string, Window> slot{row.key, window};
      auto found = memory.find(slot);
      // Three states: none for a slot without history, false for below the threshold, true for at
      // or above it. Readings of 75, 85 and 90 in one window give false, then true with a
      // Threshold alert, then true in silence. A first reading of 85 is remembered without an
      // alert.
      std::optional<bool> previous;
      if (found != memory.end()) previous = found->second;
      WindowFields fields = fields_of(row.reading, window);
      auto alert = [&](AlertKind kind) { step.alerts.push_back(Alert{row.key, row.label, kind, window}); };

      std::optional<bool> next;
      // Once the window is over its percentage is out of date and is ignored. Storing false keeps
      // the Reset alert from repeating and lets the next high reading alert again; a slot without
      // history stays without.
      if (window_over(fields, row.reading.fetched_at, now)) {
        if (previous == true) alert(Reset{});
        if (previous) next = false;
      } else if (!fields.pct) {
        // An unknown percentage changes nothing, so a gap in the data neither alerts nor loses the
        // state.
        next = previous;
      } else {
        bool high = *fields.pct >= k_threshold;
        if (high && previous == false) alert(Threshold{*fields.pct});
        // A fall below the threshold inside a running window is reported as a reset too.
        if (!high && previous == true) alert(Reset{});
        next = high;
      }
      if (next) step.memory.insert_or_assign(std::move(slot), *next);
    }
  }
  return step;
}

std::optional<uint32_t> percentage(const json::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Integers beyond 2^53 lose precision as doubles, but they are clamped anyway.
  double rounded = std::round(value->get<double>());
  // Negative values and NaN become 0, not none. Since rounding comes first, 79.5 counts as 80 and
  // reaches the threshold in next_alerts.
  if (!(rounded > 0)) return 0;
  // Clamping must precede the cast, since converting a double outside the integer's range is
  // undefined.
  if (rounded >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rounded);
}

}  // namespace engine::usage
