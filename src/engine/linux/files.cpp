// A Desktop profile's files: slugs, name and tint, and the launcher, entry and icon made from them.
#include "engine/linux/linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "engine/cli/root.h"
#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/system_root.h"
#include "engine/common/text.h"
#include "engine/common/trash.h"
#include "engine/icon.h"
#include "engine/linux/linux_paths.h"
#include "engine/platform.h"

namespace engine::linux {

namespace {

namespace paths = linux_paths;

// A profile file's trimmed text.
std::optional<std::string> text_file(const std::filesystem::path& path) {
  auto text = fs::read_utf8(path, fs::Links::Refuse);
  if (!text) return std::nullopt;
  return text::trimmed(*text);
}

constexpr const char* k_icon_sizes[] = {"512x512", "256x256", "128x128", "64x64", "48x48"};

std::chrono::system_clock::time_point time_of(const struct statx_timestamp& stamp) {
  auto since = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::optional<std::filesystem::path> icon_source() {
  for (const char* size : k_icon_sizes) {
    auto source = system_path(fmt("/usr/share/icons/hicolor/{}/apps/claude-desktop.png", size));
    if (fs::is_regular_file(source)) return source;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Linux::slugs() const {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(paths::launchers_dir(m_data_home), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".sh") continue;
    std::string slug = path.stem().string();
    // A profile of the reserved slug, left by an earlier version, is left alone: listing,
    // healing or deleting it would rewrite or remove the broker's menu entry.
    if (text::is_valid_utf8(slug) && slug != paths::k_reserved_slug) out.push_back(std::move(slug));
  }
  return out;
}

Result<std::string> Linux::existing_slug(std::string_view name) const {
  TRY(cli::usable_data_home(m_data_home));
  std::string slug = platform::slugify(name);
  // A profile whose purge was cut short is gone, though its launcher waits for a listing to go.
  if (!slug.empty() && slug != paths::k_reserved_slug && fs::is_regular_file(paths::launcher_path(m_data_home, slug)) &&
      !trash::is_claimed(paths::purge_layout(m_data_home), slug))
    return slug;
  return fail(fmt("No such profile: {}", text::bounded(name)));
}

std::string Linux::name_of(std::string_view slug) const {
  auto name = text_file(paths::name_path(m_data_home, slug));
  return name && !name->empty() ? std::move(*name) : std::string(slug);
}

std::optional<std::string> Linux::tint_of(std::string_view slug) const {
  return text_file(paths::tint_path(m_data_home, slug));
}

std::string Linux::expected_launcher(std::string_view name, std::string_view slug,
                                     const std::filesystem::path& bin) const {
  const auto data_dir = paths::data_dir(m_data_home, slug);
  const auto config_dir = platform::claude_config_dir_for(data_dir);
  std::optional<std::string> config_text;
  if (config_dir) config_text = config_dir->string();
  return paths::launcher_body(name, bin.string(), data_dir.string(), config_text,
                              paths::hint_path(m_data_home).string());
}

Status Linux::write_launcher(std::string_view name, std::string_view slug, const std::filesystem::path& bin) const {
  return fs::write_atomic(paths::launcher_path(m_data_home, slug), expected_launcher(name, slug, bin),
                          paths::k_script_writes);
}

Linux::Icon Linux::icon_now(std::string_view slug) const {
  return fs::is_regular_file(paths::icon_path(m_data_home, slug)) ? Icon::Tinted : Icon::Stock;
}

std::string Linux::entry_text(std::string_view slug, std::string_view name, Icon icon) const {
  std::optional<std::string> icon_text;
  if (icon == Icon::Tinted) icon_text = paths::icon_path(m_data_home, slug).string();
  return paths::desktop_entry_body(name, paths::launcher_path(m_data_home, slug).string(), icon_text);
}

Status Linux::write_entry(std::string_view slug, std::string_view name) const {
  std::string text = entry_text(slug, name, icon_now(slug));
  return fs::write_atomic(paths::desktop_entry_path(m_data_home, slug), text, paths::k_entry_writes);
}

bool Linux::stage_icon(fs::AtomicFiles& files, std::string_view slug, std::string_view hex) const {
  auto source = icon_source();
  if (!source) return false;
  auto png = icon::tinted_png(*source, hex);
  if (!png || !files.add(paths::icon_path(m_data_home, slug), *png, {.durability = fs::Durability::Unsynced}))
    return false;
  // Without its stamp the icon is only tinted again by the next listing.
  (void)files.add(paths::icon_stamp_path(m_data_home, slug), hex, {.durability = fs::Durability::Unsynced});
  return true;
}

void Linux::install_icon(std::string_view slug, std::string_view hex) const {
  fs::AtomicFiles files;
  if (stage_icon(files, slug, hex)) (void)files.commit();
}

void Linux::heal(std::string_view slug, const std::filesystem::path& bin) const {
  (void)heal_with(slug, bin, name_of(slug), tint_of(slug));
}

Linux::Healed Linux::heal_with(std::string_view slug, const std::filesystem::path& bin, std::string_view name,
                               const std::optional<std::string>& tint) const {
  Healed healed;
  auto wrote = [&](bool written) {
    healed.wrote = true;
    healed.whole = healed.whole && written;
  };
  if (fs::read_or_empty(paths::launcher_path(m_data_home, slug), fs::Links::Refuse) != expected_launcher(name, slug, bin))
    wrote(write_launcher(name, slug, bin).has_value());
  if (tint) {
    std::string_view hex = *tint;
    hex.remove_prefix(std::min(hex.find_first_not_of('#'), hex.size()));
    auto stamp = fs::read_file(paths::icon_stamp_path(m_data_home, slug), fs::Links::Refuse);
    if (!(stamp && *stamp == hex && fs::is_regular_file(paths::icon_path(m_data_home, slug)))) {
      fs::AtomicFiles files;
      if (stage_icon(files, slug, hex)) wrote(files.commit().has_value());
      // Without a source icon there is nothing to tint until one is installed.
      else if (icon_source()) healed.whole = false;
    }
  }
  if (fs::read_or_empty(paths::desktop_entry_path(m_data_home, slug), fs::Links::Refuse) !=
      entry_text(slug, name, icon_now(slug)))
    wrote(write_entry(slug, name).has_value());
  return healed;
}

ProfileRecords PROFILE_RECORDS;

void forget_profile_records() {
  std::lock_guard lock(PROFILE_RECORDS.mutex);
  PROFILE_RECORDS.folders.clear();
}

Linux::HealSources Linux::heal_sources(std::optional<std::filesystem::path> bin) {
  return {.bin = std::move(bin), .icon_source = icon_source().has_value()};
}

Linux::Look Linux::look_at(std::string_view slug) const {
  Look look;
  look.files = {fs::FileKey::at(paths::launcher_path(m_data_home, slug)),
                fs::FileKey::at(paths::name_path(m_data_home, slug)),
                fs::FileKey::at(paths::tint_path(m_data_home, slug)),
                fs::FileKey::at(paths::icon_path(m_data_home, slug)),
                fs::FileKey::at(paths::icon_stamp_path(m_data_home, slug)),
                fs::FileKey::at(paths::desktop_entry_path(m_data_home, slug))};
  const auto data_dir = paths::data_dir(m_data_home, slug);
  struct statx stx{};
  if (::statx(AT_FDCWD, data_dir.c_str(), 0, STATX_TYPE | STATX_BTIME | STATX_MTIME, &stx) == 0) {
    look.data_dir = (stx.stx_mask & STATX_TYPE) && S_ISDIR(stx.stx_mode);
    // A file system that keeps no birth time gives no `created`.
    if (stx.stx_mask & STATX_BTIME) look.created = platform::to_secs(time_of(stx.stx_btime));
    if (stx.stx_mask & STATX_MTIME) look.last_active = platform::to_secs(time_of(stx.stx_mtime));
  }
  look.config_dir = platform::claude_config_dir_for(data_dir);
  return look;
}

std::shared_ptr<const ProfileRecord> Linux::record_of(std::string_view slug, const Look& look,
                                                      const HealSources& sources,
                                                      std::chrono::system_clock::time_point seen,
                                                      const std::shared_ptr<const ProfileRecord>& known) const {
  if (known && known->holds && known->files == look.files && known->data_dir == look.data_dir &&
      known->isolated == look.config_dir.has_value() && known->bin == sources.bin && known->icon_source == sources.icon_source)
    return known;
  auto record = std::make_shared<ProfileRecord>();
  Healed healed;
  {
    auto turn = lock_profiles();
    if (!fs::is_regular_file(paths::launcher_path(m_data_home, slug))) return nullptr;  // deleted since the look
    record->name = name_of(slug);
    record->tint = tint_of(slug);
    std::error_code ec;
    record->data_dir = std::filesystem::is_directory(paths::data_dir(m_data_home, slug), ec);
    // Without the turn the profile is left as it is until the next listing.
    if (sources.bin && record->data_dir) healed = turn ? heal_with(slug, *sources.bin, record->name, record->tint)
                                                       : Healed{.whole = false};
  }
  // The keys were taken before the files were read, so a change since shows at the next listing;
  // a file written just now has not settled, so the next listing compares it once more.
  record->files = healed.wrote ? look_at(slug).files : look.files;
  record->isolated = look.config_dir.has_value();
  record->bin = sources.bin;
  record->icon_source = sources.icon_source;
  record->unhealed = !healed.whole;
  record->holds = !healed.wrote && healed.whole && record->data_dir == look.data_dir &&
                  record->files[0].is_regular() &&
                  std::all_of(record->files.begin(), record->files.end(), [&](const fs::FileKey& key) {
                    return (key.is_absent() || key.is_regular()) && fs::settled(key, seen);
                  });
  record->sort_key = text::to_lower(record->name);
  return record;
}

Result<fs::FileLock> Linux::lock_profiles() const {
  // Creating, recolouring, isolating and deleting a profile, and a listing's or a repair's healing
  // of one, take turns, also with other processes such as the invoker: a heal must not bring back
  // a profile deleted meanwhile. The lock file lies among the launchers, as .profiles.lock.
  return fs::lock_file(paths::launchers_dir(m_data_home) / "profiles",
                       "The Desktop profiles are busy in another Lumivara process; try again in a moment.");
}

bool Linux::heal_if_present(std::string_view slug, const std::optional<std::filesystem::path>& bin) const {
  auto turn = lock_profiles();
  if (!fs::is_regular_file(paths::launcher_path(m_data_home, slug))) return false;
  // Without the turn the profile is left as it is until the next listing.
  std::error_code ec;
  if (turn && bin && std::filesystem::is_directory(paths::data_dir(m_data_home, slug), ec)) heal(slug, *bin);
  return true;
}

Status Linux::finish_purge(std::string_view slug, std::string_view shown) const {
  auto claim = trash::Claim::find(paths::purge_layout(m_data_home), slug);
  if (!claim) return {};
  // An earlier profile's trash beside a live profile of the name: only the trash goes.
  if (!claim->holds()) return claim->erase();
  auto refused = [&](const Status& step) {
    // The profile stays whole, its data back in place, rather than listed without it.
    (void)claim->restore();
    return fail(fmt("Could not delete {}: {}", text::bounded(shown), step.error()));
  };
  if (Status taken = claim->take_folder(); !taken) return refused(taken);
  // The menu entry before the launcher it names, so that no entry is ever left naming none.
  for (const auto& path : {paths::desktop_entry_path(m_data_home, slug), paths::launcher_path(m_data_home, slug)})
    if (Status removed = claim->remove(path); !removed) return refused(removed);
  for (const auto& path : {paths::name_path(m_data_home, slug), paths::tint_path(m_data_home, slug),
                           paths::icon_path(m_data_home, slug), paths::icon_stamp_path(m_data_home, slug)})
    (void)claim->remove(path);
  if (Status erased = claim->erase(); !erased)
    return fail(fmt("{} is deleted, but not all of its data could be erased. {}", text::bounded(shown), erased.error()));
  return {};
}

void Linux::remove_orphan_entries(const std::vector<std::string>& slugs) const {
  // One read of the folder, which also holds other programs' entries; a look at a file only for
  // an entry of Lumivara's whose profile was not found.
  constexpr std::string_view k_prefix = "lumivara-", k_suffix = ".desktop";
  const std::unordered_set<std::string_view> found(slugs.begin(), slugs.end());
  std::vector<std::string> orphans;
  const auto applications = m_data_home / "applications";
  DIR* listing = ::opendir(applications.c_str());
  if (!listing) return;
  while (const dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    if (name.size() <= k_prefix.size() + k_suffix.size() || !name.starts_with(k_prefix) || !name.ends_with(k_suffix))
      continue;
    std::string slug(name.substr(k_prefix.size(), name.size() - k_prefix.size() - k_suffix.size()));
    // The broker's own entry has the reserved slug's name.
    if (slug == paths::k_reserved_slug || platform::slugify(slug) != slug) continue;
    if (!found.contains(slug)) orphans.push_back(std::move(slug));
  }
  ::closedir(listing);
  if (orphans.empty()) return;
  auto turn = lock_profiles();
  if (!turn) return;  // busy elsewhere: the next listing looks again
  for (const std::string& slug : orphans) {
    const auto launcher = paths::launcher_path(m_data_home, slug);
    struct stat st;
    if (::lstat(launcher.c_str(), &st) == 0) continue;  // created since the launchers were read
    // Only an entry that runs the profile's launcher is Lumivara's.
    const auto entry = paths::desktop_entry_path(m_data_home, slug);
    auto text = fs::read_utf8(entry, fs::Links::Refuse);
    if (text && text->find("\nExec=" + paths::desktop_exec_arg(launcher.string()) + " ") != std::string::npos)
      (void)fs::remove_file(entry);
  }
}

void Linux::remove_side_files(std::string_view slug) const {
  for (const auto& path : {paths::name_path(m_data_home, slug), paths::tint_path(m_data_home, slug),
                           paths::icon_path(m_data_home, slug), paths::icon_stamp_path(m_data_home, slug),
                           paths::desktop_entry_path(m_data_home, slug)})
    (void)fs::remove_file(path);
}

}  // namespace engine::linux
