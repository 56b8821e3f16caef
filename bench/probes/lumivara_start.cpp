// The application as `main` starts it (the GTK shell, its page and its start-up), with one
// addition for the shell benchmark: "loaded" on standard output once the page's first load has
// finished. With `--tiny-page` the shell shows the bare window's tiny page instead of the
// application's, which leaves the shell's own cost.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

#include "app/gtk_shell.h"
#include "report_loaded.h"

namespace {

// Runs in the first turn of the event loop, before the page can have loaded.
gboolean watch_the_view(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) probe::report_loaded(WEBKIT_WEB_VIEW(child));
  }
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  g_idle_add_full(G_PRIORITY_HIGH, watch_the_view, nullptr, nullptr);
  if (argc == 2 && std::string_view(argv[1]) == "--tiny-page") {
    auto* shell = new app::GtkShell({.page_root = "/com/nordquillan/lumivara/bench-tiny-page"});
    return app::run(*shell);
  }
  return app::run();
}
