#pragma once
// The Linux side of the Desktop profile platform: the profile object and its process-wide caches.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/atomic_write.h"
#include "engine/common/file_lock.h"
#include "engine/common/result.h"
#include "engine/common/system_root.h"
#include "engine/deeplink_linux.h"
#include "engine/platform.h"

namespace engine::linux {

// How the launchers, the broker's script and the menu entries are written: derived files that a
// listing or a repair writes again when they differ, so no flush to disk is waited for.
inline constexpr fs::WriteOptions k_script_writes{.mode = 0700, .durability = fs::Durability::Unsynced};
inline constexpr fs::WriteOptions k_entry_writes{.mode = 0644, .durability = fs::Durability::Unsynced};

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

// The last /proc scan made for a listing, shared by the whole process and reused while it is
// younger than 1.5 seconds; the lock is held for a whole scan.
struct RunningCache {
  struct Scan {
    std::chrono::steady_clock::time_point at;
    std::vector<ScanEntry> entries;
  };
  std::mutex mutex;
  std::optional<Scan> slot;
  // The monotonic clock a scan's age is read from, under the lock; a test may put its own here.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};
extern RunningCache RUNNING_CACHE;
// Empties the scan cache, so the next listing scans afresh.
void invalidate_running_cache();

// Whether a process of the scan is Claude Desktop running with that data directory, under its
// usual program name or the file name of the executable `bin`.
bool any_process_of(const std::vector<ScanEntry>& scan, std::string_view data_dir,
                    const std::optional<std::filesystem::path>& bin);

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
  std::vector<platform::Profile> list(PlanUsage usage = PlanUsage::Read) const;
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

 private:
  // The turn at the profiles' files, shared with other processes such as the invoker.
  Result<fs::FileLock> lock_profiles() const;
  // Heals the profile in that turn while its launcher and data directory are both still there;
  // false when the profile is gone.
  bool heal_if_present(std::string_view slug, const std::optional<std::filesystem::path>& bin) const;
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
