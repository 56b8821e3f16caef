// Following a path's links, once, by one set of rules.
#include "engine/common/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "engine/common/format.h"
#include "engine/common/fs.h"

namespace engine::fs {

namespace {

// As the kernel's own limit on links met in one path.
constexpr int k_max_hops = 40;

// The path the links of the last component name, hop by hop, ending at the first that is no link
// (or is not there).
Result<stdfs::path> last_hop(const stdfs::path& path) {
  stdfs::path at = path;
  for (int hops = 0; hops < k_max_hops; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    stdfs::path next = stdfs::read_symlink(at, ec);
    if (ec) return fail(os_error(ec));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return fail(os_error(ELOOP));
}

// The path with no link left in it; none when it cannot be resolved, and errno says why.
std::optional<stdfs::path> real_path(const stdfs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  stdfs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

std::unexpected<std::string> refuse_dangling(const stdfs::path& link) {
  std::error_code ec;
  return fail(
      fmt("{} is a symbolic link to {}, which does not exist.", link.string(), stdfs::read_symlink(link, ec).string()));
}

std::unexpected<std::string> refuse_link_for_folder(const stdfs::path& path) {
  return fail(fmt("{} is a symbolic link, not a folder.", path.string()));
}

Result<stdfs::path> chase(const stdfs::path& path, const Chase& how) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return path;
  if (!S_ISLNK(st.st_mode)) return how.whole ? real_path(path).value_or(path) : path;
  if (how.own_links_only && st.st_uid != ::geteuid())
    return fail(fmt("{} is a symbolic link that another user made.", path.string()));
  std::optional<stdfs::path> resolved = real_path(path);
  if (!resolved) {
    const int err = errno;
    if (err != ENOENT) return fail(fmt("{} is a symbolic link that cannot be followed: {}", path.string(), os_error(err)));
    if (!how.dangling_ok) return refuse_dangling(path);
    return last_hop(path);
  }
  stdfs::path target = std::move(*resolved);
  if (how.folder) {
    if (::stat(target.c_str(), &st) != 0) return fail(os_error(errno));
    if (!S_ISDIR(st.st_mode))
      return fail(fmt("{} is a symbolic link to {}, which is not a folder.", path.string(), target.string()));
  }
  return target;
}

Result<stdfs::path> user_link_target(const stdfs::path& dir) {
  return chase(dir, {.own_links_only = true, .folder = true});
}

bool is_within(const stdfs::path& path, const stdfs::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

bool LinkBounds::allows(const stdfs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
  auto end = chase(path, {.dangling_ok = true});
  if (!end || ::stat(end->c_str(), &info) != 0) return true;
  if (!m_account.empty()) {
    // Resolved only once a link is met, which is rare; an account that does not exist yet holds
    // nothing a link could lead into.
    std::error_code ec;
    stdfs::path account = stdfs::weakly_canonical(m_account, ec);
    if (!ec) m_roots.push_back(std::move(account));
    m_account.clear();
  }
  return std::ranges::any_of(m_roots, [&](const stdfs::path& root) { return is_within(*end, root); });
}

}  // namespace engine::fs
