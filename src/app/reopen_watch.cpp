// The reopen-after-update watchdog's view of Claude Desktop, and the quits it must leave alone.
#include "app/reopen_watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "engine/common/format.h"
#include "engine/common/resolve.h"

namespace app::reopen_watch {

namespace {

// The profiles quit by hand that the background loop has not taken yet.
struct QuitsByHand {
  std::mutex mutex;
  std::vector<std::string> names;
};
QuitsByHand QUITS;

void note_quit(std::string name) {
  std::lock_guard lock(QUITS.mutex);
  if (std::find(QUITS.names.begin(), QUITS.names.end(), name) == QUITS.names.end())
    QUITS.names.push_back(std::move(name));
}

}  // namespace

std::optional<std::string> program_identity(const std::optional<std::filesystem::path>& bin) {
  if (!bin) return std::nullopt;
  // An update may leave the path as it was and point it, through a link, at a new copy.
  const auto real = engine::fs::chase(*bin, {.whole = true});
  if (!real) return std::nullopt;
  struct stat st;
  if (::stat(real->c_str(), &st) != 0) return std::nullopt;
  return engine::fmt("{} {}.{} {}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, real->string());
}

engine::Status quit_by_hand(const engine::linux::Linux& platform, std::string_view name) {
  // The watchdog compares display names, and the caller may have named the profile another way.
  const auto slug = platform.existing_slug(name);
  std::optional<std::string> shown;
  if (slug) shown = platform.name_of(*slug);
  // Noted as the quit starts, for a tick that finds the profile gone while it winds down, and again
  // once it is over, for the tick after one that still saw it running.
  if (shown) note_quit(*shown);
  engine::Status quit = platform.quit(name);
  if (shown) note_quit(*shown);
  return quit;
}

std::vector<std::string> take_quits_by_hand() {
  std::lock_guard lock(QUITS.mutex);
  return std::exchange(QUITS.names, {});
}

}  // namespace app::reopen_watch
