#pragma once
// Where the system keeps its files (the data home and the CLI root) and the escaping of values
// for the bash scripts it generates; shared by every module, and depending on none of them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace engine::cli {

// The refusal of everything that needs the data home when there is none.
inline constexpr std::string_view k_no_data_home =
    "No home folder found: set HOME or XDG_DATA_HOME to an absolute path.";

// The data home: an absolute XDG_DATA_HOME (trimmed), else HOME/.local/share.
std::filesystem::path xdg_data_home_from(const std::optional<std::string>& value, const std::filesystem::path& home);
// The user's home folder as an absolute path: HOME; when HOME is unset, USERPROFILE; else the
// password database's entry of this user. None when none of them is an absolute path.
std::optional<std::filesystem::path> user_home();
// The data home of this moment's environment, always an absolute path; fails with
// k_no_data_home when neither XDG_DATA_HOME nor the user's home gives one.
Result<std::filesystem::path> find_data_home();
// The same, or without one a place below /dev/null where nothing can be read or made, so that no
// file of the system ever lands below the working directory.
std::filesystem::path data_home();
// Fails with k_no_data_home when `data_home` is that place.
Status usable_data_home(const std::filesystem::path& data_home);

// Makes a value safe between double quotes in a bash script.
std::string sh_dq_escape(std::string_view text);

}  // namespace engine::cli

namespace engine::cli::imp_linux {

// <data home>/lumivara/cli, from the environment of this moment.
std::filesystem::path config_root();

}  // namespace engine::cli::imp_linux
