#pragma once
// Reopens the Desktop profiles that an update of Claude Desktop closed: a pure step function
// whose state the background loop keeps between ticks.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine::watchdog {

struct WatchState {
  bool armed = false;
  uint64_t since = 0;                // when the version change was seen, Unix seconds
  std::vector<std::string> running;  // profiles running at the previous step
  std::vector<std::string> pending;  // profiles still waiting to be started again
  std::optional<std::string> version;

  bool operator==(const WatchState&) const = default;
};

struct WatchInput {
  std::optional<std::string> version;
  std::vector<std::string> running;
  std::vector<std::string> excluded;  // never started again by the watchdog
  uint64_t now = 0;
};

// Whether the program's identity `version` tells of an update since the state's last step: both
// known, and different.
bool updated(const WatchState& state, const std::optional<std::string>& version);

// One step: the new state and the profiles to start now, in pending order.
std::pair<WatchState, std::vector<std::string>> tick(const WatchState& state, const WatchInput& input);

}  // namespace engine::watchdog
