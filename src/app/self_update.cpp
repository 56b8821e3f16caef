// Finding, verifying, staging and installing an update of the running AppImage.
#include "app/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "app/minisign.h"
#include "engine/common/atomic_write.h"
#include "engine/common/build_config.h"
#include "engine/common/format.h"
#include "engine/common/https.h"
#include "engine/common/json.h"
#include "engine/common/json_record.h"
#include "engine/platform.h"
#include "engine/update.h"

namespace app::self_update {

using engine::fail;
using engine::fmt;
namespace json = engine::json;

Settings build_settings() {
  return Settings{.feed_url = engine::build::k_update_feed_url,
                  .site_base = engine::build::k_site_base_url,
                  .pubkey = engine::build::k_update_pubkey,
                  .current_version = engine::build::k_version};
}

// ---- PendingUpdate ----

std::optional<std::string> PendingUpdate::staged_version() const {
  std::lock_guard lock(m_mutex);
  if (!m_staged) return std::nullopt;
  return m_staged->update.version;
}

void PendingUpdate::stage(Staged staged) {
  std::lock_guard lock(m_mutex);
  m_staged = std::move(staged);
}

std::optional<Staged> PendingUpdate::take() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_staged, std::nullopt);
}

// ---- The AppImage ----

std::optional<std::filesystem::path> replaceable_appimage() {
  const char* value = std::getenv("APPIMAGE");
  if (!value || value[0] != '/') return std::nullopt;
  std::filesystem::path image(value);
  struct stat file;
  // A link would be replaced by the package while the image it points to stayed old.
  if (::lstat(image.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  std::filesystem::path folder = image.parent_path();
  struct stat dir;
  if (::stat(folder.c_str(), &dir) != 0 || ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return std::nullopt;
  // In a sticky folder only the owner of the file or of the folder may rename over it.
  uid_t me = ::geteuid();
  if ((dir.st_mode & S_ISVTX) && me != 0 && file.st_uid != me && dir.st_uid != me) return std::nullopt;
  return image;
}

void remove_install_leftovers() {
  if (auto image = replaceable_appimage()) remove_install_leftovers(*image);
}

void remove_install_leftovers(const std::filesystem::path& image) {
  // An install cut short by a crash leaves a temporary as large as the image; the sweep takes it
  // at once, however young, since its writer's lock ended with it.
  engine::fs::sweep_ended_temps(image.parent_path());
}

// ---- The feed and the package ----

namespace {

constexpr size_t k_max_feed_bytes = size_t{1} << 20;

// The signature vouches for the bytes and for its trusted comment, not for the feed around it:
// only a comment naming the feed's version keeps an older signed package from being offered
// under a newer version.
engine::Status check_signed_version(const minisign::Signature& signature, std::string_view version) {
  std::string_view comment = signature.trusted_comment;
  if (!comment.starts_with(k_trusted_comment_prefix) || comment.size() == k_trusted_comment_prefix.size())
    return fail("The update was refused: its signature names no version");
  std::string_view signed_version = comment.substr(k_trusted_comment_prefix.size());
  if (signed_version != version)
    return fail(fmt("The update was refused: it is signed as version {}, not {}", signed_version, version));
  return {};
}

// The feed as it is written: its notes and date may be left out, or null.
struct Feed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

constexpr auto k_feed_fields =
    json::fields("struct UpdateFeed", json::field("version", &Feed::version), json::field("notes", &Feed::notes),
                 json::field("pub_date", &Feed::pub_date), json::field("url", &Feed::url),
                 json::field("signature", &Feed::signature));

engine::Result<Update> read_feed(std::string_view body) {
  json::Document doc = TRY(json::parse_document(body));
  Feed feed = TRY(json::read_record(doc.value, k_feed_fields, doc.duplicate_in("")));
  return Update{.version = std::move(feed.version),
                .notes = std::move(feed.notes).value_or(""),
                .pub_date = std::move(feed.pub_date).value_or(""),
                .url = std::move(feed.url),
                .signature = std::move(feed.signature)};
}

}  // namespace

engine::Result<std::optional<Staged>> find_update(const Settings& settings) {
  auto key = minisign::decode_public_key(settings.pubkey);
  if (!key) return fail("The update key of this build is unusable: " + key.error());

  auto body =
      engine::https::get_body({.url = settings.feed_url, .ca_file = settings.ca_file, .max_bytes = k_max_feed_bytes});
  if (!body) return fail("Could not read the update feed: " + body.error());
  auto update = read_feed(*body);
  if (!update) return fail("The update feed is unreadable: " + update.error());
  if (!engine::update::is_newer(update->version, settings.current_version)) return std::optional<Staged>();

  if (!engine::update::is_under_site(update->url, settings.site_base))
    return fail(fmt("The update package is not offered from {}: {}", settings.site_base, update->url));
  auto signature = minisign::parse_signature(update->signature);
  if (!signature) return fail("The update's signature is unreadable: " + signature.error());

  // Kept in memory only: nothing of an unverified package reaches the disk.
  auto package = engine::https::get_body({.url = update->url,
                                          .ca_file = settings.ca_file,
                                          .time_limit = std::chrono::minutes(30),
                                          .stall_limit = std::chrono::seconds(60),
                                          .max_bytes = settings.max_package_bytes,
                                          // Another address would escape the check above.
                                          .redirects = engine::https::Redirects::Refuse});
  if (!package) return fail("Could not download the update: " + package.error());
  if (auto verified = minisign::verify(*key, *signature, *package); !verified)
    return fail("The update was refused: " + verified.error());
  TRY(check_signed_version(*signature, update->version));
  return std::optional<Staged>(Staged{.update = std::move(*update), .package = std::move(*package)});
}

// ---- Installing ----

engine::Status install(const std::filesystem::path& image, std::string_view package) {
  struct stat old;
  if (::lstat(image.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    return fail(fmt("Could not install the update: {} is not a regular file", image.string()));
  if (auto written = engine::fs::write_atomic(image, package, {.keep_mode = true}); !written)
    return fail("Could not install the update: " + written.error());
  return {};
}

namespace {

// The image that now holds the update.
engine::Result<std::filesystem::path> install_staged(const Staged& staged, std::string_view current_version) {
  // However it came to be staged, an update never takes the running version back or sideways.
  if (!engine::update::is_newer(staged.update.version, current_version))
    return fail(fmt("Could not install the update: version {} is not newer than the running version {}",
                    staged.update.version, current_version));
  auto image = replaceable_appimage();
  if (!image) return fail("Could not install the update: APPIMAGE does not name an AppImage that can be replaced");
  TRY(install(*image, staged.package));
  return *image;
}

}  // namespace

// ---- The commands and the exit event ----

engine::Result<std::optional<std::string>> prepare_update(Application& app) {
  auto image = replaceable_appimage();
  if (!image) return std::optional<std::string>();
  if (auto staged = app.pending_update().staged_version()) return staged;
  Settings settings = app.update_settings();
  if (settings.pubkey.empty()) return std::optional<std::string>();
  // A package the size of the image may be on its way: leave the disk room for it.
  remove_install_leftovers(*image);
  auto found = TRY(find_update(settings));
  if (!found) return std::optional<std::string>();
  std::string version = found->update.version;
  app.pending_update().stage(std::move(*found));
  return std::optional<std::string>(std::move(version));
}

engine::Status restart_to_update(Application& app) {
  // Refused before anything is taken or installed: without a window there is no process to
  // restart, and the update stays staged as it was.
  RestartSeam* seam = app.restart_seam();
  if (!seam) return fail(std::string(k_no_window_to_restart));
  auto staged = app.pending_update().take();
  if (!staged) return fail("No update has been downloaded");
  std::filesystem::path image = TRY(install_staged(*staged, app.update_settings().current_version));
  TRY(seam->release_bus_name());
  if (auto started = seam->start_detached(image); !started) {
    // Keep this process the first instance: without the name a later launch would start a second one.
    if (auto back = seam->reclaim_bus_name(); !back)
      std::fprintf(stderr, "lumivara: could not take the bus name back: %s\n", back.error().c_str());
    return fail("The update is installed but the new version could not be started: " + started.error());
  }
  seam->quit();
  return {};
}

void install_on_exit(Application& app) {
  auto staged = app.pending_update().take();
  if (!staged) return;
  if (auto installed = install_staged(*staged, app.update_settings().current_version); !installed)
    std::fprintf(stderr, "lumivara: update install on quit failed: %s\n", installed.error().c_str());
}

}  // namespace app::self_update
