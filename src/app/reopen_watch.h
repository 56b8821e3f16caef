#pragma once
// What the reopen-after-update watchdog sees of Claude Desktop each tick: an identity of the
// installed program, and the profiles the user quit through Lumivara.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"
#include "engine/linux/linux.h"

namespace app::reopen_watch {

// Text that changes whenever an update replaces the program at `bin`: its real path (links
// resolved), size and modification time. None without a program, or while it cannot be read.
std::optional<std::string> program_identity(const std::optional<std::filesystem::path>& bin);

// Quits a profile at the user's request and remembers it, so the watchdog never starts it again
// on its own. The quit command and the tray's quit both come here.
engine::Status quit_by_hand(const engine::linux::Linux& platform, std::string_view name);

// The profiles quit by hand since the last call, each once; any thread.
std::vector<std::string> take_quits_by_hand();

}  // namespace app::reopen_watch
