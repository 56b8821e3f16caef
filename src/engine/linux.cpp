#include "engine/linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/cli/root.h"
#include "engine/common/atomic_write.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/process.h"
#include "engine/common/text.h"
#include "engine/desktop_prefs.h"
#include "engine/icon.h"
#include "engine/linux_paths.h"
#include "engine/plan_usage.h"
#include "engine/platform.h"

namespace engine::linux {

Status check_slug_length(std::string_view slug, const SlugFiles& files_of) {
  // Each name adds the same bytes to any slug, so one made from a one-letter slug tells how many.
  // The writers' temporaries have names of their own, bounded whatever the slug.
  constexpr std::string_view k_probe = "a";
  size_t longest = 0;
  for (const auto& file : files_of(k_probe)) {
    const std::filesystem::path name = file.filename();
    longest = std::max({longest, name.string().size(), fs::lock_file_path(name).string().size()});
  }
  const size_t limit = NAME_MAX - (longest - k_probe.size());
  if (slug.size() > limit) return fail(fmt("Name is too long: use at most {} letters, numbers and spaces.", limit));
  return {};
}

namespace {

std::optional<std::filesystem::path> look_up_bin() {
  if (auto custom = desktop_prefs::get_custom_exe(); custom && fs::is_regular_file(*custom)) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(*custom, ec);
    return ec ? std::filesystem::path(*custom) : resolved;
  }
  for (const char* fixed : {"/usr/bin/claude-desktop", "/usr/lib/claude-desktop/claude-desktop"}) {
    auto path = system_path(fixed);
    if (fs::is_regular_file(path)) return path;
  }
  auto which = platform::run("which", {"claude-desktop"});
  if (!which.success) return std::nullopt;
  std::string_view line = which.output;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  if (line.empty() || !fs::is_regular_file(std::filesystem::path(line))) return std::nullopt;
  return std::filesystem::path(line);
}

}  // namespace

BinCache BIN_CACHE;

void forget_bin() {
  std::lock_guard lock(BIN_CACHE.mutex);
  BIN_CACHE.slot.reset();
}

Linux Linux::from_environment() { return Linux(cli::data_home()); }

std::optional<std::filesystem::path> Linux::bin() {
  // Held across the whole lookup, so concurrent first lookups all see one result.
  std::lock_guard lock(BIN_CACHE.mutex);
  if (!BIN_CACHE.slot) BIN_CACHE.slot = look_up_bin();
  return *BIN_CACHE.slot;
}

bool Linux::claude_found() const { return bin().has_value(); }

deeplink_linux::DeepLinkStatus Linux::deeplink_status() const { return deeplink_linux::status(m_data_home); }

Status Linux::set_deeplink_broker(bool on) const {
  TRY(cli::usable_data_home(m_data_home));
  return deeplink_linux::set_enabled(m_data_home, on, bin());
}

void Linux::reclaim_scheme_after_launch(std::filesystem::path data_home, std::optional<std::filesystem::path> bin,
                                        std::span<const std::chrono::milliseconds> delays) {
  std::vector<std::chrono::milliseconds> pauses(delays.begin(), delays.end());
  try {
    std::thread([data_home = std::move(data_home), bin = std::move(bin), pauses = std::move(pauses)] {
      for (auto pause : pauses) {
        std::this_thread::sleep_for(pause);
        deeplink_linux::reassert(data_home, bin);
      }
    }).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "lumivara: link re-assert thread: %s\n", error.what());
  }
}

// ---- Process scan ----

