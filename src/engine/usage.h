#pragma once
// Usage readings of one account, and the decision which usage notifications to raise.
#include <cstdint>
#include <optional>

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

// All five keys, an absent field as null.
json::Json to_json(const UsageReading& reading);

}  // namespace engine::usage
