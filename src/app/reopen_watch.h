#pragma once
// What the reopen-after-update watchdog sees of Claude Desktop each tick: an identity of the
// installed program, the profiles that run, and the profiles the user quit through Lumivara.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/linux.h"

namespace app::reopen_watch {

struct Sight {
  std::optional<std::string> version;  // the installed program's identity; none without one
  std::vector<std::string> running;    // display names, as `launch` takes them back
};

// Text that changes whenever an update replaces the program at `bin`: its real path (links
// resolved), size and modification time. None without a program, or while it cannot be read.
std::optional<std::string> program_identity(const std::optional<std::filesystem::path>& bin);

// The program's identity and the running profiles, from the scan listings share while it is
// younger than `max_scan_age`.
Sight look(const engine::linux::Linux& platform, std::chrono::milliseconds max_scan_age);

// Quits a profile at the user's request and remembers it, so the watchdog never starts it again
// on its own. The quit command and the tray's quit both come here.
engine::Status quit_by_hand(const engine::linux::Linux& platform, std::string_view name);

// The profiles quit by hand since the last call, each once; any thread.
std::vector<std::string> take_quits_by_hand();

}  // namespace app::reopen_watch
