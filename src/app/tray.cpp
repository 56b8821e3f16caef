// The tray menu's labels, model, layout and refresh.
#include "app/tray.h"

#include <utility>

#include "engine/common/format.h"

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

MenuItem item(std::string id, std::string text, bool enabled = true) {
  return MenuItem{.kind = MenuItem::Kind::Item, .id = std::move(id), .text = std::move(text), .enabled = enabled};
}

MenuItem separator() { return MenuItem{.kind = MenuItem::Kind::Separator}; }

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
                             engine::fmt("{}{}   {}", row.running ? "\u25cf " : "\u25cb ", row.name, usage)});
      if (row.running) out.running.push_back({"quit-profile:" + row.name, row.name});
    } else {
      out.cli.push_back({"cli:" + row.name, engine::fmt("{}   {}", row.name, usage)});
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

void set_visible(Application& app, bool visible) {
  if (app.tray_icon_exists()) app.tray_set_visible(visible);
}

}  // namespace app::tray
