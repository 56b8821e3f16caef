// The application as `main` starts it (the GTK shell, its page and its start-up), with one
// addition for the shell benchmark: "loaded" on standard output once the page's first load has
// finished. With `--tiny-page` the shell shows the bare window's tiny page instead of the
// application's, which leaves the shell's own cost; with `--hidden` the window is hidden once its
// page has loaded, as closing it to the tray does.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "app/gtk_shell.h"
#include "report_loaded.h"

namespace {

enum class Shown { Visible, Hidden };
Shown g_shown = Shown::Visible;

void hide_once_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(hide_once_loaded), nullptr);
  // What the window's close does when it goes to the tray.
  gtk_widget_hide(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Runs in the first turn of the event loop, before the page can have loaded.
gboolean watch_the_view(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
    probe::report_loaded(WEBKIT_WEB_VIEW(child));
    if (g_shown == Shown::Hidden) g_signal_connect(child, "load-changed", G_CALLBACK(hide_once_loaded), nullptr);
  }
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  g_idle_add_full(G_PRIORITY_HIGH, watch_the_view, nullptr, nullptr);
  const std::string_view option = argc == 2 ? argv[1] : "";
  if (option == "--tiny-page") {
    auto* shell = new app::GtkShell({.page_root = "/com/nordquillan/lumivara/bench-tiny-page"});
    return app::run(*shell);
  }
  if (option == "--hidden") g_shown = Shown::Hidden;
  return app::run();
}
