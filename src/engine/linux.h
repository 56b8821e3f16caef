#pragma once
// The Linux side of the Desktop profile platform.
#include <filesystem>
#include <string_view>

#include "engine/common/result.h"

namespace engine::linux {

// Writes a whole file through a temporary sibling "<file name>.<pid>-<seq>.tmp", gives it exactly
// `mode` and renames it over `path`. Nothing is flushed to disk, and a temporary file left by a
// failed step stays behind. Fails with "Bad path." when the file name is missing or not UTF-8.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Creates `path` with its missing parents (default mode) and sets `path` itself to 0700.
Status private_dir(const std::filesystem::path& path);

}  // namespace engine::linux
