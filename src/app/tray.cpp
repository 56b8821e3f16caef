// The tray menu's labels, model, layout and refresh; the icon's creation and image; the menu's actions.
#include "app/tray.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include "app/reopen_watch.h"
#include "app/startup.h"
#include "app/usage_monitor.h"
#include "config/app_config.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/text.h"
#include "engine/icon.h"
#include "engine/linux/linux.h"
#include "engine/platform.h"

namespace app::tray {

InstalledMenu LAST;
std::atomic<bool> FAILED{false};

namespace {

using engine::usage::Window;

std::string two_digits(uint64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// Minutes left, rounded up, as "{m}m", "{h}h{mm}", "{d}d" or "{d}d {h}h".
std::string time_left(uint64_t seconds) {
  const uint64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
  if (minutes < 60) return engine::fmt("{}m", minutes);
  if (minutes < 1440) return engine::fmt("{}h{}", minutes / 60, two_digits(minutes % 60));
  const uint64_t days = minutes / 1440, rest = minutes % 1440;
  if (rest < 60) return engine::fmt("{}d", days);
  return engine::fmt("{}d {}h", days, rest / 60);
}

std::string usage_text(const engine::usage::UsageReading& reading, uint64_t now) {
  return engine::fmt("5h {} \u00b7 wk {}", window_label(reading, Window::FiveHour, now),
                     window_label(reading, Window::Weekly, now));
}

// The name as a row shows it, at most k_label_name_chars characters: a long one would make the
// menu wider than the screen. The ids keep the whole name, which the actions need.
std::string shown_name(std::string_view name) {
  if (engine::text::take_chars(name, k_label_name_chars).size() == name.size()) return std::string(name);
  return std::string(engine::text::take_chars(name, k_label_name_chars - 1)) + "\u2026";
}

MenuItem item(std::string id, std::string text, bool enabled = true) {
  return MenuItem{.kind = MenuItem::Kind::Item, .id = std::move(id), .text = std::move(text), .enabled = enabled};
}

MenuItem separator() { return MenuItem{.kind = MenuItem::Kind::Separator}; }

// Where this user's runtime files go: XDG_RUNTIME_DIR, else the cache folder, as GLib decides.
std::filesystem::path runtime_dir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    const char* value = std::getenv(name);
    if (value && std::filesystem::path(value).is_absolute()) return value;
  }
  return engine::platform::home() / ".cache";
}

// Shows the window and hands the page a failure of work the menu started.
void report(Application& app, const std::string& error) {
  app.show_main();
  app.emit("tray://error", engine::json::Json(error));
}

// Runs `work` off the GUI thread; the board's owner waits for it before it goes.
void in_background(Application& app, std::function<void()> work) {
  try {
    app.usage_board().spawn_task(std::move(work));
  } catch (const std::system_error& error) {
    report(app, engine::fmt("Could not start the task: {}", error.what()));
  }
}

void quit_desktop(Application& app, std::string name) {
  in_background(app, [&app, name = std::move(name)] {
    if (auto quit = reopen_watch::quit_by_hand(engine::platform::active(), name); !quit) report(app, quit.error());
    // Also after a failure: the row's running marker and the quit submenu follow what runs now.
    usage_monitor::refresh_local(app, usage_monitor::CliListing::MayReuse);
  });
}

// The rest of `id` after `prefix`, or none.
std::optional<std::string_view> after(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix)) return std::nullopt;
  return id.substr(prefix.size());
}

}  // namespace

std::string window_label(const engine::usage::UsageReading& reading, Window window, uint64_t now) {
  const bool five_hour = window == Window::FiveHour;
  const std::optional<uint32_t> pct = five_hour ? reading.session_pct : reading.weekly_pct;
  const std::optional<uint64_t> resets_at = five_hour ? reading.session_resets_at : reading.weekly_resets_at;
  if (resets_at) {
    if (now >= *resets_at) return "reset";
    if (!pct) return "\u2014";
    return engine::fmt("{}% ({})", *pct, time_left(*resets_at - now));
  }
  // Without a reset time, a reading as old as the window itself has reset by now.
  const uint64_t length = five_hour ? 18000 : 604800;
  if (reading.fetched_at && (now > *reading.fetched_at ? now - *reading.fetched_at : 0) >= length) return "reset";
  return pct ? engine::fmt("{}%", *pct) : "\u2014";
}

