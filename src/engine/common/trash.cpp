#include "engine/common/trash.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sstream>

#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/keyed_tag.h"

namespace engine::trash {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view k_claimed_prefix = ".purge-";
constexpr std::string_view k_unclaimed_prefix = ".erase-";
// Inside a trash: the record, and the folder once it is taken.
constexpr const char* k_record = "claim";
constexpr const char* k_folder = "folder";
constexpr std::string_view k_record_head = "lumivara purge";
// A record is a few lines; anything larger was not written by a purge.
constexpr size_t k_record_limit = 64 * 1024;

// What tells a file or folder from another put at its place later: a rename keeps all of it, a
// file made anew has another inode, and one that gets a freed inode again another birth time.
struct Identity {
  uint64_t dev = 0, ino = 0;
  int64_t born_sec = 0;
  uint32_t born_nsec = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_at(const stdfs::path& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &stx) != 0) return std::nullopt;
  Identity id{.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor), .ino = stx.stx_ino};
  if (stx.stx_mask & STATX_BTIME) {
    id.born_sec = stx.stx_btime.tv_sec;
    id.born_nsec = stx.stx_btime.tv_nsec;
  }
  return id;
}

bool is_there(const stdfs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Only slugs of the form every slug has are claimed, so no record names a path outside its folder.
bool is_slug(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

stdfs::path trash_path(const stdfs::path& parent, std::string_view slug) {
  return parent / (std::string(k_claimed_prefix) + fs::keyed_tag(std::string(k_claimed_prefix) + std::string(slug)));
}

// A rename that never replaces what is at `to`. A file system that cannot promise that gets the
// plain rename, which still never replaces a folder that holds anything.
int rename_new(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (is_there(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// Renames `path` to a fresh name of no one's in the folder of the account folders, `parent`; that name.
Result<stdfs::path> unclaim(const stdfs::path& path, const stdfs::path& parent) {
  const std::string digits = fs::random_digits();
  const stdfs::path unclaimed =
      parent /
      fmt("{}{}-{}", k_unclaimed_prefix, digits, fs::keyed_tag(std::string(k_unclaimed_prefix) + digits));
  if (rename_new(path, unclaimed) != 0) return fail(fs::os_error(errno));
  return unclaimed;
}

bool is_unclaimed_name(std::string_view name) {
  if (!name.starts_with(k_unclaimed_prefix)) return false;
  name.remove_prefix(k_unclaimed_prefix.size());
  if (name.size() != 2 * fs::k_tag_digits + 1 || name[fs::k_tag_digits] != '-') return false;
  const std::string_view digits = name.substr(0, fs::k_tag_digits), tag = name.substr(fs::k_tag_digits + 1);
  return fs::is_tag_digits(digits) && fs::is_tag_digits(tag) &&
         tag == fs::keyed_tag(std::string(k_unclaimed_prefix) + std::string(digits));
}

// The record's lines: its head, the slug, then for each path claimed its identity and name, or
// "-" and the name of one that was not there.
std::string record_of(std::string_view slug, const std::vector<stdfs::path>& files) {
  std::string out = fmt("{}\nslug {}\n", k_record_head, slug);
  for (const stdfs::path& file : files) {
    if (auto id = identity_at(file))
      out += fmt("{} {} {} {} {}\n", id->dev, id->ino, id->born_sec, id->born_nsec, file.filename().string());
    else
      out += fmt("- {}\n", file.filename().string());
  }
  return out;
}

}  // namespace

struct Claim::Entry {
  std::string name;
  std::optional<Identity> identity;
};

namespace {

struct Record {
  std::string slug;
  std::vector<Claim::Entry> entries;
};

std::optional<Record> read_record(const stdfs::path& trash) {
  struct stat st;
  if (::lstat(trash.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  auto text = fs::read_file(trash / k_record, fs::Links::Refuse);
  if (!text || text->size() > k_record_limit) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  Record record;
  if (!std::getline(lines, line) || line != k_record_head) return std::nullopt;
  if (!std::getline(lines, line) || !line.starts_with("slug ")) return std::nullopt;
  record.slug = line.substr(5);
  if (!is_slug(record.slug)) return std::nullopt;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    Claim::Entry entry;
    std::string first;
    if (!(words >> first)) return std::nullopt;
    if (first != "-") {
      Identity id;
      std::istringstream dev(first);
      if (!(dev >> id.dev) || !(words >> id.ino >> id.born_sec >> id.born_nsec)) return std::nullopt;
      entry.identity = id;
    }
    if (!(words >> entry.name)) return std::nullopt;
    record.entries.push_back(std::move(entry));
  }
  return record;
}

}  // namespace

Claim::Claim(stdfs::path trash, std::vector<stdfs::path> files, std::vector<Entry> entries)
    : m_trash(std::move(trash)), m_files(std::move(files)), m_entries(std::move(entries)) {}

Claim::Claim(Claim&&) noexcept = default;
Claim& Claim::operator=(Claim&&) noexcept = default;
Claim::~Claim() = default;

std::optional<Claim> Claim::find(const Layout& layout, std::string_view slug) {
  const stdfs::path trash = trash_path(layout.parent, slug);
  auto record = read_record(trash);
  if (!record || record->slug != slug) return std::nullopt;
  return Claim(trash, layout.files_of(slug), std::move(record->entries));
}

stdfs::path Claim::inside() const { return m_trash / k_folder; }

const Claim::Entry* Claim::entry_of(const stdfs::path& file) const {
  const std::string name = file.filename().string();
  auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.name == name; });
  return found == m_entries.end() ? nullptr : &*found;
}

bool Claim::holds() const {
  if (m_files.size() < 2) return false;
  // The path holds what the purge claimed there, or nothing.
  auto as_claimed = [&](const stdfs::path& path) {
    const auto now = identity_at(path);
    const Entry* claimed = entry_of(path);
    return !now || (claimed && claimed->identity == now);
  };
  if (identity_at(m_files[1])) return as_claimed(m_files[1]);
  // With the launcher gone, another account's folder or file at its place (a delete without
  // purge leaves its folder) says it was that account's launcher that went.
  return std::all_of(m_files.begin(), m_files.end(), as_claimed);
}

Status Claim::take_folder() const {
  if (m_files.empty() || is_there(inside())) return {};
  const Entry* claimed = entry_of(m_files[0]);
  if (!claimed || !claimed->identity || identity_at(m_files[0]) != claimed->identity) return {};
  if (rename_new(m_files[0], inside()) != 0) return fail(fs::os_error(errno));
  return {};
}

Status Claim::remove(const stdfs::path& file) const {
  const Entry* claimed = entry_of(file);
  if (!claimed || !claimed->identity || identity_at(file) != claimed->identity) return {};
  return fs::remove_file(file);
}

Status Claim::restore() const {
  if (!m_files.empty() && is_there(inside()) && rename_new(inside(), m_files[0]) != 0) return fail(fs::os_error(errno));
  const stdfs::path dropped = TRY(unclaim(m_trash, m_trash.parent_path()));
  return fs::remove_tree(dropped);
}

Status Claim::erase() const {
  std::optional<stdfs::path> folder;
  if (is_there(inside())) folder = TRY(unclaim(inside(), m_trash.parent_path()));
  // The claim goes before the erasing, which may fail part-way: the account is gone whole then,
  // and what is left of its folder waits under its name of no one's for the next listing.
  if (auto dropped = unclaim(m_trash, m_trash.parent_path())) (void)fs::remove_tree(*dropped);
  return folder ? fs::remove_tree(*folder) : Status{};
}

bool is_claimed(const Layout& layout, std::string_view slug) {
  auto found = Claim::find(layout, slug);
  return found && found->holds();
}

Status claim(const Layout& layout, std::string_view slug) {
  const std::vector<stdfs::path> files = layout.files_of(slug);
  const stdfs::path trash = trash_path(layout.parent, slug);
  if (auto earlier = Claim::find(layout, slug)) {
    if (earlier->holds()) return fail(fs::os_error(EEXIST));
    TRY(earlier->erase());
  } else if (is_there(trash)) {
    return fail(fs::os_error(EEXIST));
  }
  if (!is_there(layout.parent)) TRY(fs::private_dir(layout.parent));
  // The record is whole inside before the trash bears its name, so that a trash never lacks one.
  fs::TempDir made = TRY(fs::TempDir::create(trash));
  TRY(fs::write_atomic(made.path() / k_record, record_of(slug, files)));
  TRY(made.place());
  made.keep();
  fs::sync_dir(layout.parent);
  if (files.empty() || rename_new(files[0], trash / k_folder) == 0 || errno == ENOENT) return {};
  const std::string error = fs::os_error(errno);
  if (auto dropped = unclaim(trash, layout.parent)) (void)fs::remove_tree(*dropped);
  return fail(error);
}

Leftovers find(const stdfs::path& parent) {
  Leftovers out;
  DIR* listing = ::opendir(parent.c_str());
  if (!listing) return out;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name.starts_with(k_claimed_prefix) && fs::is_tag_digits(name.substr(k_claimed_prefix.size()))) {
      // The name proves the trash only together with the slug its record names.
      auto record = read_record(parent / name);
      if (record && trash_path(parent, record->slug).filename() == name) out.claimed.push_back(record->slug);
    } else if (is_unclaimed_name(name)) {
      out.unclaimed.push_back(parent / name);
    } else if (fs::is_temp_name(name)) {
      out.temporaries = true;
    }
  }
  ::closedir(listing);
  return out;
}

Status erase(const stdfs::path& unclaimed) { return fs::remove_tree(unclaimed); }

void sweep(const stdfs::path& parent) { fs::sweep_ended_temps(parent); }

}  // namespace engine::trash
