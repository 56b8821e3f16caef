#include "engine/usage.h"

namespace engine::usage {

namespace {
template <class T>
json::Json optional_value(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}
}  // namespace

json::Json to_json(const UsageReading& reading) {
  return json::Json{{"session_pct", optional_value(reading.session_pct)},
                    {"weekly_pct", optional_value(reading.weekly_pct)},
                    {"session_resets_at", optional_value(reading.session_resets_at)},
                    {"weekly_resets_at", optional_value(reading.weekly_resets_at)},
                    {"fetched_at", optional_value(reading.fetched_at)}};
}

}  // namespace engine::usage
