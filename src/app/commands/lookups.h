#pragma once
// The session commands name an account or profile by the display name the page shows; these find
// its directory in a fresh listing.
#include <filesystem>
#include <string_view>

#include "engine/common/result.h"

namespace app {

// The configuration directory of the CLI account shown exactly as `name`.
engine::Result<std::filesystem::path> cli_config_dir(std::string_view name);
// The data directory of the Desktop profile shown exactly as `name`.
engine::Result<std::filesystem::path> desktop_data_dir(std::string_view name);

}  // namespace app
