#pragma once
// The Linux side of the Desktop profile platform: the profile object and its process-wide caches.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/atomic_write.h"
#include "engine/common/change_notices.h"
#include "engine/common/file_lock.h"
#include "engine/common/fs.h"
#include "engine/common/result.h"
#include "engine/common/system_root.h"
#include "engine/deeplink_linux.h"
#include "engine/platform.h"

namespace engine::linux {

// The Claude Desktop executable lookup, shared by the whole process: empty until the first
// lookup, then the executable or nullopt for "not found", kept until `forget_bin`.
struct BinCache {
  std::mutex mutex;
  std::optional<std::optional<std::filesystem::path>> slot;
};
extern BinCache BIN_CACHE;
// Puts the lookup back to "not looked up yet", so the next `Linux::bin` searches again.
void forget_bin();

// One process as the /proc scan saw it: its id and the raw bytes of its cmdline file.
struct ScanEntry {
  std::string pid;
  std::string cmdline;

  bool operator==(const ScanEntry&) const = default;
};

// The processes of one scan that are Claude Desktop started with a data directory, found by that
// directory: each command line is parsed once, and a profile is looked up, not matched against
// every process.
class ProcessTable {
 public:
  explicit ProcessTable(const std::vector<ScanEntry>& scan);
  // Whether a process of the scan is Claude Desktop running with that data directory, under its
  // usual program name or the file name of the executable `bin`.
  bool runs(std::string_view data_dir, const std::optional<std::filesystem::path>& bin) const;
  // Two scans found the same Claude Desktop processes with the same data directories.
  bool operator==(const ProcessTable&) const = default;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // The program names of the processes of each data directory.
  std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> m_programs;
};

// The last /proc scan made for a listing, shared by the whole process and reused while it is
// younger than 1.5 seconds; the lock is held for a whole scan.
struct RunningCache {
  struct Scan {
    std::chrono::steady_clock::time_point at;
    std::vector<ScanEntry> entries;
    // Made from the entries when a listing first asks for it.
    std::shared_ptr<const ProcessTable> table;
  };
  std::mutex mutex;
  std::optional<Scan> slot;
  // The monotonic clock a scan's age is read from, under the lock; a test may put its own here.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};
extern RunningCache RUNNING_CACHE;
// Empties the scan cache, so the next listing scans afresh.
void invalidate_running_cache();

// The files of a profile that a listing looks at for its record: the launcher, the name and tint
// files, the icon and its stamp, and the menu entry.
inline constexpr size_t k_recorded_files = 6;

// What a listing learnt of one profile's files: their keys when it looked (in the order above),
// what it healed them with, and the name and tint they held. Never changed once made.
struct ProfileRecord {
  std::array<fs::FileKey, k_recorded_files> files;
  bool data_dir = false;  // a folder (links followed): only then are the files healed
  bool isolated = false;  // the isolation marker is there, so the launcher names claude-config
  std::optional<std::filesystem::path> bin;  // the executable the files were healed with
  bool icon_source = false;                  // whether Claude Desktop's icon was there to tint
  // Whether the files were as their sources make them and their keys tell every later change
  // (each had settled when they were taken): only then does the record spare a listing the work.
  bool holds = false;
  // Whether its files needed healing that was not done whole (the turn was busy elsewhere, a write
  // failed): the next listing looks at it again, though no notice may come for it.
  bool unhealed = false;
  std::string name;
  std::optional<std::string> tint;
  std::string sort_key;  // the lower-cased name
};
// What the listings know of the profiles' files, shared by the whole process: by launchers
// folder and slug, the keys (`fs::FileKey`) of each profile's launcher, name, tint, icon, stamp
// and menu entry when a listing last found them all as they should be, with the name and tint
// they held. A profile whose files still have those keys, and had settled for two seconds when
// they were taken, is neither read nor healed again; any other is, and its record made anew. A
// listing keeps the records of the profiles it found and no others.
struct ProfileRecords {
  using Folder = std::unordered_map<std::string, std::shared_ptr<const ProfileRecord>>;
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Folder>> folders;
  // The wall clock that the files' change times are compared with; a test may put its own here.
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
};
extern ProfileRecords PROFILE_RECORDS;
// Forgets every record, so the next listing reads and compares every profile's files.
void forget_profile_records();

// A Desktop listing as the listings of the process share it.
struct Listing {
  std::vector<platform::Profile> profiles;
  // Each profile's plan-usage reading, in the profiles' order, when the listing read them.
  std::optional<std::vector<usage::UsageReading>> readings;
};

// The last Desktop listing, shared by the whole process. While the kernel tells of no change in
// the folders it read (the launchers, the menu entries, the data directories and the folders above
// them; see engine/common/change_notices.h), the executable lookup and Claude Desktop's icon find
// what they found, and the process scan finds the same Claude Desktop processes, a listing answers
// from it instead of looking at every profile again; a scan that differs only changes the running
// flags. Its lock is held for a whole listing, so listings that come together make one.
struct ListingCache {
  std::mutex mutex;
  std::filesystem::path data_home;  // whose listing `last` is
  fs::ChangeNotices notices;
  // Whether the last listing may answer: every folder it read is watched, on a file system whose
  // changes the kernel sees. A test may turn it off to look at the full listing alone.
  bool answers = false;
  bool off = false;
  std::shared_ptr<const Listing> last;
  std::optional<std::filesystem::path> bin;
  bool icon_source = false;
  std::shared_ptr<const ProcessTable> processes;
  // How many listings looked at the profiles' files, and how many answered from the last one.
  uint64_t made = 0;
  uint64_t reused = 0;
};
extern ListingCache LISTING_CACHE;
// Forgets the last listing, so the next one looks at every profile.
void forget_listing();

// Where tests take hold of what otherwise depends on timing; both are empty outside tests. Read
// under the lock.
struct Seams {
  std::mutex mutex;
  // How the claude:// re-assert thread started by a launch waits before each re-assert, instead
  // of sleeping; taken when the thread starts.
  std::function<void(std::chrono::milliseconds)> reassert_pause;
  // Called by a listing for each profile it found, just before it heals that profile.
  std::function<void(std::string_view slug)> before_heal;
};
extern Seams SEAMS;

// Sends one signal ("-TERM" or "-KILL") to the processes by running `kill` once; processes that
// are not the current user's are left out, and nothing runs for an empty list.
void signal(const std::vector<std::string>& pids, std::string_view option);

// Which processes of a profile are meant: all of them, or only its main processes (not the
// helpers that carry a "--type=" argument).
enum class Processes { All, MainOnly };

// Whether deleting a profile also erases its data directory.
enum class Purge { Keep, Erase };

// Whether a listing reads each profile's plan usage, or leaves both percentages absent for a
// caller that needs names and paths only.
enum class PlanUsage { Read, Skip };

// The five-hour and weekly percentages of a profile's plan usage.
using UsagePair = std::pair<std::optional<uint32_t>, std::optional<uint32_t>>;

// The Desktop profile platform. It holds only the data home and reads the disk afresh for every
// operation; callers take a new one per operation.
class Linux {
 public:
  explicit Linux(std::filesystem::path data_home) : m_data_home(std::move(data_home)) {}
  // The data home of this moment's environment.
  static Linux from_environment();

