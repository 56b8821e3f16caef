#pragma once
// Where the system keeps its files (the data home and the CLI root) and the escaping of values
// for the bash scripts it generates; shared by every module, and depending on none of them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine::cli {

// The data home: an absolute XDG_DATA_HOME (trimmed), else HOME/.local/share.
std::filesystem::path xdg_data_home_from(const std::optional<std::string>& value, const std::filesystem::path& home);
// The data home of this moment's environment.
std::filesystem::path data_home();

// Makes a value safe between double quotes in a bash script.
std::string sh_dq_escape(std::string_view text);

}  // namespace engine::cli

namespace engine::cli::imp_linux {

// <data home>/lumivara/cli, from the environment of this moment.
std::filesystem::path config_root();

}  // namespace engine::cli::imp_linux
