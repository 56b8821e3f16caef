// Finding an account or profile by the name the page shows.
#include "app/commands/lookups.h"

#include "engine/cli.h"
#include "engine/common/format.h"
#include "engine/linux.h"
#include "engine/platform.h"

namespace app {

engine::Result<std::filesystem::path> cli_config_dir(std::string_view name) {
  for (const auto& account : engine::cli::list())
    if (account.name == name) return std::filesystem::path(account.config_dir);
  return engine::fail(engine::fmt("No such CLI account: {}", name));
}

engine::Result<std::filesystem::path> desktop_data_dir(std::string_view name) {
  // The listing's rewrites of drifted files still happen; the plan usage, which only the
  // listing's readers want, is not read.
  for (const auto& profile : engine::platform::active().list(engine::linux::PlanUsage::Skip))
    if (profile.name == name) return std::filesystem::path(profile.data_path);
  return engine::fail(engine::fmt("No such profile: {}", name));
}

}  // namespace app
