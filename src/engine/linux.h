#pragma once
// The Linux side of the Desktop profile platform.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "engine/common/result.h"
#include "engine/deeplink_linux.h"

namespace engine::linux {

// Writes a whole file through a temporary sibling "<file name>.<pid>-<seq>.tmp", gives it exactly
// `mode` and renames it over `path`. Nothing is flushed to disk, and a temporary file left by a
// failed step stays behind. Fails with "Bad path." when the file name is missing or not UTF-8.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Creates `path` with its missing parents (default mode) and sets `path` itself to 0700.
Status private_dir(const std::filesystem::path& path);

// Root of the fixed system paths (/usr/bin/claude-desktop, the hicolor icons, /proc): "/", moved only by tests.
std::filesystem::path system_root();
void set_system_root(std::filesystem::path root);
// An absolute system path such as "/usr/bin/claude-desktop", under the system root.
std::filesystem::path system_path(std::string_view absolute);

// The Claude Desktop executable lookup, shared by the whole process: empty until the first
// lookup, then the executable or nullopt for "not found", kept until `forget_bin`.
struct BinCache {
  std::mutex mutex;
  std::optional<std::optional<std::filesystem::path>> slot;
};
extern BinCache BIN_CACHE;
// Puts the lookup back to "not looked up yet", so the next `Linux::bin` searches again.
void forget_bin();

// The Desktop profile platform. It holds only the data home and reads the disk afresh for every
// operation; callers take a new one per operation.
class Linux {
 public:
  explicit Linux(std::filesystem::path data_home) : m_data_home(std::move(data_home)) {}
  // The data home of this moment's environment.
  static Linux from_environment();

  const std::filesystem::path& data_home() const { return m_data_home; }

  // The Claude Desktop executable: the custom one from the desktop settings, the standard
  // install locations, then `which`. Looked up once per process; a missing one stays missing.
  static std::optional<std::filesystem::path> bin();
  bool claude_found() const;

  deeplink_linux::DeepLinkStatus deeplink_status() const;
  Status set_deeplink_broker(bool on) const;

  // Starts a detached thread that re-asserts the claude:// handler after each of `delays`, so a
  // handler registered by a starting Claude Desktop is taken back. Owns copies of its arguments.
  static void reclaim_scheme_after_launch(std::filesystem::path data_home, std::optional<std::filesystem::path> bin,
                                          std::span<const std::chrono::milliseconds> delays =
                                              deeplink_linux::REASSERT_DELAYS);

 private:
  std::filesystem::path m_data_home;
};

}  // namespace engine::linux
