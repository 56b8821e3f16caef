#include "engine/linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/cli.h"
#include "engine/common/fs.h"
#include "engine/common/text.h"
#include "engine/desktop_prefs.h"
#include "engine/platform.h"

namespace engine::linux {

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  static std::atomic<std::uint64_t> SEQ{0};
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) return fail("Bad path.");
  std::uint64_t seq = SEQ.fetch_add(1);
  std::filesystem::path tmp =
      path.parent_path() / (name + "." + std::to_string(::getpid()) + "-" + std::to_string(seq) + ".tmp");

  // Created new and never through a link, so a name planted beside the target cannot redirect
  // the write; private until the contents are complete.
  int fd = TRY(fs::create_new(tmp, 0600));
  auto written = fs::write_all(fd, bytes);
  if (written && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) written = fail(fs::os_error(errno));
  if (::close(fd) != 0 && written) written = fail(fs::os_error(errno));
  if (!written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(fs::os_error(errno));
  return {};
}

Status private_dir(const std::filesystem::path& path) {
  TRY(fs::create_dirs(path));
  if (::chmod(path.c_str(), 0700) != 0) return fail(fs::os_error(errno));
  return {};
}

namespace {

struct SystemRoot {
  std::mutex mutex;
  std::filesystem::path root = "/";
};

// Built on first use, so a lookup made while other globals are constructed still finds it.
SystemRoot& system_root_slot() {
  static SystemRoot slot;
  return slot;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::filesystem::path> look_up_bin() {
  if (auto custom = desktop_prefs::get_custom_exe(); custom && is_file(*custom)) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(*custom, ec);
    return ec ? std::filesystem::path(*custom) : resolved;
  }
  for (const char* fixed : {"/usr/bin/claude-desktop", "/usr/lib/claude-desktop/claude-desktop"}) {
    auto path = system_path(fixed);
    if (is_file(path)) return path;
  }
  auto which = platform::run("which", {"claude-desktop"});
  if (!which.success) return std::nullopt;
  std::string_view line = which.output;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  if (line.empty() || !is_file(std::filesystem::path(line))) return std::nullopt;
  return std::filesystem::path(line);
}

}  // namespace

std::filesystem::path system_root() {
  SystemRoot& slot = system_root_slot();
  std::lock_guard lock(slot.mutex);
  return slot.root;
}

void set_system_root(std::filesystem::path root) {
  SystemRoot& slot = system_root_slot();
  std::lock_guard lock(slot.mutex);
  slot.root = std::move(root);
}

std::filesystem::path system_path(std::string_view absolute) {
  return system_root() / std::filesystem::path(absolute).relative_path();
}

BinCache BIN_CACHE;

void forget_bin() {
  std::lock_guard lock(BIN_CACHE.mutex);
  BIN_CACHE.slot.reset();
}

Linux Linux::from_environment() {
  const char* raw = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> value;
  if (raw && text::is_valid_utf8(raw)) value = raw;
  return Linux(cli::xdg_data_home_from(value, platform::home()));
}

std::optional<std::filesystem::path> Linux::bin() {
  // Held across the whole lookup, so concurrent first lookups all see one result.
  std::lock_guard lock(BIN_CACHE.mutex);
  if (!BIN_CACHE.slot) BIN_CACHE.slot = look_up_bin();
  return *BIN_CACHE.slot;
}

bool Linux::claude_found() const { return bin().has_value(); }

deeplink_linux::DeepLinkStatus Linux::deeplink_status() const { return deeplink_linux::status(m_data_home); }

Status Linux::set_deeplink_broker(bool on) const { return deeplink_linux::set_enabled(m_data_home, on, bin()); }

void Linux::reclaim_scheme_after_launch(std::filesystem::path data_home, std::optional<std::filesystem::path> bin,
                                        std::span<const std::chrono::milliseconds> delays) {
  std::vector<std::chrono::milliseconds> pauses(delays.begin(), delays.end());
  try {
    std::thread([data_home = std::move(data_home), bin = std::move(bin), pauses = std::move(pauses)] {
      for (auto pause : pauses) {
        std::this_thread::sleep_for(pause);
        deeplink_linux::reassert(data_home, bin);
      }
    }).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "lumivara: link re-assert thread: %s\n", error.what());
  }
}

}  // namespace engine::linux

namespace engine::platform {

linux::Linux active() { return linux::Linux::from_environment(); }

}  // namespace engine::platform