  const std::filesystem::path& data_home() const { return m_data_home; }

  // Whether a lookup that found nothing is made again: a launch does, since the program may have
  // been installed since; the listings every few seconds do not.
  enum class Retry { No, IfNotFound };
  // The Claude Desktop executable: the custom one from the desktop settings, the standard
  // install locations, then `which`, each only when it is a file that can run. Kept for the
  // process until a repair, but a found one that is gone since is looked for again.
  static std::optional<std::filesystem::path> bin(Retry retry = Retry::No);
  // The executable, or the refusal of an operation that needs it: `not_found`, unless a file at a
  // place the lookup looks at is there but cannot be run, which is said instead.
  static Result<std::filesystem::path> bin_or_refusal(std::string_view not_found, Retry retry = Retry::No);
  bool claude_found() const;

  deeplink_linux::DeepLinkStatus deeplink_status() const;
  Status set_deeplink_broker(bool on) const;

  // Every profile, sorted stably by lower-cased name. Not read-only: purges that were cut short
  // are finished and menu entries whose launcher is gone removed first; while the executable is
  // found, drifted launchers, icons and menu entries are rewritten, and link routing is re-asserted.
  // Answered from the last listing while nothing it read has changed (see `ListingCache`).
  std::vector<platform::Profile> list(PlanUsage usage = PlanUsage::Read) const;
  // The same listing as the process shares it, with the plan-usage readings when read.
  std::shared_ptr<const Listing> shared_list(PlanUsage usage = PlanUsage::Read) const;
  // `isolation` is accepted for other platforms and not used here.
  Status create(std::string_view name, std::optional<std::string_view> color, std::string_view isolation) const;
  // The menu entry goes before the launcher it names. A purge first moves the data directory out
  // of view (see engine/common/trash.h) and erases it last; what a purge cut short leaves is
  // finished by the next listing or by a create of the same slug.
  Status delete_profile(std::string_view name, Purge purge) const;
  // Looks the executable up again and heals every profile; returns how many there are.
  Result<size_t> repair() const;
  Status set_color(std::string_view name, std::string_view color) const;
  Status set_claude_code_isolation(std::string_view name, bool on) const;
  // Read for the name's slug whether or not such a profile exists.
  UsagePair fetch_usage(std::string_view name) const;

