#pragma once
// A purge's trash. The folder of an account or profile leaves view by one rename within its own
// folder before anything else of the purge happens, under a name that says whose purge it is; its
// other files go next, and only then is it renamed once more, to a name that belongs to no one,
// and erased. So a purge killed at any point leaves either the account whole or a trash that the
// next listing recognises: while the claimed trash is there, the launcher and the other files of
// that slug still belong to the purged one, and whoever finds it finishes that purge.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace engine::trash {

// "<parent>/.purge-<slug>": no slug begins with a dot, so no listing takes it for an account or a
// profile, and it is never longer than the lock file of the slug's own files.
std::filesystem::path claimed(const std::filesystem::path& parent, std::string_view slug);
// Whether a purge of `slug` under `parent` is under way or was cut short.
bool is_claimed(const std::filesystem::path& parent, std::string_view slug);

// Moves `dir` (a link as a link) to the claimed trash of `slug` in its folder, never over anything
// there; a missing `dir` leaves an empty claimed trash, so that the purge is marked all the same.
Status claim(const std::filesystem::path& dir, std::string_view slug);
// Moves the claimed trash back to `dir`, for a purge that cannot go on.
Status restore(const std::filesystem::path& dir, std::string_view slug);
// Renames the claimed trash to a name of no one's (".erase-<pid>-<n>") and erases it. Fails
// without renaming, the claim kept, when the rename fails; otherwise with the erasing's text.
Status unclaim_and_erase(const std::filesystem::path& parent, std::string_view slug);
// Erases trash that no one claims (`fs::remove_tree`).
Status erase(const std::filesystem::path& unclaimed);

// What purges left in `parent`: the slugs whose claimed trash is there, and the trash that only
// waits to be erased, in the folder's order.
struct Leftovers {
  std::vector<std::string> claimed;
  std::vector<std::filesystem::path> unclaimed;

  bool empty() const { return claimed.empty() && unclaimed.empty(); }
};
Leftovers find(const std::filesystem::path& parent);

// Finishes each purge under `parent` that was cut short (a process killed in it, a file that
// could not go) with `finish(slug)`, and erases the trash that only waits for it, in the turn
// that `take_turn` returns (a `Result`), taken only when there is anything to do. Returns the slugs whose
// purge is still not finished, which no listing may show.
template <class TakeTurn, class Finish>
std::vector<std::string> finish_cut_short(const std::filesystem::path& parent, TakeTurn take_turn, Finish finish) {
  const Leftovers left = find(parent);
  if (left.empty()) return {};
  auto turn = take_turn();
  // Busy elsewhere: nothing is finished now, and none of those purges is shown as an account.
  if (!turn) return left.claimed;
  std::vector<std::string> still;
  for (const std::string& slug : left.claimed) {
    if (is_claimed(parent, slug)) (void)finish(slug);
    if (is_claimed(parent, slug)) still.push_back(slug);
  }
  for (const std::filesystem::path& path : left.unclaimed) (void)erase(path);
  return still;
}

}  // namespace engine::trash
