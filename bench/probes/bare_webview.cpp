// The floor for the shell benchmark: a bare GTK window with a WebKitGTK view loading a tiny page,
// nothing else. Prints "loaded" on standard output when the page's first load has finished.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "report_loaded.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  GtkWidget* view = webkit_web_view_new();
  probe::report_loaded(WEBKIT_WEB_VIEW(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>bare</title><p>Hello</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
