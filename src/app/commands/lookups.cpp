// Finding an account or profile by the name the page shows.
#include "app/commands/lookups.h"

#include "engine/cli.h"
#include "engine/common/format.h"
#include "engine/linux.h"
#include "engine/platform.h"

namespace app {

namespace {

// A NUL cannot belong to a name the page shows.
bool holds_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

}  // namespace

engine::Result<std::filesystem::path> cli_config_dir(std::string_view name) {
  if (!holds_nul(name)) {
    const auto accounts = engine::cli::list();
    // Only accounts left by earlier versions can share a name: of those, the one every other
    // command acts on.
    const std::string chosen = engine::cli::resolve_slug(name);
    const engine::cli::CliProfile* found = nullptr;
    for (const auto& account : accounts)
      if (account.name == name && (!found || account.slug == chosen)) found = &account;
    if (found) return std::filesystem::path(found->config_dir);
  }
  return engine::fail(engine::fmt("No such CLI account: {}", name));
}

engine::Result<std::filesystem::path> desktop_data_dir(std::string_view name) {
  if (!holds_nul(name))
    for (const auto& profile : engine::platform::active().list())
      if (profile.name == name) return std::filesystem::path(profile.data_path);
  return engine::fail(engine::fmt("No such profile: {}", name));
}

}  // namespace app
