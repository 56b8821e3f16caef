/*
 * Searches the engine's CLI accounts by name and gives the first match's configuration folder, or
 * an error quoting the name.
 */
#include "app/lookups.h"

#include "engine/cli.h"
#include "engine/common/format.h"

namespace app {

engine::Result<std::filesystem::path> cli_config_dir(std::string_view name) {
  for (const auto& account : engine::cli::list())
    if (account.name == name) return std::filesystem::path(account.config_dir);
  return engine::fail(engine::fmt("No such CLI account: {}", name));
}

}  // namespace app
