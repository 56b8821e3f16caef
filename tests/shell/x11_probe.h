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

// Listens, as a window manager would, for the requests clients send to the root window to
// maximise or restore one of their windows (_NET_WM_STATE with the MAXIMIZED_VERT state).
class MaximizeRequests {
 public:
  MaximizeRequests();
  ~MaximizeRequests();
  MaximizeRequests(const MaximizeRequests&) = delete;
  MaximizeRequests& operator=(const MaximizeRequests&) = delete;
  // The requests that arrived since the last call.
  int take();

 private:
  void* m_display = nullptr;  // a connection of its own
};

}  // namespace support
