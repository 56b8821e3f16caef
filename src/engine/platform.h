#pragma once
// The seam between the application and the Claude Desktop profile machinery, and the small
// blocking routines the whole engine shares.
#include <filesystem>
#include <string>

namespace engine::platform {

// HOME, or "." when it is unset or not valid UTF-8.
std::filesystem::path home();

}  // namespace engine::platform