  // Starts the profile's launcher detached, after looking afresh for Claude Desktop ("Claude
  // Desktop not found." when it is not there); while link routing is on, claims the claude://
  // handler back during the start.
  Status launch(std::string_view name) const;
  // Asks the profile's processes to end and kills what is left after about 2.75 seconds; returns
  // after at most about 3 seconds, successfully even when something survived.
  Status quit(std::string_view name) const;
  // The platform's share of the background loop: keeps link routing asserted.
  void tick_background() const;

  // Profile files. `name` is the text the caller holds (display name or slug).
  std::vector<std::string> slugs() const;
  Result<std::string> existing_slug(std::string_view name) const;
  std::string name_of(std::string_view slug) const;
  std::optional<std::string> tint_of(std::string_view slug) const;
  std::string expected_launcher(std::string_view name, std::string_view slug, const std::filesystem::path& bin) const;
  Status write_launcher(std::string_view name, std::string_view slug, const std::filesystem::path& bin) const;
  Status write_entry(std::string_view slug, std::string_view name) const;
  // Tints the installed Claude Desktop icon for the profile; nothing happens without a source icon.
  void install_icon(std::string_view slug, std::string_view hex) const;
  // Rewrites whichever derived file no longer matches its sources; failures wait for the next try.
  // Listings and repairs heal in the profiles' turn, and only a profile that is still there.
  void heal(std::string_view slug, const std::filesystem::path& bin) const;

  // The process scan: every process of the current user, in the order /proc lists them.
  static std::vector<ScanEntry> all_cmdlines();
  // How long a listing reuses the scan of another one that came just before it.
  static constexpr std::chrono::milliseconds k_scan_reuse{1500};
  // The scan, reused from RUNNING_CACHE while it is younger than `max_age`.
  static std::vector<ScanEntry> cached_cmdlines(std::chrono::milliseconds max_age = k_scan_reuse);
  // The Claude Desktop processes of that scan.
  static std::shared_ptr<const ProcessTable> cached_processes(std::chrono::milliseconds max_age = k_scan_reuse);
  // Ids of the profile's processes, from a fresh scan: Claude Desktop started with the profile's
  // data directory, under its usual program name or the found executable's own file name.
  std::vector<std::string> profile_pids(std::string_view slug, Processes which) const;
  // The display names of the profiles that have a process running, from the shared scan while it
  // is younger than `max_age`.
  std::vector<std::string> running_names(std::chrono::milliseconds max_age = k_scan_reuse) const;

