#pragma once
// The root under which every fixed system path is looked up (installed programs, icons, /proc),
// so tests can stand a private tree in for the machine's own.
#include <filesystem>
#include <string_view>

namespace engine::linux {

// "/", moved only by tests.
std::filesystem::path system_root();
void set_system_root(std::filesystem::path root);
// An absolute system path such as "/usr/bin/claude-desktop", under the system root.
std::filesystem::path system_path(std::string_view absolute);

}  // namespace engine::linux
