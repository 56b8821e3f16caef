// The Desktop listing the process shares: answered from the last one while nothing it read has
// changed, made afresh otherwise.
#include "engine/linux/linux.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "engine/common/change_notices.h"
#include "engine/deeplink_linux.h"
#include "engine/linux/linux_paths.h"

namespace engine::linux {

namespace {

namespace paths = linux_paths;

// The folders a listing reads, each with what of it counts, watched before it reads any of them:
// a change made while it reads shows at the next listing. Above the profiles' folders only their
// own entries count (the page's storage and the CLI accounts live beside them); in a profile's
// data directory Claude Desktop writes all the time, and only the files a listing reads and the
// entries that move the folder's modification time count. False when one that is there cannot be
// watched; one that is missing is seen appearing by its parent's watch.
bool watch_listed_folders(fs::ChangeNotices& notices, const std::filesystem::path& data_home,
                          const std::vector<std::string>& slugs) {
  struct Folder {
    std::filesystem::path path;
    fs::Interest interest;
  };
  const std::vector<Folder> folders = {
      {data_home.parent_path(), {.names = {data_home.filename().string()}}},
      {data_home, {.names = {"lumivara", "applications"}}},
      {data_home / "lumivara", {.names = {"desktop-launchers", "desktop"}}},
      {paths::launchers_dir(data_home), {}},
      {data_home / "applications", {}},
      {paths::data_root(data_home), {}},
  };
  bool whole = true;
  auto watch = [&](const std::filesystem::path& path, fs::Interest interest) {
    if (notices.watch(path, std::move(interest))) return;
    // Missing: its parent's watch sees it come.
    if (!fs::FileKey::at(path).is_absent()) whole = false;
  };
  for (const Folder& folder : folders) watch(folder.path, folder.interest);
  // Claude Desktop's plan-usage history (plan_usage.h), and the isolation marker and folder
  // (platform.h).
  constexpr const char* k_history = "plan-usage-history.json";
  const fs::Interest in_data_dir{.names = {k_history, ".claude-code-isolated", "claude-config"},
                                 .entries_made_or_removed = true};
  for (const std::string& slug : slugs) {
    const auto data_dir = paths::data_dir(data_home, slug);
    watch(data_dir, in_data_dir);
    // A history that is a link changes where no watch sees it.
    if (S_ISLNK(fs::FileKey::at(data_dir / k_history).mode)) whole = false;
  }
  return whole;
}

// Whether the last listing of `launchers` healed every profile that needed it: one it could not
// heal (the turn was busy elsewhere, a write failed) must be looked at again, though no notice
// may come for it.
bool all_healed(const std::filesystem::path& launchers) {
  std::lock_guard lock(PROFILE_RECORDS.mutex);
  auto it = PROFILE_RECORDS.folders.find(launchers.native());
  return it != PROFILE_RECORDS.folders.end() &&
         std::none_of(it->second->begin(), it->second->end(), [](const auto& entry) { return entry.second->unhealed; });
}

// The listing with each profile's running flag taken from `processes`.
std::shared_ptr<const Listing> running_by(const Listing& listing, const ProcessTable& processes,
                                          const std::optional<std::filesystem::path>& bin) {
  auto out = std::make_shared<Listing>(listing);
  for (auto& profile : out->profiles) profile.running = processes.runs(profile.data_path, bin);
  return out;
}

}  // namespace

ListingCache LISTING_CACHE;

void forget_listing() {
  std::lock_guard lock(LISTING_CACHE.mutex);
  LISTING_CACHE.last.reset();
  LISTING_CACHE.notices.clear();
}

std::shared_ptr<const Listing> Linux::kept_listing(PlanUsage usage, const HealSources& sources) const {
  ListingCache& cache = LISTING_CACHE;
  if (usage == PlanUsage::Read && !cache.last->readings) return nullptr;
  // Drained first: whatever changed before this listing began is in it.
  if (cache.notices.changed()) return nullptr;
  if (cache.bin != sources.bin || cache.icon_source != sources.icon_source) return nullptr;
  // Not read-only even so.
  deeplink_linux::reassert(m_data_home, sources.bin);
  auto processes = cached_processes();
  if (*processes != *cache.processes) {
    cache.last = running_by(*cache.last, *processes, sources.bin);
    cache.processes = std::move(processes);
  }
  return cache.last;
}

std::shared_ptr<const Listing> Linux::shared_list(PlanUsage usage) const {
  ListingCache& cache = LISTING_CACHE;
  // Held for the whole listing: listings that come together make one between them.
  std::lock_guard lock(cache.mutex);
  // Only a listing that found profiles may answer: without any, nothing is looked up at all.
  if (cache.last && cache.data_home == m_data_home && cache.answers && !cache.off) {
    if (auto kept = kept_listing(usage, heal_sources(bin()))) {
      ++cache.reused;
      return kept;
    }
  }
  cache.last.reset();
  cache.notices.clear();
  cache.data_home = m_data_home;
  const std::vector<std::string> found = slugs();
  cache.answers = cache.notices.usable() && watch_listed_folders(cache.notices, m_data_home, found);
  // Taken before the profiles are read, as the listing takes them: a change since shows next time.
  std::optional<HealSources> sources;
  if (!found.empty()) sources = heal_sources(bin());

  std::unordered_map<std::string, usage::UsageReading> readings;
  Listing listing;
  listing.profiles = list_afresh(usage, usage == PlanUsage::Read ? &readings : nullptr);
  ++cache.made;
  if (usage == PlanUsage::Read) {
    listing.readings.emplace();
    listing.readings->reserve(listing.profiles.size());
    for (const auto& profile : listing.profiles) listing.readings->push_back(readings[profile.slug]);
  }
  if (listing.profiles.empty() || !sources) {
    // An empty listing costs next to nothing afresh.
    cache.answers = false;
    cache.last = std::make_shared<const Listing>(std::move(listing));
    return cache.last;
  }
  if (!all_healed(paths::launchers_dir(m_data_home))) cache.answers = false;
  // The running flags from the scan kept beside the listing, which the next one compares with.
  cache.processes = cached_processes();
  cache.bin = sources->bin;
  cache.icon_source = sources->icon_source;
  cache.last = running_by(listing, *cache.processes, sources->bin);
  return cache.last;
}

std::vector<platform::Profile> Linux::list(PlanUsage usage) const {
  std::vector<platform::Profile> profiles = shared_list(usage)->profiles;
  if (usage == PlanUsage::Skip)
    for (auto& profile : profiles) profile.session_usage_pct = profile.weekly_usage_pct = std::nullopt;
  return profiles;
}

}  // namespace engine::linux
