// The shell's tray icon: the indicator library opened at run time, the icon's native menu, and
// whether a tray host is on the session bus.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/gtk_shell_state.h"
#include "app/tray.h"

namespace app {

using namespace shell_detail;

namespace {

constexpr const char* k_tray_host = "org.kde.StatusNotifierWatcher";

// ---- The indicator library ----

template <class Function>
bool find_symbol(void* library, const char* name, Function& slot) {
  void* address = dlsym(library, name);
  slot = reinterpret_cast<Function>(address);
  return address != nullptr;
}

// The first of `names` that loads and has every function. Never unloaded: its types stay
// registered with GLib.
std::optional<IndicatorLibrary> load_indicator_library(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) continue;
    IndicatorLibrary found;
    if (find_symbol(library, "app_indicator_new_with_path", found.make) &&
        find_symbol(library, "app_indicator_set_icon_full", found.set_icon) &&
        find_symbol(library, "app_indicator_set_title", found.set_title) &&
        find_symbol(library, "app_indicator_set_status", found.set_status) &&
        find_symbol(library, "app_indicator_set_menu", found.set_menu))
      return found;
  }
  return std::nullopt;
}

// ---- The tray icon's menu ----

// What a menu item hands the application when it is chosen.
struct MenuChoice {
  Application* application;
  std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<MenuChoice*>(data);
  tray::on_menu(*choice->application, choice->id);
}

GtkWidget* build_menu(State& state, const std::vector<tray::MenuItem>& items);

GtkWidget* menu_widget(State& state, const tray::MenuItem& item) {
  using Kind = tray::MenuItem::Kind;
  if (item.kind == Kind::Separator) return gtk_separator_menu_item_new();
  // The text as it is: an underscore in a name is no mnemonic.
  GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (item.kind == Kind::Submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(state, item.children));
  } else {
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(on_menu_activate), new MenuChoice{state.application, item.id},
        [](gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }, GConnectFlags(0));
  }
  return widget;
}

GtkWidget* build_menu(State& state, const std::vector<tray::MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const tray::MenuItem& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_widget(state, item));
  return menu;
}

}  // namespace

void shell_detail::drop_menu(GtkWidget* menu) {
  if (!menu) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

namespace {

// Replaces the icon's menu; on the GUI thread, with the icon there.
void install_menu(State& state, const std::vector<tray::MenuItem>& items) {
  // Held by the shell as well as by the indicator, which lets go of a menu when it gets the next.
  GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(build_menu(state, items)));
  // The indicator publishes only the items that are shown.
  gtk_widget_show_all(menu);
  GtkWidget* old = std::exchange(state.tray_menu, menu);
  state.indicator_library->set_menu(state.indicator, GTK_MENU(menu));
  drop_menu(old);
}

// ---- The tray host ----

void on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<State*>(data)->tray_host = true;
}
void on_tray_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<State*>(data)->tray_host = false;
}

}  // namespace

void shell_detail::watch_tray_host(State& state) {
  state.tray_host_watch = g_bus_watch_name_on_connection(state.bus, k_tray_host, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         on_tray_host_appeared, on_tray_host_vanished, &state, nullptr);
}

engine::Status GtkShell::create_tray(const tray::TrayModel& model, bool visible) {
  State& state = *m_state;
  if (!state.indicator_library) state.indicator_library = load_indicator_library(state.options.indicator_libraries);
  if (!state.indicator_library) return engine::fail(std::string(tray::k_no_support));
  const IndicatorLibrary& library = *state.indicator_library;
  std::filesystem::path icon_folder = TRY(tray::write_icon());
  const std::string id(tray::k_icon_id), tooltip(tray::k_tooltip);
  state.indicator = library.make(id.c_str(), id.c_str(), IndicatorLibrary::k_application_status, icon_folder.c_str());
  if (!state.indicator) return engine::fail(std::string(tray::k_no_support));
  library.set_icon(state.indicator, id.c_str(), tooltip.c_str());
  // Hosts show the title as the icon's tooltip. An indicator has no action of its own on a
  // click, so a left click opens the menu as well.
  library.set_title(state.indicator, tooltip.c_str());
  install_menu(state, tray::menu_items(model));
  library.set_status(state.indicator, visible ? IndicatorLibrary::k_active : IndicatorLibrary::k_passive);
  state.tray_icon = true;
  return {};
}

bool GtkShell::tray_icon_exists() { return m_state->tray_icon; }

engine::Status GtkShell::tray_install_menu(const tray::TrayModel& model) {
  return run_on_gui_and_wait([state = m_state, items = tray::menu_items(model)]() -> engine::Status {
    if (!state->tray_icon) return engine::fail("no tray icon");
    install_menu(*state, items);
    return {};
  });
}

void GtkShell::tray_set_visible(bool visible) {
  // Waited for, so the icon has changed by the time the new preferences are answered.
  (void)run_on_gui_and_wait([state = m_state, visible]() -> engine::Status {
    if (!state->tray_icon) return {};
    state->indicator_library->set_status(state->indicator,
                                         visible ? IndicatorLibrary::k_active : IndicatorLibrary::k_passive);
    return {};
  });
}

bool GtkShell::tray_host_running() { return m_state->tray_host; }

}  // namespace app
