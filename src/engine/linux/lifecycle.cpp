// The Desktop profile platform's object, the Claude Desktop executable lookup and the profiles' lifecycle.
#include "engine/linux/linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "engine/cli/root.h"
#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/process.h"
#include "engine/common/text.h"
#include "engine/common/thread_name.h"
#include "engine/common/trash.h"
#include "engine/deeplink_linux.h"
#include "engine/desktop_prefs.h"
#include "engine/linux/linux_paths.h"
#include "engine/plan_usage.h"
#include "engine/platform.h"

namespace engine::linux {

namespace paths = linux_paths;

namespace {

// A program file that can be started: what the lookup looks for, and what a found one must still be.
bool runnable(const std::filesystem::path& path) {
  return fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// Where Claude Desktop's packages install it, looked at after the custom executable.
constexpr const char* k_installed[] = {"/usr/bin/claude-desktop", "/usr/lib/claude-desktop/claude-desktop"};

std::optional<std::filesystem::path> look_up_bin() {
  if (auto custom = desktop_prefs::get_custom_exe(); custom && runnable(*custom)) {
    return fs::chase(*custom, {.whole = true}).value_or(std::filesystem::path(*custom));
  }
  for (const char* fixed : k_installed) {
    auto path = system_path(fixed);
    if (runnable(path)) return path;
  }
  auto found = platform::look_up_program("claude-desktop");
  if (!found || !runnable(*found)) return std::nullopt;
  return found;
}

// What to tell a user whose Claude Desktop is there but cannot run, instead of sending them to
// install it: the first file at a place the lookup looks at that is there and cannot be run.
// `which` finds only programs that can run, so the folders of PATH are looked in here.
std::optional<std::string> unrunnable_bin() {
  std::vector<std::filesystem::path> places;
  if (auto custom = desktop_prefs::get_custom_exe()) places.emplace_back(*custom);
  for (const char* fixed : k_installed) places.push_back(system_path(fixed));
  if (const char* search = std::getenv("PATH")) {
    for (const auto folder : std::views::split(std::string_view(search), ':')) {
      // An empty entry stands for the working folder, as the shell reads it.
      const std::string_view dir(folder.begin(), folder.end());
      places.push_back(std::filesystem::path(dir.empty() ? "." : dir) / "claude-desktop");
    }
  }
  for (const auto& path : places) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) == 0) continue;
    const std::string why = (st.st_mode & 0111) == 0 ? "the file is not executable." : fs::os_error(errno);
    return fmt("Claude Desktop at {} cannot be run: {}", text::lossy_utf8(path.string()), why);
  }
  return std::nullopt;
}

}  // namespace

BinCache BIN_CACHE;
Seams SEAMS;

void forget_bin() {
  std::lock_guard lock(BIN_CACHE.mutex);
  BIN_CACHE.slot.reset();
}

Linux Linux::from_environment() { return Linux(cli::data_home()); }

std::optional<std::filesystem::path> Linux::bin(Retry retry) {
  // Held across the whole lookup, so concurrent first lookups all see one result.
  std::lock_guard lock(BIN_CACHE.mutex);
  // A found program that has gone since (uninstalled while Lumivara runs) is looked for again,
  // once: its absence is then kept like any other, so a listing does not run `which` each time.
  const bool gone = BIN_CACHE.slot && *BIN_CACHE.slot && !runnable(**BIN_CACHE.slot);
  const bool retried = retry == Retry::IfNotFound && BIN_CACHE.slot && !*BIN_CACHE.slot;
  if (!BIN_CACHE.slot || gone || retried) BIN_CACHE.slot = look_up_bin();
  return *BIN_CACHE.slot;
}

Result<std::filesystem::path> Linux::bin_or_refusal(std::string_view not_found, Retry retry) {
  if (auto found = bin(retry)) return *found;
  return fail(unrunnable_bin().value_or(std::string(not_found)));
}

bool Linux::claude_found() const { return bin().has_value(); }

deeplink_linux::DeepLinkStatus Linux::deeplink_status() const { return deeplink_linux::status(m_data_home); }

Status Linux::set_deeplink_broker(bool on) const {
  TRY(cli::usable_data_home(m_data_home));
  const auto executable = bin();
  Status switched = deeplink_linux::set_enabled(m_data_home, on, executable);
  // Refused for want of Claude Desktop: a program that is there but cannot run is said so.
  if (!switched && on && !executable) {
    auto found = bin_or_refusal(switched.error());
    if (!found) return fail(std::move(found).error());
  }
  return switched;
}

