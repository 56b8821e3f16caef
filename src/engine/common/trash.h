#pragma once
// A purge's trash. Before anything of an account or profile goes, its purge makes a trash beside
// the account folders that proves it is one (its name is the slug's keyed tag, which only this
// user's processes can make) and records which folder and files it claims (each by what tells a
// file from any other put at its place later); then the folder leaves view by one rename into the
// trash, the other files go, and only then are the folder and the trash renamed once more, to
// names that belong to no one, and erased. So a purge killed at any point leaves either the
// account whole or a trash that the next listing recognises and finishes. Finishing removes only
// what was claimed: a launcher or menu entry made later for a live account of the name is never
// touched, and a folder that merely bears such a name, the user's own or one a backup brought
// back without its proof, is never taken for trash.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace engine::trash {

// Where one kind of account keeps what a purge takes: the folder of the account folders, in which
// the trash lies, and for a slug its folder, its launcher (the file that makes it an account) and
// its other files, in that order.
struct Layout {
  std::filesystem::path parent;
  std::function<std::vector<std::filesystem::path>(std::string_view slug)> files_of;
};

// What a purge of one slug claimed, as its trash says.
class Claim {
 public:
  // One line of the record: a path's name, and what told it from any other when the purge began
  // (none when nothing was there).
  struct Entry;

  Claim(Claim&&) noexcept;
  Claim& operator=(Claim&&) noexcept;
  ~Claim();

  // The trash of the slug's purge, when one is there with its proof.
  static std::optional<Claim> find(const Layout& layout, std::string_view slug);

  // Whether the purge still holds the slug: the launcher it claimed is there, or it is gone and
  // nothing of a later account stands at the places of the others. A trash that a later account
  // of the name has taken the place of (as when a backup brings an earlier trash back) is an
  // earlier account's, which holds nothing but itself.
  bool holds() const;
  // Moves the folder into the trash, when the purge was cut short before that; only the folder
  // claimed is taken.
  Status take_folder() const;
  // Removes the file at `file` when it is the very one the purge claimed; anything else there,
  // or nothing, is left, and is success.
  Status remove(const std::filesystem::path& file) const;
  // Moves the folder back to its place and drops the claim, for a purge that cannot go on.
  Status restore() const;
  // Renames the folder and then the trash to names of no one's (".erase-<random>-<tag>") and
  // erases them. Fails without renaming, the claim kept, when the first rename fails; otherwise
  // with the erasing's text.
  Status erase() const;

 private:
  Claim(std::filesystem::path trash, std::vector<std::filesystem::path> files, std::vector<Entry> entries);
  std::filesystem::path inside() const;
  const Entry* entry_of(const std::filesystem::path& file) const;

  std::filesystem::path m_trash;
  std::vector<std::filesystem::path> m_files;  // as the layout gives them
  std::vector<Entry> m_entries;                // as the trash records them
};

// Whether a purge of `slug` is under way or was cut short: its trash is found and still holds it.
bool is_claimed(const Layout& layout, std::string_view slug);

// Makes the slug's trash with its record of the folder and files as they are, then moves the
// folder (a link as a link) into it; a missing folder leaves a trash without one, so that the
// purge is marked all the same. An earlier trash of the slug that holds nothing any more goes
// first; nothing else is ever replaced.
Status claim(const Layout& layout, std::string_view slug);

// What purges left in `parent`, with their proof: the slugs whose trash is there, what only waits
// to be erased, in the folder's order, and whether a claim left a temporary of the atomic writer.
struct Leftovers {
  std::vector<std::string> claimed;
  std::vector<std::filesystem::path> unclaimed;
  bool temporaries = false;

  bool empty() const { return claimed.empty() && unclaimed.empty() && !temporaries; }
};
Leftovers find(const std::filesystem::path& parent);
// Erases a leftover that only waits for it (`fs::remove_tree`).
Status erase(const std::filesystem::path& unclaimed);
// Removes the temporaries that claims cut short left in `parent`.
void sweep(const std::filesystem::path& parent);

// Finishes each purge under the layout that was cut short (a process killed in it, a file that
// could not go) with `finish(slug)`, and erases what only waits for it, in the turn that
// `take_turn` returns (a `Result`), taken only when there is anything to do. Returns the slugs
// whose purge still holds them, which no listing may show.
template <class TakeTurn, class Finish>
std::vector<std::string> finish_cut_short(const Layout& layout, TakeTurn take_turn, Finish finish) {
  const Leftovers left = find(layout.parent);
  if (left.empty()) return {};
  auto turn = take_turn();
  std::vector<std::string> still;
  // Busy elsewhere: nothing is finished now, and none of the purges that hold is shown as an account.
  if (turn)
    for (const std::string& slug : left.claimed) (void)finish(slug);
  for (const std::string& slug : left.claimed)
    if (is_claimed(layout, slug)) still.push_back(slug);
  if (!turn) return still;
  for (const std::filesystem::path& path : left.unclaimed) (void)erase(path);
  if (left.temporaries) sweep(layout.parent);
  return still;
}

}  // namespace engine::trash
