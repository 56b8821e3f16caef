#pragma once
// Claude Desktop's plan-usage history of a profile: the utilization of its newest sample.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/json.h"
#include "engine/usage.h"

namespace engine::plan_usage {

// The reading the whole text of a history gives: taken from the sample with the greatest "t"
// (the later one of equal times) of the top-level "samples" array; every field is absent when
// the text is not one JSON object with such a non-empty array.
usage::UsageReading reading_of(std::string_view history);

// Unix seconds of a sample's "t" (milliseconds since the epoch): truncated, saturated to 64 bits,
// absent for anything but a number after the epoch.
std::optional<uint64_t> sample_secs(const json::Json& t);

}  // namespace engine::plan_usage

namespace engine::platform {

// The latest plan usage Claude Desktop recorded for a profile; every problem gives absent fields.
// The reading of a history that has not changed since it was read (same device, inode, size,
// modification and change time, and settled for two seconds before that read) is taken from
// memory at the cost of one lstat.
usage::UsageReading read_plan_reading(const std::filesystem::path& data_dir);
// The readings of several profiles, in their order, their histories read side by side.
std::vector<usage::UsageReading> read_plan_readings(std::span<const std::filesystem::path> data_dirs);

}  // namespace engine::platform