namespace {

// The profiles in the order of their keys, those of equal keys in the order they came in.
std::vector<platform::Profile> sorted_by(const std::vector<std::string>& keys, std::vector<platform::Profile> profiles) {
  std::vector<size_t> order(profiles.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<platform::Profile> sorted;
  sorted.reserve(profiles.size());
  for (size_t i : order) sorted.push_back(std::move(profiles[i]));
  return sorted;
}

// The plan-usage readings of a listing's profiles. The histories are most of a first listing's
// work: they are read while the rest is done. Once read they are looked at with one lstat each,
// less than starting the thread would cost.
class Readings {
 public:
  explicit Readings(std::vector<std::filesystem::path> data_dirs) : m_data_dirs(std::move(data_dirs)) {
    m_kept = platform::kept_plan_readings(m_data_dirs);
    if (m_kept) return;
    try {
      m_reading = std::async(std::launch::async, [dirs = m_data_dirs] {
        name_this_thread("lumivara-usage");
        return platform::read_plan_readings(dirs);
      });
    } catch (const std::system_error&) {
      // Read in `take` instead.
    }
  }
  std::vector<usage::UsageReading> take() {
    if (m_kept) return std::move(*m_kept);
    return m_reading.valid() ? m_reading.get() : platform::read_plan_readings(m_data_dirs);
  }

 private:
  std::vector<std::filesystem::path> m_data_dirs;
  std::optional<std::vector<usage::UsageReading>> m_kept;
  std::future<std::vector<usage::UsageReading>> m_reading;
};

}  // namespace

platform::Profile Linux::profile_of(std::string_view slug, const Look& look, const ProfileRecord& record) const {
  platform::Profile p;
  p.name = record.name;
  p.slug = slug;
  p.app_path = paths::launcher_path(m_data_home, slug).string();
  p.data_path = paths::data_dir(m_data_home, slug).string();
  p.tint = record.tint;
  p.created = look.created;
  p.last_active = look.last_active;
  if (look.config_dir) p.claude_config_path = look.config_dir->string();
  return p;
}

std::vector<platform::Profile> Linux::list_afresh(
    PlanUsage usage, std::unordered_map<std::string, usage::UsageReading>* kept_readings) const {
  // The profiles' turn is taken for each profile healed: the listing waits for other processes
  // about one bound in all, and then lists what it reads without the turn.
  const fs::WaitBound bound;
  const std::vector<std::string> cut_short =
      trash::finish_cut_short(paths::purge_layout(m_data_home), [this] { return lock_profiles(); },
                              [this](const std::string& slug) { return finish_purge(slug, slug); });
  std::vector<std::string> all = slugs();
  remove_orphan_entries(all);
  // A profile whose purge could not be finished is neither listed nor healed.
  std::erase_if(all, [&](const std::string& slug) {
    return std::find(cut_short.begin(), cut_short.end(), slug) != cut_short.end();
  });
  const std::string folder = paths::launchers_dir(m_data_home).native();
  if (all.empty()) {
    std::lock_guard lock(PROFILE_RECORDS.mutex);
    PROFILE_RECORDS.folders.erase(folder);
    return {};
  }
  std::optional<Readings> readings;
  if (usage == PlanUsage::Read) {
    std::vector<std::filesystem::path> data_dirs;
    for (const auto& slug : all) data_dirs.push_back(paths::data_dir(m_data_home, slug));
    readings.emplace(std::move(data_dirs));
  }
  const HealSources sources = heal_sources(bin());
  deeplink_linux::reassert(m_data_home, sources.bin);
  const auto processes = cached_processes();
  std::function<void(std::string_view)> before_heal;
  {
    std::lock_guard lock(SEAMS.mutex);
    before_heal = SEAMS.before_heal;
  }
  // Taken before any profile's file is looked at, which is what its settling is measured by.
  std::chrono::system_clock::time_point seen;
  std::shared_ptr<const ProfileRecords::Folder> known;
  {
    std::lock_guard lock(PROFILE_RECORDS.mutex);
    seen = PROFILE_RECORDS.clock();
    if (auto it = PROFILE_RECORDS.folders.find(folder); it != PROFILE_RECORDS.folders.end()) known = it->second;
  }

  // Only the profiles that were found: the records of those deleted since go with them.
  auto records = std::make_shared<ProfileRecords::Folder>();
  std::vector<platform::Profile> profiles;
  std::vector<std::string> keys;
  std::vector<size_t> listed;  // each profile's place among the slugs
  profiles.reserve(all.size());
  keys.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& slug = all[i];
    if (before_heal) before_heal(slug);
    const Look look = look_at(slug);
    std::shared_ptr<const ProfileRecord> was;
    if (known)
      if (auto it = known->find(slug); it != known->end()) was = it->second;
    std::shared_ptr<const ProfileRecord> record = record_of(slug, look, sources, seen, was);
    if (!record) continue;  // deleted since the slugs were read
    profiles.push_back(profile_of(slug, look, *record));
    profiles.back().running = processes->runs(profiles.back().data_path, sources.bin);
    keys.push_back(record->sort_key);
    listed.push_back(i);
    records->insert_or_assign(slug, std::move(record));
  }
  {
    std::lock_guard lock(PROFILE_RECORDS.mutex);
    PROFILE_RECORDS.folders.insert_or_assign(folder, std::move(records));
  }
  if (readings) {
    const std::vector<usage::UsageReading> read = readings->take();
    for (size_t i = 0; i < profiles.size(); ++i) {
      profiles[i].session_usage_pct = read[listed[i]].session_pct;
      profiles[i].weekly_usage_pct = read[listed[i]].weekly_pct;
      if (kept_readings) (*kept_readings)[profiles[i].slug] = read[listed[i]];
    }
  }

