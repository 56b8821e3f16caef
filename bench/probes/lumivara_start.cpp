// The application as `main` starts it (the GTK shell, its page and its start-up), with one
// addition for the shell benchmark: "loaded" on standard output once the page's first load has
// finished.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "app/gtk_shell.h"

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool told = false;
  if (event != WEBKIT_LOAD_FINISHED || told) return;
  told = true;
  std::puts("loaded");
  std::fflush(stdout);
}

// Runs in the first turn of the event loop, before the page can have loaded.
gboolean watch_the_view(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) g_signal_connect(child, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  g_idle_add_full(G_PRIORITY_HIGH, watch_the_view, nullptr, nullptr);
  return app::run();
}