  // Starts a detached thread that re-asserts the claude:// handler after each pause of
  // `deeplink_linux::k_reassert_delays`, so a handler registered by a starting Claude Desktop is
  // taken back. Owns copies of its arguments.
  static void reclaim_scheme_after_launch(std::filesystem::path data_home, std::optional<std::filesystem::path> bin);
  // From now on no such thread re-asserts, and a re-assert under way is waited for: the process is
  // exiting, and the thread would touch what the exit takes down. Runs at exit by itself.
  static void end_reclaims();

 private:
  // The turn at the profiles' files, shared with other processes such as the invoker.
  Result<fs::FileLock> lock_profiles() const;
  // Heals the profile in that turn while its launcher and data directory are both still there;
  // false when the profile is gone.
  bool heal_if_present(std::string_view slug, const std::optional<std::filesystem::path>& bin) const;
  // What a heal did: whether it wrote a file, and whether the files are now as their sources make
  // them (a write that failed, or an icon that could not be tinted, waits for the next try).
  struct Healed {
    bool wrote = false;
    bool whole = true;
  };
  Healed heal_with(std::string_view slug, const std::filesystem::path& bin, std::string_view name,
                   const std::optional<std::string>& tint) const;
  // What a listing sees of a profile every time: its files' keys, its data directory and its
  // times, and its own Claude Code configuration directory while it is isolated.
  struct Look {
    std::array<fs::FileKey, k_recorded_files> files;
    bool data_dir = false;
    std::optional<std::filesystem::path> config_dir;
    std::optional<uint64_t> created;
    std::optional<uint64_t> last_active;
  };
  Look look_at(std::string_view slug) const;
  // What a listing uses to heal: the executable, and whether Claude Desktop's icon is there.
  struct HealSources {
    std::optional<std::filesystem::path> bin;
    bool icon_source = false;
  };
  static HealSources heal_sources(std::optional<std::filesystem::path> bin);
  // The listing made by looking at every profile; with `readings`, each profile's plan-usage
  // reading by slug.
  std::vector<platform::Profile> list_afresh(PlanUsage usage,
                                             std::unordered_map<std::string, usage::UsageReading>* readings) const;
  // The last listing of this data home, which found profiles, when it may answer this one; null
  // otherwise. Under the cache's lock.
  std::shared_ptr<const Listing> kept_listing(PlanUsage usage, const HealSources& sources) const;
  // A listed profile, but for whether it runs and its plan usage.
  platform::Profile profile_of(std::string_view slug, const Look& look, const ProfileRecord& record) const;
  // The record of a profile a listing looked at, `seen` being a time before the look: `known`
  // while it still holds, else one made anew from its files read and healed in the profiles'
  // turn. Null when the profile is gone.
  std::shared_ptr<const ProfileRecord> record_of(std::string_view slug, const Look& look, const HealSources& sources,
                                                 std::chrono::system_clock::time_point seen,
                                                 const std::shared_ptr<const ProfileRecord>& known) const;
  // Which icon a menu entry names: the profile's tinted one, or Claude Desktop's own.
  enum class Icon { Stock, Tinted };
  Icon icon_now(std::string_view slug) const;
  std::string entry_text(std::string_view slug, std::string_view name, Icon icon) const;
  // Adds the tinted icon and its stamp to `files`; false, with no icon added, when there is no
  // source icon or it cannot be tinted.
  bool stage_icon(fs::AtomicFiles& files, std::string_view slug, std::string_view hex) const;
  void remove_side_files(std::string_view slug) const;
  // The rest of a purge whose data directory is in its claimed trash, in the profiles' turn: the
  // menu entry, the launcher and the other files, then the trash. A launcher or entry that cannot
  // go puts the data back, the profile whole. `shown` is the profile's name in the texts.
  Status finish_purge(std::string_view slug, std::string_view shown) const;
  // Removes Lumivara's own menu entries whose launcher is gone; `slugs` are the profiles found.
  void remove_orphan_entries(const std::vector<std::string>& slugs) const;

  std::filesystem::path m_data_home;
};

}  // namespace engine::linux