  return sorted_by(keys, std::move(profiles));
}

Status Linux::create(std::string_view name, std::optional<std::string_view> color, std::string_view) const {
  const platform::NameRules rules{
      .reserved_slug = paths::k_reserved_slug,
      .taken = "Profile already exists: {}",
      .files_of = [this](std::string_view s) { return paths::profile_files(m_data_home, s); },
  };
  const std::string slug = TRY(platform::check_name(name, platform::NameFor::Create, rules)).slug;
  TRY(cli::usable_data_home(m_data_home));
  // A launcher whose purge was cut short belongs to no profile any more.
  auto taken = [&] {
    std::error_code ec;
    return std::filesystem::exists(paths::launcher_path(m_data_home, slug), ec) &&
           !trash::is_claimed(paths::purge_layout(m_data_home), slug);
  };
  if (taken()) return fail(fmt(rules.taken, text::bounded(name)));
  const auto executable = TRY(bin_or_refusal("Claude Desktop not found. Install it, or set its location in Settings."));
  std::string hex;
  if (!color) {
    hex = platform::palette_color(slugs().size());
  } else if (auto resolved = platform::resolve_color(*color)) {
    hex = std::move(*resolved);
  } else {
    return fail(fmt("Unrecognized color '{}'.", text::bounded(*color)));
  }

  const std::string what = fmt("create the profile {}", text::bounded(name));
  // The folder first, so that the lock file can be made and other processes take turns too.
  TRY(could_not(what, fs::private_dir(paths::launchers_dir(m_data_home), fs::Links::Follow)));
  TRY([&]() -> Status {
    auto turn = TRY(lock_profiles());
    // A purge of the slug cut short is finished first: the new profile must find nothing of the
    // old one.
    if (trash::is_claimed(paths::purge_layout(m_data_home), slug)) {
      Status finished = finish_purge(slug, name);
      if (trash::is_claimed(paths::purge_layout(m_data_home), slug)) return finished;
    }
    if (taken()) return fail(fmt(rules.taken, text::bounded(name)));  // made meanwhile elsewhere
    // Every file is written whole before any is put in place, so a want of room refuses the
    // creation before the profile or its menu entry appears; what a refused creation made is taken
    // away again. The launcher makes the profile, and the menu entry that names it comes last. A
    // data directory that was there may hold what an earlier profile of this slug kept.
    fs::MadeFolders made;
    fs::AtomicFiles files;
    Status written = [&]() -> Status {
      // The folder of every profile may be the user's link to a folder on another disk; a
      // profile's own folder never is.
      TRY(made.make(paths::data_root(m_data_home), fs::Parent::Private));
      TRY(made.make(paths::data_dir(m_data_home, slug), fs::Parent::Private, fs::Links::Refuse));
      TRY(made.make(m_data_home / "applications", fs::Parent::Public));
      TRY(files.add(paths::name_path(m_data_home, slug), name));
      TRY(files.add(paths::tint_path(m_data_home, slug), "#" + hex));
      const Icon icon = stage_icon(files, slug, hex) ? Icon::Tinted : icon_now(slug);
      TRY(files.add(paths::launcher_path(m_data_home, slug), expected_launcher(name, slug, executable),
                    paths::k_script_writes));
      TRY(files.add(paths::desktop_entry_path(m_data_home, slug), entry_text(slug, name, icon),
                    paths::k_entry_writes));
      return files.commit();
    }();
    if (written) {
      made.keep();
    } else {
      const std::vector<std::filesystem::path> placed = files.placed();
      files = fs::AtomicFiles();  // the files not placed go with their temporaries
      for (const auto& path : placed) (void)fs::remove_file(path);
    }
    return could_not(what, std::move(written));
  }());
  deeplink_linux::auto_enable_if_needed(m_data_home, slugs().size(), bin());
  return {};
}

