#pragma once
// The staged self-update of an AppImage: a newer version is found in the signed update feed,
// downloaded and verified, kept in memory, and installed on restart or when the application ends.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/result.h"

namespace app {
class Application;
}

namespace app::self_update {

// Where updates come from and what they must satisfy.
struct Settings {
  std::string feed_url;
  // A package is fetched only from an HTTPS address that begins with this and "/".
  std::string site_base;
  // The standard Base64 of the minisign public-key file; empty turns self-update off.
  std::string pubkey;
  // Only a feed version above this one is an update.
  std::string current_version;
  // When set, the only certificate authorities trusted, in place of the system's.
  std::optional<std::filesystem::path> ca_file;
  // A larger package is refused before it is kept whole.
  size_t max_package_bytes = size_t{512} << 20;
};

// The settings this program was built with.
Settings build_settings();

// The update feed's one entry.
struct Update {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // of the package
  std::string signature;  // the text of the package's minisign signature file
};

struct Staged {
  Update update;
  std::string package;  // verified bytes
};

// The update waiting to be installed, kept only in memory. The lock is held only to look,
// stage or take, never while checking, downloading or installing.
class PendingUpdate {
 public:
  std::optional<std::string> staged_version() const;
  // Replaces whatever was staged.
  void stage(Staged staged);
  // Hands the staged update over and leaves nothing staged.
  std::optional<Staged> take();

 private:
  mutable std::mutex m_mutex;
  std::optional<Staged> m_staged;
};

// What a restart into an installed update asks of the running application. The order is fixed
// by `restart_to_update`: release, start, then quit, or take the name back when the start failed.
class RestartSeam {
 public:
  virtual ~RestartSeam() = default;
  // Gives up the single-instance bus name, so that the new process becomes the first instance
  // instead of handing over to this one.
  virtual engine::Status release_bus_name() = 0;
  // Owns the name again after the new process could not be started.
  virtual engine::Status reclaim_bus_name() = 0;
  // Starts the program at `image` without arguments and without waiting for it.
  virtual engine::Status start_detached(const std::filesystem::path& image) = 0;
  // Ends the application through its exit event with status 0; may return before it has ended.
  virtual void quit() = 0;
};

// The AppImage this process runs from, when APPIMAGE is an absolute path to a regular file (not
// a link) in a folder where this user may replace it.
std::optional<std::filesystem::path> replaceable_appimage();

// A package is installed only when its signature's trusted comment is this followed by exactly
// the feed's version ("lumivara 0.5.0"): `minisign -S -t "lumivara 0.5.0" -m <package>`.
inline constexpr std::string_view k_trusted_comment_prefix = "lumivara ";

// Removes what an install interrupted by a crash left beside the AppImage: full-size
// temporaries of this user that no write in progress could still own. Without an argument, beside
// the running AppImage when it may be replaced.
void remove_install_leftovers();
void remove_install_leftovers(const std::filesystem::path& image);

// The feed's version when it is above the current one, with its package downloaded from under
// the site and verified, its signature naming that version; none when there is no newer version.
// Nothing is written anywhere.
engine::Result<std::optional<Staged>> find_update(const Settings& settings);

// Replaces `image` with `package` through a new temporary sibling that takes the old file's
// mode; on failure the old file is untouched.
engine::Status install(const std::filesystem::path& image, std::string_view package);

// The staged version, or none when there is nothing to update; the error is the user's text.
engine::Result<std::optional<std::string>> prepare_update(Application& app);
// Why an application without a window refuses to restart into an update.
inline constexpr std::string_view k_no_window_to_restart =
    "Restarting into an update needs the Lumivara window; this run has none, so nothing was installed.";

// Installs the staged update, when it is newer than the running version, and restarts into it;
// returns only with nothing started, so the running application carries on.
engine::Status restart_to_update(Application& app);
// Installs a staged update as the application ends; a failure is only printed.
void install_on_exit(Application& app);

}  // namespace app::self_update
