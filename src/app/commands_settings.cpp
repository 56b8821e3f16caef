// Commands: Desktop settings, link routing and application preferences.
#include "app/commands.h"

namespace app {

std::span<const CommandRow> settings_commands() { return {}; }

}  // namespace app
