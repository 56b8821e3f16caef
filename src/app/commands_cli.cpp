// Commands: CLI accounts, providers, saved models and terminals.
#include "app/commands.h"

namespace app {

std::span<const CommandRow> cli_commands() { return {}; }

}  // namespace app
