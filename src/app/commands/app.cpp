// Commands of the application itself: host, usage board, tray, the desktop opener and updates.
#include <cstdio>
#include <filesystem>

#include "app/commands/table.h"
#include "app/self_update.h"
#include "app/usage_monitor.h"
#include "engine/common/build_config.h"
#include "engine/common/process.h"
#include "engine/common/text.h"
#include "engine/platform.h"
#include "engine/update.h"

namespace app {

namespace {

// The reply of the update check.
struct UpdateCheck {
  std::string current;
  std::optional<engine::update::UpdateInfo> update;
};

engine::json::Json to_json(const UpdateCheck& check) {
  return engine::json::Json{{"current", check.current}, {"update", reply::encode(check.update)}};
}

// Only addresses a browser or mail program should get: anything else handed to xdg-open could
// run a program or open a local file the page was never meant to reach.
bool is_openable_url(std::string_view url) {
  std::string lower = engine::text::to_lower(url.substr(0, 8));
  for (std::string_view scheme : {"mailto:", "tel:", "http:", "https:"})
    if (lower.starts_with(scheme)) return true;
  return false;
}

// Only folders, which the file manager shows: a file would be opened with its default handler,
// and for a script or a desktop entry that means running it.
bool is_revealable_path(const std::string& path) {
  std::error_code ec;
  return path.starts_with('/') && std::filesystem::is_directory(path, ec);
}

// Hands the text to the desktop's opener without waiting; nothing it does is reported back.
void open_with_desktop(const std::string& target) {
  // xdg-open would read a text beginning with "-" as an option.
  if (target.starts_with('-')) return;
  if (auto started = engine::platform::spawn_detached("xdg-open", {target}); !started)
    std::fprintf(stderr, "lumivara: xdg-open could not be started: %s\n", started.error().c_str());
}

const CommandRow k_rows[] = {
    {"host_os", Runs::InPlace,
     [](Application&, const ArgReader&) -> Prepared { return job([] { return std::string("linux"); }); }},

    // A copy of the board under its lock: no file, process or network work.
    {"get_usage_board", Runs::InPlace,
     [](Application& app, const ArgReader&) -> Prepared {
       return job([&app] { return usage_monitor::entries(app); });
     }},

    {"refresh_all_usage", Runs::Pool,
     [](Application& app, const ArgReader&) -> Prepared {
       return job([&app] {
         usage_monitor::refresh_local(app, usage_monitor::CliListing::Fresh);
         // A check that is already running is not this call's failure: the board still answers.
         (void)usage_monitor::refresh_live(app);
         return usage_monitor::entries(app);
       });
     }},

    {"refresh_tray", Runs::Pool,
     [](Application& app, const ArgReader&) -> Prepared {
       return job([&app] { usage_monitor::refresh_local(app, usage_monitor::CliListing::Fresh); });
     }},

    // Network transfers: off the dispatching thread.
    {"prepare_update", Runs::Pool,
     [](Application& app, const ArgReader&) -> Prepared {
       return job([&app] { return self_update::prepare_update(app); });
     }},

    {"reveal_path", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string path = TRY(args.string("path"));
       return job([path] {
         if (is_revealable_path(path)) open_with_desktop(path);
         else std::fputs("lumivara: reveal_path ignored a path that is not an existing folder\n", stderr);
       });
     }},

    {"open_url", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string url = TRY(args.string("url"));
       return job([url] {
         if (is_openable_url(url)) open_with_desktop(url);
         else std::fputs("lumivara: open_url ignored an address that is not mailto:, tel:, http: or https:\n", stderr);
       });
     }},

    {"check_update", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared {
       return job([] {
         std::string manifest = std::string(engine::build::k_site_base_url) + "/dl/latest.json";
         return UpdateCheck{engine::build::k_version, engine::update::check_for_update(engine::build::k_version, manifest)};
       });
     }},

    // Runs on the dispatching thread: on success the application is already ending when it returns.
    {"restart_to_update", Runs::InPlace,
     [](Application& app, const ArgReader&) -> Prepared {
       return job([&app] { return self_update::restart_to_update(app); });
     }},
};

}  // namespace

std::span<const CommandRow> app_commands() { return k_rows; }

}  // namespace app
