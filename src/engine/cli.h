#pragma once
// CLI accounts: the shared routines of the data home and script escaping.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine::cli {

// The data home: an absolute XDG_DATA_HOME (trimmed), else HOME/.local/share.
std::filesystem::path xdg_data_home_from(const std::optional<std::string>& value, const std::filesystem::path& home);

// Makes a value safe between double quotes in a bash script.
std::string sh_dq_escape(std::string_view text);

}  // namespace engine::cli
