#pragma once
// What the X server holds about a window, read with Xlib in a file of its own (Xlib's macros,
// such as `Status` and `None`, would clash with the code under test).
#include <string>

namespace support {

struct XWindowFacts {
  bool found = false;
  int width = 0;
  int height = 0;
  bool has_min_size = false;
  int min_width = 0;
  int min_height = 0;
  bool has_max_size = false;
  std::string name;  // WM_NAME
  int icon_width = 0;  // the first image of _NET_WM_ICON
  int icon_height = 0;
};

// `window` is a toplevel `GtkWindow*` that has been shown.
XWindowFacts x11_facts(void* window);

// How many mapped windows of any client on the X server are named `name`.
int mapped_windows_named(const std::string& name);

}  // namespace support