TrayModel model(std::span<const usage_monitor::BoardEntry> rows, uint64_t now) {
  TrayModel out;
  for (const auto& row : rows) {
    const std::string usage = usage_text(row.reading, now);
    if (row.kind == "desktop") {
      // Ids carry the display name, which the menu handler hands on as it is.
      out.desktop.push_back({engine::fmt("{}:{}", row.kind, row.name),
                             engine::fmt("{}{}   {}", row.running ? "\u25cf " : "\u25cb ", shown_name(row.name), usage)});
      if (row.running) out.running.push_back({"quit-profile:" + row.name, shown_name(row.name)});
    } else {
      out.cli.push_back({"cli:" + row.name, engine::fmt("{}   {}", shown_name(row.name), usage)});
    }
  }
  return out;
}

std::vector<MenuItem> menu_items(const TrayModel& model) {
  std::vector<MenuItem> items;
  const std::pair<const char*, const std::vector<Row>*> sections[] = {{"Claude Desktop", &model.desktop},
                                                                      {"Claude Code", &model.cli}};
  bool shown = false;
  for (const auto& [title, rows] : sections) {
    if (rows->empty()) continue;
    if (shown) items.push_back(separator());
    shown = true;
    items.push_back(item(std::string("header:") + title, title, false));
    for (const Row& row : *rows) items.push_back(item(row.id, row.label));
  }
  if (!shown) items.push_back(item("none", "No profiles yet", false));
  items.push_back(separator());
  items.push_back(item("overview", "Usage overview\u2026"));
  if (!model.running.empty()) {
    MenuItem quit_one{.kind = MenuItem::Kind::Submenu, .id = "quit-profiles", .text = "Quit a running profile"};
    for (const Row& row : model.running) quit_one.children.push_back(item(row.id, row.label));
    items.push_back(std::move(quit_one));
  }
  items.push_back(item("open", "Open Lumivara"));
  items.push_back(separator());
  items.push_back(item("quit", "Quit Lumivara"));
  return items;
}

void refresh(Application& app) {
  if (!app.tray_icon_exists()) return;
  // The board is copied before LAST is taken, never the other way round.
  TrayModel next = model(usage_monitor::entries(app), app.usage_board().now());
  std::lock_guard lock(LAST.mutex);
  if (LAST.model && *LAST.model == next) return;
  if (app.tray_install_menu(next)) LAST.model = std::move(next);
}

bool available(Application& app) { return !FAILED && app.tray_host_running(); }

void set_visible(Application& app, bool visible) {
  if (app.tray_icon_exists()) app.tray_set_visible(visible);
}

engine::Status create(Shell& shell, bool visible) {
  Application& app = shell.application();
  TrayModel initial = model(usage_monitor::entries(app), app.usage_board().now());
  // Stored while there is no icon yet: once there is, a refresh may hold LAST while it waits for
  // the GUI thread, which is this one.
  {
    std::lock_guard lock(LAST.mutex);
    LAST.model = initial;
  }
  engine::Status created;
  try {
    created = shell.create_tray(initial, visible);
  } catch (const std::exception&) {
    // A fault inside the indicator library or the toolkit: the run goes on without a tray.
    created = engine::fail(std::string(k_no_support));
  }
  FAILED = !created;
  if (!created) {
    std::lock_guard lock(LAST.mutex);
    LAST.model.reset();
  }
  return created;
}

engine::Result<std::filesystem::path> write_icon() {
  const std::filesystem::path folder = runtime_dir() / "lumivara-tray";
  auto fail = [&](const std::string& why) {
    return engine::fail(engine::fmt("Could not write the tray icon into {}: {}", folder.string(), why));
  };
  if (auto owned = engine::fs::private_dir(folder); !owned) return fail(owned.error());
  const size_t size = config::k_window_icon_size;
  if (auto written = engine::icon::write_png(folder / (std::string(k_icon_id) + ".png"), size, size,
                                             std::span(config::k_window_icon_rgba));
      !written)
    return fail(written.error());
  return folder;
}

void on_menu(Application& app, std::string_view id) {
  if (id == "open") {
    app.show_main();
  } else if (id == "quit") {
    app.quit(0);
  } else if (id == "overview") {
    app.show_main();
    app.emit("tray://open-overview", nullptr);
  } else if (auto desktop = after(id, "desktop:")) {
    launch_desktop(app, std::string(*desktop));
  } else if (auto cli = after(id, "cli:")) {
    app.show_main();
    app.emit("tray://launch-cli", engine::json::Json(std::string(*cli)));
  } else if (auto running = after(id, "quit-profile:")) {
    quit_desktop(app, std::string(*running));
  }
  // The headers, "none" and the submenu's own item do nothing.
}

void launch_desktop(Application& app, std::string name) {
  in_background(app, [&app, name = std::move(name)] {
    if (auto launched = engine::platform::active().launch(name); !launched) report(app, launched.error());
  });
}

}  // namespace app::tray
