#pragma once
// What both probes of the shell benchmark print: "loaded" once their page's first load finished.
#include <webkit2/webkit2.h>

#include <cstdio>

namespace probe {

inline void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool told = false;
  if (event != WEBKIT_LOAD_FINISHED || told) return;
  told = true;
  std::puts("loaded");
  std::fflush(stdout);
}

inline void report_loaded(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace probe
