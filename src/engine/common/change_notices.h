#pragma once
// Whether anything changed in a set of folders since they were last looked at, as the kernel
// tells it (inotify), so that a listing in which nothing changed need not look at every item.
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/common/fs.h"

namespace engine::fs {

// Which changes in a watched folder count. A lock file's (a name ending in ".lock") never do: taking
// a turn opens it for writing, and it holds nothing anyone lists.
struct Interest {
  // Empty: every change of every entry, and of the folder itself. Otherwise only entries of these
  // names, whatever happens to them, and the folder itself being changed, moved or removed.
  std::vector<std::string> names;
  // With `names`: also any entry made, removed or renamed, whatever its name (they change the
  // folder's modification time).
  bool entries_made_or_removed = false;
};

// The notices of a set of watched folders. The kernel queues a notice within the call that makes
// the change, so a change made before `changed` is asked is always in its answer. Not thread-safe:
// its owner holds a lock around it.
class ChangeNotices {
 public:
  ChangeNotices();

  // Whether the kernel's notices could be had at all.
  bool usable() const { return m_fd.get() >= 0; }
  // Forgets every watch and every notice that came for them.
  void clear();
  // Watches a folder (links followed); false when it cannot be watched: there is no such folder,
  // the user's watches are used up, or it lies on a file system whose changes the kernel does not
  // all see (one mounted over the network, or through FUSE).
  bool watch(const std::filesystem::path& folder, Interest interest = {});
  // Whether a change that counts came since the watches were set or since the last call, which
  // takes every notice that came. A queue that overflowed, a watched folder gone or moved, and a
  // failure to read the notices count as changes.
  bool changed();

 private:
  UniqueFd m_fd;
  std::unordered_map<int, Interest> m_interests;  // by watch
};

}  // namespace engine::fs
