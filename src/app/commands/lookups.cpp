// Finding an account or profile by the name the page shows.
#include "app/commands/lookups.h"

#include "engine/cli/cli.h"
#include "engine/common/format.h"
#include "engine/common/text.h"
#include "engine/linux/linux.h"
#include "engine/platform.h"

namespace app {

namespace {

// A NUL cannot belong to a name the page shows.
bool holds_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

}  // namespace

engine::Result<std::filesystem::path> cli_config_dir(std::string_view name) {
  if (auto dir = engine::cli::config_dir_of(name)) return std::move(*dir);
  return engine::fail(engine::cli::no_such_account(name));
}

engine::Result<std::filesystem::path> desktop_data_dir(std::string_view name) {
  // The listing's rewrites of drifted files still happen; the plan usage, which only the
  // listing's readers want, is not read.
  if (!holds_nul(name))
    for (const auto& profile : engine::platform::active().list(engine::linux::PlanUsage::Skip))
      if (profile.name == name) return std::filesystem::path(profile.data_path);
  return engine::fail(engine::fmt("No such profile: {}", engine::text::bounded(name)));
}

}  // namespace app
