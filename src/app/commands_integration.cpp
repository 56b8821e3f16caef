// Commands: IDEs, workspaces, browsers, the opener and the update check.
#include "app/commands.h"

namespace app {

std::span<const CommandRow> integration_commands() { return {}; }

}  // namespace app
