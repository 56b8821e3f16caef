// Commands: Session listing and copying.
#include "app/commands.h"

namespace app {

std::span<const CommandRow> session_commands() { return {}; }

}  // namespace app
