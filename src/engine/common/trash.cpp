#include "engine/common/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "engine/common/format.h"
#include "engine/common/fs.h"

namespace engine::trash {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view k_claimed_prefix = ".purge-";
constexpr std::string_view k_unclaimed_prefix = ".erase-";

std::atomic<uint64_t> g_unclaimed_seq{0};

// Only names of the forms made here count, so that no other file (a lock file beside a folder
// whose name begins with "purge-", say) is ever taken for trash.
bool is_slug(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_unclaimed_suffix(std::string_view text) {
  const size_t dash = text.find('-');
  auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(text.substr(0, dash)) && digits(text.substr(dash + 1));
}

// A rename that never replaces what is at `to`. A file system that cannot promise that gets the
// plain rename, which still never replaces a folder that holds anything.
int rename_new(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

}  // namespace

stdfs::path claimed(const stdfs::path& parent, std::string_view slug) {
  return parent / (std::string(k_claimed_prefix) + std::string(slug));
}

bool is_claimed(const stdfs::path& parent, std::string_view slug) {
  struct stat st;
  return ::lstat(claimed(parent, slug).c_str(), &st) == 0;
}

Status claim(const stdfs::path& dir, std::string_view slug) {
  const stdfs::path parent = dir.parent_path();
  const stdfs::path trash = claimed(parent, slug);
  if (rename_new(dir, trash) == 0) return {};
  if (errno != ENOENT) return fail(fs::os_error(errno));
  struct stat st;
  if (::lstat(parent.c_str(), &st) != 0) TRY(fs::private_dir(parent));
  if (::mkdir(trash.c_str(), 0700) != 0) return fail(fs::os_error(errno));
  return {};
}

Status restore(const stdfs::path& dir, std::string_view slug) {
  if (rename_new(claimed(dir.parent_path(), slug), dir) != 0) return fail(fs::os_error(errno));
  return {};
}

Status unclaim_and_erase(const stdfs::path& parent, std::string_view slug) {
  const stdfs::path trash = claimed(parent, slug);
  // A name an earlier process of the same id left behind is passed over.
  for (int tries = 0;; ++tries) {
    const stdfs::path unclaimed =
        parent / fmt("{}{}-{}", k_unclaimed_prefix, ::getpid(), g_unclaimed_seq.fetch_add(1));
    if (rename_new(trash, unclaimed) == 0) return erase(unclaimed);
    if ((errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR) || tries == 100) return fail(fs::os_error(errno));
  }
}

Status erase(const stdfs::path& unclaimed) { return fs::remove_tree(unclaimed); }

Leftovers find(const stdfs::path& parent) {
  Leftovers out;
  DIR* listing = ::opendir(parent.c_str());
  if (!listing) return out;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name.starts_with(k_claimed_prefix) && is_slug(name.substr(k_claimed_prefix.size())))
      out.claimed.emplace_back(name.substr(k_claimed_prefix.size()));
    else if (name.starts_with(k_unclaimed_prefix) && is_unclaimed_suffix(name.substr(k_unclaimed_prefix.size())))
      out.unclaimed.push_back(parent / name);
  }
  ::closedir(listing);
  return out;
}

}  // namespace engine::trash
