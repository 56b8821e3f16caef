// Commands: Desktop profiles and their sessions.
#include "app/commands.h"

namespace app {

std::span<const CommandRow> desktop_commands() { return {}; }

}  // namespace app
