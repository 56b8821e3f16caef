#include "engine/usage.h"

namespace engine::usage {

json::Json to_json(const UsageReading& reading) {
  return json::Json{{"session_pct", json::nullable(reading.session_pct)},
                    {"weekly_pct", json::nullable(reading.weekly_pct)},
                    {"session_resets_at", json::nullable(reading.session_resets_at)},
                    {"weekly_resets_at", json::nullable(reading.weekly_resets_at)},
                    {"fetched_at", json::nullable(reading.fetched_at)}};
}

}  // namespace engine::usage