Status Linux::delete_profile(std::string_view name, Purge purge) const {
  const std::string slug = TRY(existing_slug(name));
  const auto data_dir = paths::data_dir(m_data_home, slug);
  if (purge == Purge::Erase) {
    // Before the turn, which listings wait for: the scan reads every process, and a launch takes
    // no turn that would keep a profile from starting after it anyway.
    if (!profile_pids(slug, Processes::All).empty()) return fail(fmt("Quit {} before erasing its data.", text::bounded(name)));
    if (!paths::purge_target_is_safe(data_dir, paths::data_root(m_data_home)))
      return fail("Refusing to erase that directory.");
  }
  // Held to the end, the purge included: a profile is gone whole before anyone else looks at it,
  // and one created again under the slug meanwhile keeps its new data directory.
  auto turn = TRY(lock_profiles());
  TRY(existing_slug(name));  // deleted meanwhile by another caller
  if (purge == Purge::Erase) {
    // Out of view first, by one rename: from then on nothing starts in that data, no new profile
    // takes it over, and a purge cut short at any later point is finished by the next listing.
    TRY(trash::claim(paths::purge_layout(m_data_home), slug));
    return finish_purge(slug, name);
  }
  // The menu entry before the launcher it names, so that no entry is ever left naming none.
  for (const auto& file : {paths::desktop_entry_path(m_data_home, slug), paths::launcher_path(m_data_home, slug)})
    if (Status removed = fs::remove_file(file); !removed)
      return fail(fmt("Could not delete {}: {}", text::bounded(name), removed.error()));
  remove_side_files(slug);
  return {};
}

Result<size_t> Linux::repair() const {
  // One bound for the turns of every profile healed, as in a listing.
  const fs::WaitBound bound;
  forget_bin();
  const auto executable = TRY(bin_or_refusal("Claude Desktop not found."));
  const auto all = slugs();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                           [&](const std::string& slug) { return heal_if_present(slug, executable); }));
}

Status Linux::set_color(std::string_view name, std::string_view color) const {
  auto turn = TRY(lock_profiles());
  const std::string slug = TRY(existing_slug(name));
  auto hex = platform::resolve_color(color);
  if (!hex) return fail(fmt("Unrecognized color '{}'.", text::bounded(color)));
  // Written whole before anything is replaced, so a want of room leaves the old colour whole.
  return could_not(fmt("change the colour of {}", text::bounded(name)), [&]() -> Status {
    fs::AtomicFiles files;
    TRY(files.add(paths::tint_path(m_data_home, slug), "#" + *hex));
    const Icon icon = stage_icon(files, slug, *hex) ? Icon::Tinted : icon_now(slug);
    TRY(files.add(paths::desktop_entry_path(m_data_home, slug), entry_text(slug, name_of(slug), icon),
                  paths::k_entry_writes));
    return files.commit();
  }());
}

Status Linux::set_claude_code_isolation(std::string_view name, bool on) const {
  auto turn = TRY(lock_profiles());
  const std::string slug = TRY(existing_slug(name));
  const auto executable = TRY(bin_or_refusal("Claude Desktop not found."));
  const auto data_dir = paths::data_dir(m_data_home, slug);
  return could_not(fmt("switch Claude Code isolation for {}", text::bounded(name)), [&]() -> Status {
    TRY(fs::private_dir(data_dir));
    TRY(platform::set_claude_code_isolation_marker(data_dir, on));
    return write_launcher(name_of(slug), slug, executable);
  }());
}

UsagePair Linux::fetch_usage(std::string_view name) const {
  const auto reading = platform::read_plan_reading(paths::data_dir(m_data_home, platform::slugify(name)));
  return {reading.session_pct, reading.weekly_pct};
}

}  // namespace engine::linux

namespace engine::platform {

linux::Linux active() { return linux::Linux::from_environment(); }

}  // namespace engine::platform
