#pragma once
// The tray without the toolkit: the usage labels, the model made from the usage board, the menu's
// layout, the refresh that hands a changed model to the application to install, the icon's
// creation and image, and what each menu item does.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/usage_board.h"
#include "engine/usage.h"

namespace app {
class Shell;
}

namespace app::tray {

// The icon's id among the desktop's tray icons, and its tooltip.
inline constexpr std::string_view k_icon_id = "lumivara";
inline constexpr std::string_view k_tooltip = "Lumivara";
// Why there is no tray when the indicator library is missing or unusable.
inline constexpr std::string_view k_no_support = "This desktop has no tray (AppIndicator) support.";

// One menu row: the item id the menu handler receives, and the text shown.
struct Row {
  std::string id;
  std::string label;

  bool operator==(const Row&) const = default;
};

// The part of the menu that follows the board.
struct TrayModel {
  std::vector<Row> desktop;  // one per Desktop row
  std::vector<Row> cli;      // one per CLI row
  std::vector<Row> running;  // one per running Desktop profile, for the quit submenu

  bool operator==(const TrayModel&) const = default;
};

// The model of the menu now installed; empty until the tray icon is created. Held for a whole
// compare, build and install, and never while the board's lock is held.
struct InstalledMenu {
  std::mutex mutex;
  std::optional<TrayModel> model;
};
extern InstalledMenu LAST;

// Set when creating the tray icon failed; the preference view reports the tray as unavailable.
extern std::atomic<bool> FAILED;

// Whether the tray can show anything now: its icon was created and a tray host is on the bus.
bool available(Application& app);

// The most characters of a name that a menu row shows; a longer one is cut with "…", as the page
// cuts a name that does not fit its row.
inline constexpr size_t k_label_name_chars = 40;

// One window's usage for a menu row, such as "42% (3h05)", "reset" or "—". `now` is Unix seconds.
std::string window_label(const engine::usage::UsageReading& reading, engine::usage::Window window, uint64_t now);

TrayModel model(std::span<const usage_monitor::BoardEntry> rows, uint64_t now);

// One entry of the native menu, as the toolkit side builds it.
struct MenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::vector<MenuItem> children;  // a submenu's items

  bool operator==(const MenuItem&) const = default;
};

// The whole menu for a model, top to bottom.
std::vector<MenuItem> menu_items(const TrayModel& model);

// Hands a new model to the application when the board's menu differs from the installed one;
// nothing while there is no icon. Failures keep the old model, so the next refresh tries again.
void refresh(Application& app);

// Shows or hides the icon when it exists; errors are dropped.
void set_visible(Application& app, bool visible);

// Creates the icon with the menu of the board as it is now, hidden unless `visible`; sets or
// clears `FAILED`. On the GUI thread, once, before anything can refresh the menu.
engine::Status create(Shell& shell, bool visible);

// The icon's image: the window icon written as "<folder>/<k_icon_id>.png" into a folder of this
// user's alone (0700) under the runtime directory. Returns the folder.
engine::Result<std::filesystem::path> write_icon();

// What choosing the menu item `id` does. On the GUI thread: launching and quitting a profile run
// on threads of their own.
void on_menu(Application& app, std::string_view id);

// Launches a Desktop profile on a thread of its own; a failure shows the window and reaches the
// page as "tray://error".
void launch_desktop(Application& app, std::string name);

}  // namespace app::tray
