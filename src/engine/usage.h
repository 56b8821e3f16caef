#pragma once
// Usage readings of one account, and the decision which usage notifications to raise.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/json.h"

namespace engine::usage {

// One account's usage at one moment; an absent field is not available.
struct UsageReading {
  std::optional<uint32_t> session_pct;
  std::optional<uint32_t> weekly_pct;
  std::optional<uint64_t> session_resets_at;
  std::optional<uint64_t> weekly_resets_at;
  std::optional<uint64_t> fetched_at;

  bool operator==(const UsageReading&) const = default;
};

// A JSON number as a whole percentage: rounded half away from zero, held to 0..4294967295;
// absent for anything else.
std::optional<uint32_t> percentage(const json::Json* value);

// All five keys, an absent field as null.
json::Json to_json(const UsageReading& reading);

// The usage service's answer (or the CLI tool's cached copy of it); no answer leaves every field
// but `fetched_at` absent.
UsageReading parse_utilization(const json::Json* answer, std::optional<uint64_t> fetched_at);

// The cached reading in the whole text of an account's `.claude.json`, and in its parsed document.
UsageReading reading_from_claude_json(std::string_view text);
UsageReading reading_from_claude_document(const json::Json& document);

// The two usage limits, in this order.
enum class Window { FiveHour, Weekly };

// A window's usage reached the threshold, with the percentage that reached it.
struct Threshold {
  uint32_t pct = 0;
  bool operator==(const Threshold&) const = default;
};
// A window that had reached the threshold has reset.
struct Reset {
  bool operator==(const Reset&) const = default;
};
using AlertKind = std::variant<Threshold, Reset>;

struct Alert {
  std::string key;    // board key: "desktop:<slug>" or "cli:<slug>"
  std::string label;  // notification title
  AlertKind kind;
  Window window;

  // (title, body) of the desktop notification.
  std::pair<std::string, std::string> notification_text() const;

  bool operator==(const Alert&) const = default;
};

// Per (board key, window): true once the window reached the threshold and has not reset since,
// false while below it; a missing pair has not been seen yet.
using AlertMemory = std::map<std::pair<std::string, Window>, bool>;

struct AlertRow {
  std::string key;
  std::string label;
  UsageReading reading;
};

struct AlertStep {
  AlertMemory memory;
  std::vector<Alert> alerts;  // in the order they arose
};

// One step of the alert rules; `memory` is the previous step's and is left unchanged.
// `now` is Unix seconds.
AlertStep next_alerts(const AlertMemory& memory, std::span<const AlertRow> rows, uint64_t now);

}  // namespace engine::usage