namespace {

namespace paths = linux_paths;
using namespace std::chrono_literals;

constexpr std::string_view k_program = "claude-desktop";

bool all_digits(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A cmdline file is small, but one read may not hold all of it.
std::optional<std::string> read_fd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The owner of /proc/<pid> is the user the process runs as.
bool owned_by_current_user(std::string_view pid) {
  struct stat st;
  std::filesystem::path dir = system_path("/proc") / std::string(pid);
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

bool is_main_process(std::string_view cmdline) {
  for (const auto& arg : paths::argv(cmdline))
    if (arg.starts_with("--type=")) return false;
  return true;
}

// A process of the profile: Claude Desktop under its usual name, or under the file name of the
// executable actually found (a custom one may be called anything).
bool belongs(std::string_view cmdline, std::string_view data_dir, const std::optional<std::filesystem::path>& bin) {
  if (paths::pid_matches(cmdline, k_program, data_dir)) return true;
  if (!bin) return false;
  std::string name = bin->filename().string();
  return !name.empty() && name != k_program && paths::pid_matches(cmdline, name, data_dir);
}

bool any_belongs(const std::vector<ScanEntry>& scan, std::string_view data_dir,
                 const std::optional<std::filesystem::path>& bin) {
  return std::any_of(scan.begin(), scan.end(), [&](const ScanEntry& e) { return belongs(e.cmdline, data_dir, bin); });
}

}  // namespace

RunningCache RUNNING_CACHE;

void invalidate_running_cache() {
  std::lock_guard lock(RUNNING_CACHE.mutex);
  RUNNING_CACHE.slot.reset();
}

void signal(const std::vector<std::string>& pids, std::string_view option) {
  std::vector<std::string> args{std::string(option)};
  for (const auto& pid : pids)
    if (owned_by_current_user(pid)) args.push_back(pid);
  if (args.size() == 1) return;
  (void)platform::run("kill", args);
}

std::vector<ScanEntry> Linux::all_cmdlines() {
  std::vector<ScanEntry> out;
  std::filesystem::path proc = system_path("/proc");
  int proc_fd = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return out;
  DIR* dir = ::fdopendir(proc_fd);
  if (!dir) {
    ::close(proc_fd);
    return out;
  }
  const uid_t me = ::geteuid();
  std::string relative;
  while (const dirent* e = ::readdir(dir)) {
    if (!all_digits(e->d_name)) continue;
    // The files of /proc/<pid> belong to the user the process runs as, as the directory does, so
    // the opened cmdline tells the owner without a look at the directory of its own.
    relative.assign(e->d_name).append("/cmdline");
    int cmdline_fd = ::openat(proc_fd, relative.c_str(), O_RDONLY | O_CLOEXEC);
    if (cmdline_fd < 0) continue;
    struct stat st;
    if (::fstat(cmdline_fd, &st) == 0 && st.st_uid == me) {
      if (auto bytes = read_fd(cmdline_fd)) out.push_back(ScanEntry{e->d_name, std::move(*bytes)});
    }
    ::close(cmdline_fd);
  }
  ::closedir(dir);
  return out;
}

std::vector<ScanEntry> Linux::cached_cmdlines(std::chrono::milliseconds max_age) {
  // Held across the scan, so listings that come together share one.
  std::lock_guard lock(RUNNING_CACHE.mutex);
  if (RUNNING_CACHE.slot && std::chrono::steady_clock::now() - RUNNING_CACHE.slot->at < max_age)
    return RUNNING_CACHE.slot->entries;
  std::vector<ScanEntry> entries = all_cmdlines();
  RUNNING_CACHE.slot = RunningCache::Scan{std::chrono::steady_clock::now(), entries};
  return entries;
}

std::vector<std::string> Linux::profile_pids(std::string_view slug, Processes which) const {
  const std::string data_dir = paths::data_dir(m_data_home, slug).string();
  const auto executable = bin();
  std::vector<std::string> pids;
  for (auto& entry : all_cmdlines()) {
    if (!belongs(entry.cmdline, data_dir, executable)) continue;
    if (which == Processes::MainOnly && !is_main_process(entry.cmdline)) continue;
    pids.push_back(std::move(entry.pid));
  }
  return pids;
}

std::vector<std::string> Linux::running_names(std::chrono::milliseconds max_age) const {
  const std::vector<std::string> all = slugs();
  if (all.empty()) return {};
  const auto executable = bin();
  const std::vector<ScanEntry> scan = cached_cmdlines(max_age);
  std::vector<std::string> names;
  for (const auto& slug : all)
    if (any_belongs(scan, paths::data_dir(m_data_home, slug).string(), executable)) names.push_back(name_of(slug));
  return names;
}

// ---- Profile files ----

namespace {

// A profile file's trimmed text.
std::optional<std::string> text_file(const std::filesystem::path& path) {
  auto text = fs::read_utf8(path, fs::Links::Refuse);
  if (!text) return std::nullopt;
  return text::trimmed(*text);
}

constexpr const char* k_icon_sizes[] = {"512x512", "256x256", "128x128", "64x64", "48x48"};

std::optional<std::filesystem::path> icon_source() {
  for (const char* size : k_icon_sizes) {
    auto source = system_path(fmt("/usr/share/icons/hicolor/{}/apps/claude-desktop.png", size));
    if (fs::is_regular_file(source)) return source;
  }
  return std::nullopt;
}

struct DirTimes {
  std::optional<uint64_t> created;
  std::optional<uint64_t> last_active;
};

std::chrono::system_clock::time_point time_of(const struct statx_timestamp& stamp) {
  auto since = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// Birth and modification times; a file system that keeps no birth time gives no `created`.
DirTimes times_of(const std::filesystem::path& dir) {
  struct statx stx{};
  if (::statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return {};
  DirTimes times;
  if (stx.stx_mask & STATX_BTIME) times.created = platform::to_secs(time_of(stx.stx_btime));
  if (stx.stx_mask & STATX_MTIME) times.last_active = platform::to_secs(time_of(stx.stx_mtime));
  return times;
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
  if (!slug.empty() && slug != paths::k_reserved_slug && fs::is_regular_file(paths::launcher_path(m_data_home, slug)))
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
  return fs::write_atomic(paths::launcher_path(m_data_home, slug), expected_launcher(name, slug, bin), k_script_writes);
}

std::string Linux::entry_text(std::string_view slug, std::string_view name) const {
  const auto icon = paths::icon_path(m_data_home, slug);
  std::optional<std::string> icon_text;
  if (fs::is_regular_file(icon)) icon_text = icon.string();
  return paths::desktop_entry_body(name, paths::launcher_path(m_data_home, slug).string(), icon_text);
}

Status Linux::write_entry(std::string_view slug, std::string_view name) const {
  std::string text = entry_text(slug, name);
  TRY(fs::create_dirs(m_data_home / "applications"));
  return fs::write_atomic(paths::desktop_entry_path(m_data_home, slug), text, k_entry_writes);
}

void Linux::install_icon(std::string_view slug, std::string_view hex) const {
  auto source = icon_source();
  if (!source) return;
  if (icon::tint_png_file(*source, paths::icon_path(m_data_home, slug), hex))
    (void)fs::write_file(paths::icon_stamp_path(m_data_home, slug), hex);
}

void Linux::heal(std::string_view slug, const std::filesystem::path& bin) const {
  const std::string name = name_of(slug);
  if (fs::read_or_empty(paths::launcher_path(m_data_home, slug), fs::Links::Refuse) != expected_launcher(name, slug, bin))
    (void)write_launcher(name, slug, bin);
  if (auto tint = tint_of(slug)) {
    std::string_view hex = *tint;
    hex.remove_prefix(std::min(hex.find_first_not_of('#'), hex.size()));
    auto stamp = fs::read_file(paths::icon_stamp_path(m_data_home, slug), fs::Links::Refuse);
    if (!(stamp && *stamp == hex && fs::is_regular_file(paths::icon_path(m_data_home, slug)))) install_icon(slug, hex);
  }
  if (fs::read_or_empty(paths::desktop_entry_path(m_data_home, slug), fs::Links::Refuse) != entry_text(slug, name))
    (void)write_entry(slug, name);
}

fs::FileLock Linux::lock_profiles() const {
  // Creating, recolouring, isolating and deleting a profile, and a listing's or a repair's healing
  // of one, take turns, also with other processes such as the invoker: a heal must not bring back
  // a profile deleted meanwhile. The lock file lies among the launchers, as .profiles.lock.
  return fs::lock_file(paths::launchers_dir(m_data_home) / "profiles");
}

bool Linux::heal_if_present(std::string_view slug, const std::optional<std::filesystem::path>& bin) const {
  auto turn = lock_profiles();
  if (!fs::is_regular_file(paths::launcher_path(m_data_home, slug))) return false;
  std::error_code ec;
  if (bin && std::filesystem::is_directory(paths::data_dir(m_data_home, slug), ec)) heal(slug, *bin);
  return true;
}

void Linux::remove_side_files(std::string_view slug) const {
  for (const auto& path : {paths::name_path(m_data_home, slug), paths::tint_path(m_data_home, slug),
                           paths::icon_path(m_data_home, slug), paths::icon_stamp_path(m_data_home, slug),
                           paths::desktop_entry_path(m_data_home, slug)})
    ::unlink(path.c_str());
}

// ---- Lifecycle ----

std::vector<platform::Profile> Linux::list(PlanUsage usage) const {
  const std::vector<std::string> all = slugs();
  if (all.empty()) return {};
  // The histories are most of a first listing's work: they are read while the rest is done.
  std::vector<std::filesystem::path> data_dirs;
  std::future<std::vector<usage::UsageReading>> reading;
  if (usage == PlanUsage::Read) {
    for (const auto& slug : all) data_dirs.push_back(paths::data_dir(m_data_home, slug));
    try {
      reading = std::async(std::launch::async, [dirs = data_dirs] { return platform::read_plan_readings(dirs); });
    } catch (const std::system_error&) {
      // Read after the rest instead.
    }
  }
  const auto executable = bin();
  deeplink_linux::reassert(m_data_home, executable);
  const std::vector<ScanEntry> scan = cached_cmdlines();

  std::vector<platform::Profile> profiles;
  std::vector<size_t> listed;  // each profile's place among the slugs
  profiles.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& slug = all[i];
    if (!heal_if_present(slug, executable)) continue;  // deleted since the slugs were read
    const auto data_dir = paths::data_dir(m_data_home, slug);
    platform::Profile p;
    p.name = name_of(slug);
    p.slug = slug;
    p.app_path = paths::launcher_path(m_data_home, slug).string();
    p.data_path = data_dir.string();
    p.running = any_belongs(scan, p.data_path, executable);
    p.tint = tint_of(slug);
    const DirTimes times = times_of(data_dir);
    p.created = times.created;
    p.last_active = times.last_active;
    if (auto config = platform::claude_config_dir_for(data_dir)) p.claude_config_path = config->string();
    profiles.push_back(std::move(p));
    listed.push_back(i);
  }
  if (usage == PlanUsage::Read) {
    const std::vector<usage::UsageReading> readings =
        reading.valid() ? reading.get() : platform::read_plan_readings(data_dirs);
    for (size_t i = 0; i < profiles.size(); ++i) {
      profiles[i].session_usage_pct = readings[listed[i]].session_pct;
      profiles[i].weekly_usage_pct = readings[listed[i]].weekly_pct;
    }
  }

  std::vector<std::string> keys;
  keys.reserve(profiles.size());
  for (const auto& p : profiles) keys.push_back(text::to_lower(p.name));
  std::vector<size_t> order(profiles.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<platform::Profile> sorted;
  sorted.reserve(profiles.size());
  for (size_t i : order) sorted.push_back(std::move(profiles[i]));
  return sorted;
}

Status Linux::create(std::string_view name, std::optional<std::string_view> color, std::string_view) const {
  TRY(paths::validate_profile_name(name));
  const std::string slug = platform::slugify(name);
  if (slug.empty()) return fail("Name must contain letters or numbers.");
  TRY(check_slug_length(slug, [this](std::string_view s) { return paths::profile_files(m_data_home, s); }));
  TRY(cli::usable_data_home(m_data_home));
  auto taken = [&] {
    std::error_code ec;
    return slug == paths::k_reserved_slug || std::filesystem::exists(paths::launcher_path(m_data_home, slug), ec);
  };
  if (taken()) return fail(fmt("Profile already exists: {}", text::bounded(name)));
  const auto executable = bin();
  if (!executable) return fail("Claude Desktop not found. Install it, or set its location in Settings.");
  std::string hex;
  if (!color) {
    hex = platform::palette_color(slugs().size());
  } else if (auto resolved = platform::resolve_color(*color)) {
    hex = std::move(*resolved);
  } else {
    return fail(fmt("Unrecognized color '{}'.", text::bounded(*color)));
  }

  // The folder first, so that the lock file can be made and other processes take turns too.
  TRY(fs::private_dir(paths::launchers_dir(m_data_home)));
  TRY([&]() -> Status {
    auto turn = lock_profiles();
    if (taken()) return fail(fmt("Profile already exists: {}", text::bounded(name)));  // made meanwhile elsewhere
    Status written = [&]() -> Status {
      TRY(fs::private_dir(m_data_home / "lumivara" / "desktop"));
      TRY(fs::private_dir(paths::data_dir(m_data_home, slug)));
      TRY(fs::write_file(paths::name_path(m_data_home, slug), name));
      TRY(fs::write_file(paths::tint_path(m_data_home, slug), "#" + hex));
      install_icon(slug, hex);
      TRY(write_entry(slug, name));
      return write_launcher(name, slug, *executable);
    }();
    if (!written) {
      // The directories stay: the data directory may hold what an earlier profile of this slug kept.
      ::unlink(paths::launcher_path(m_data_home, slug).c_str());
      remove_side_files(slug);
    }
    return written;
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
    if (!paths::purge_target_is_safe(data_dir, m_data_home / "lumivara" / "desktop"))
      return fail("Refusing to erase that directory.");
  }
  // Held to the end, the purge included: a profile is gone whole before anyone else looks at it,
  // and one created again under the slug meanwhile keeps its new data directory.
  auto turn = lock_profiles();
  TRY(existing_slug(name));  // deleted meanwhile by another caller
  if (::unlink(paths::launcher_path(m_data_home, slug).c_str()) != 0) return fail(fs::os_error(errno));
  remove_side_files(slug);
  if (purge == Purge::Erase) TRY(fs::remove_tree(data_dir));
  return {};
}

Result<size_t> Linux::repair() const {
  forget_bin();
  const auto executable = bin();
  if (!executable) return fail("Claude Desktop not found.");
  const auto all = slugs();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                           [&](const std::string& slug) { return heal_if_present(slug, executable); }));
}

Status Linux::set_color(std::string_view name, std::string_view color) const {
  auto turn = lock_profiles();
  const std::string slug = TRY(existing_slug(name));
  auto hex = platform::resolve_color(color);
  if (!hex) return fail(fmt("Unrecognized color '{}'.", text::bounded(color)));
  TRY(fs::write_file(paths::tint_path(m_data_home, slug), "#" + *hex));
  install_icon(slug, *hex);
  return write_entry(slug, name_of(slug));
}

Status Linux::set_claude_code_isolation(std::string_view name, bool on) const {
  auto turn = lock_profiles();
  const std::string slug = TRY(existing_slug(name));
  const auto executable = bin();
  if (!executable) return fail("Claude Desktop not found.");
  const auto data_dir = paths::data_dir(m_data_home, slug);
  TRY(fs::private_dir(data_dir));
  TRY(platform::set_claude_code_isolation_marker(data_dir, on));
  return write_launcher(name_of(slug), slug, *executable);
}

UsagePair Linux::fetch_usage(std::string_view name) const {
  const auto reading = platform::read_plan_reading(paths::data_dir(m_data_home, platform::slugify(name)));
  return {reading.session_pct, reading.weekly_pct};
}

// ---- Running profiles ----

Status Linux::launch(std::string_view name) const {
  const std::string slug = TRY(existing_slug(name));
  deeplink_linux::reassert(m_data_home, bin());
  TRY(platform::spawn_detached_in(paths::launcher_path(m_data_home, slug), {}, platform::home()));
  invalidate_running_cache();
  if (fs::is_regular_file(deeplink_linux::enabled_marker_path(m_data_home))) reclaim_scheme_after_launch(m_data_home, bin());
  return {};
}

Status Linux::quit(std::string_view name) const {
  const std::string slug = TRY(existing_slug(name));
  if (profile_pids(slug, Processes::All).empty()) return {};
  // The helpers normally end with their main process; they are signalled only if they linger.
  signal(profile_pids(slug, Processes::MainOnly), "-TERM");
  bool killed = false;
  for (int poll = 0; poll < 12; ++poll) {
    std::this_thread::sleep_for(250ms);
    const auto left = profile_pids(slug, Processes::All);
    if (left.empty()) break;
    if (poll == 5) signal(left, "-TERM");
    if (poll == 10) {
      signal(left, "-KILL");
      killed = true;
    }
  }
  invalidate_running_cache();
  // A killed Claude Desktop leaves its single-instance files behind, and they would stop the
  // next start; a gentle quit removes them itself.
  if (killed && profile_pids(slug, Processes::All).empty()) {
    const auto data_dir = paths::data_dir(m_data_home, slug);
    for (const char* file : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
      ::unlink((data_dir / file).c_str());
  }
  return {};
}

void Linux::tick_background() const { deeplink_linux::reassert(m_data_home, bin()); }

}  // namespace engine::linux

namespace engine::platform {

linux::Linux active() { return linux::Linux::from_environment(); }

}  // namespace engine::platform
