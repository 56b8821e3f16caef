#pragma once
// The Linux side of the CLI accounts.
#include <filesystem>

namespace engine::cli::imp_linux {

// <data home>/lumivara/cli, from the environment of this moment.
std::filesystem::path config_root();

}  // namespace engine::cli::imp_linux
