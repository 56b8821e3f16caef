#include "engine/common/change_notices.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace engine::fs {

namespace {

constexpr uint32_t k_watched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t k_made_or_removed = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// A file system whose files may change without the kernel here seeing it: a network share, or
// one served by a program of its own.
bool changes_unseen(const std::filesystem::path& folder) {
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool counts(const Interest& interest, const inotify_event& event) {
  if (event.len == 0) return true;  // a change of the folder itself
  const std::string_view name(event.name);
  // A turn's lock file is opened for writing by whoever takes the turn, a listing too; it holds
  // nothing anyone lists.
  if (name.ends_with(".lock")) return false;
  if (interest.names.empty()) return true;
  if (std::find(interest.names.begin(), interest.names.end(), name) != interest.names.end()) return true;
  return interest.entries_made_or_removed && (event.mask & k_made_or_removed);
}

}  // namespace

ChangeNotices::ChangeNotices() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void ChangeNotices::clear() {
  // A new queue is one call, where taking each watch off is one a folder.
  m_fd = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  m_interests.clear();
}

bool ChangeNotices::watch(const std::filesystem::path& folder, Interest interest) {
  if (!usable()) return false;
  const int wd = ::inotify_add_watch(m_fd.get(), folder.c_str(), k_watched);
  if (wd < 0) return false;
  if (changes_unseen(folder)) return false;
  // One folder watched twice, or reached by two paths, has one watch: what counts for either counts.
  auto [it, added] = m_interests.try_emplace(wd, interest);
  if (!added) {
    Interest& held = it->second;
    if (held.names.empty() || interest.names.empty()) {
      held = Interest{};
    } else {
      held.names.insert(held.names.end(), interest.names.begin(), interest.names.end());
      held.entries_made_or_removed = held.entries_made_or_removed || interest.entries_made_or_removed;
    }
  }
  return true;
}

bool ChangeNotices::changed() {
  if (!usable()) return true;
  bool any = false;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return any || errno != EAGAIN;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        any = true;
        continue;
      }
      auto interest = m_interests.find(event->wd);
      if (interest == m_interests.end() || counts(interest->second, *event)) any = true;
    }
  }
}

}  // namespace engine::fs
