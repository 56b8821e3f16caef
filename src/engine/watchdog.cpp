#include "engine/watchdog.h"

#include <algorithm>

namespace engine::watchdog {

namespace {

// How long after a version change a closed profile is still started again.
constexpr uint64_t k_reopen_window = 300;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool updated(const WatchState& state, const std::optional<std::string>& version) {
  return state.version && version && *state.version != *version;
}

std::pair<WatchState, std::vector<std::string>> tick(const WatchState& state, const WatchInput& input) {
  const bool changed = updated(state, input.version);
  std::vector<std::string> pending;
  uint64_t since;
  bool armed;
  std::vector<std::string> start;
  if (changed) {
    pending = state.running;
    since = input.now;
    armed = true;
  } else {
    pending = state.pending;
    since = state.since;
    armed = state.armed;
    if (!armed) pending.clear();
  }
  if (armed) {
    uint64_t elapsed = input.now > since ? input.now - since : 0;
    if (elapsed <= k_reopen_window) {
      std::vector<std::string> still;
      for (const auto& name : pending) {
        if (contains(input.excluded, name)) continue;
        if (contains(input.running, name)) still.push_back(name);
        else start.push_back(name);
      }
      pending = std::move(still);
    } else {
      pending.clear();
    }
  }
  WatchState next;
  next.armed = armed && !pending.empty();
  next.since = since;
  next.running = input.running;
  next.pending = std::move(pending);
  next.version = input.version ? input.version : state.version;
  return {std::move(next), std::move(start)};
}

}  // namespace engine::watchdog
