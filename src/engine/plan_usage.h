#pragma once
// Claude Desktop's plan-usage history of a profile: the utilization of its newest sample.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/common/fs.h"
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

// The wall clock that the change times of files are compared with.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The readings of profiles' histories, each kept in memory while its file stays unchanged (the
// same `fs::FileKey`) once it had settled for two seconds by `clock` before it was read: an
// unchanged history costs one lstat. A listing's readings are those of every profile in their
// folders, so the others kept there, of profiles gone since, are forgotten: the memory holds one
// reading per profile however many there are. Any thread.
class ReadingCache {
 public:
  explicit ReadingCache(Clock clock = std::chrono::system_clock::now);

  // The reading of the history in a profile's data directory; every problem gives absent fields.
  usage::UsageReading read(const std::filesystem::path& data_dir);
  // The readings of all the profiles of their folders, in their order, their histories read side
  // by side.
  std::vector<usage::UsageReading> read_all(std::span<const std::filesystem::path> data_dirs);
  // The readings of all the profiles of their folders when none of them means reading a history
  // file, each kept or, without a history, absent; none when some history changed or was never
  // read.
  std::optional<std::vector<usage::UsageReading>> kept_all(std::span<const std::filesystem::path> data_dirs);

 private:
  struct Remembered {
    fs::FileKey key;
    usage::UsageReading reading;
  };

  std::optional<usage::UsageReading> remembered(const std::filesystem::path& file);
  std::optional<usage::UsageReading> remembered(const std::filesystem::path& file, const struct stat& st);
  // Reads a history, into `scratch` when there is one, and keeps its reading once it has settled.
  usage::UsageReading read_history(const std::filesystem::path& file, fs::FileBytes* scratch);
  // Forgets the readings kept for other profiles of the folders of `files`, the histories of a
  // listing.
  void keep_only(std::span<const std::filesystem::path> files);

  Clock m_clock;
  std::mutex m_mutex;
  std::unordered_map<std::string, Remembered> m_remembered;
};

}  // namespace engine::plan_usage

namespace engine::platform {

// The latest plan usage Claude Desktop recorded for a profile, through the process's one
// `plan_usage::ReadingCache`; every problem gives absent fields.
usage::UsageReading read_plan_reading(const std::filesystem::path& data_dir);
// The readings of several profiles, in their order, their histories read side by side.
std::vector<usage::UsageReading> read_plan_readings(std::span<const std::filesystem::path> data_dirs);
// Those readings when every one is kept in memory or has no history, so that none is read.
std::optional<std::vector<usage::UsageReading>> kept_plan_readings(std::span<const std::filesystem::path> data_dirs);

}  // namespace engine::platform
