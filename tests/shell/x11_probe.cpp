// Reads a window's size, size hints, name and icon from the X server.
#include "x11_probe.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace support {

// One-shot queries go over GDK's X connection, while the listener for maximise requests opens a
// second one, so its event queue holds nothing of GDK's. A window's facts are read property by
// property: one that is absent leaves its defaults, and `found` stays false when even the
// attributes cannot be read. Counting by name walks the window tree from the root. The listener
// must exist before the requests it is to count are sent.
XWindowFacts x11_facts(void* toplevel) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Window window = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(toplevel)));
  XWindowFacts facts;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return facts;
  facts.found = true;
  facts.width = attributes.width;
  facts.height = attributes.height;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display, window, &hints, &supplied)) {
    facts.has_min_size = hints.flags & PMinSize;
    facts.min_width = hints.min_width;
    facts.min_height = hints.min_height;
    facts.has_max_size = hints.flags & PMaxSize;
  }
  XTextProperty name{};
  if (XGetWMName(display, window, &name) && name.value) {
    facts.name = reinterpret_cast<char*>(name.value);
    XFree(name.value);
  }
  Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) == Success &&
      data) {
    // Xlib hands back format-32 items as C longs, even where a long has 64 bits. Width and height
    // come before the pixels, so a 48x48 icon alone gives 2 + 2304 items.
    auto* values = reinterpret_cast<unsigned long*>(data);
    if (items >= 2) {
      facts.icon_width = static_cast<int>(values[0]);
      facts.icon_height = static_cast<int>(values[1]);
    }
    XFree(data);
  }
  return facts;
}

namespace {

// Counts the window itself and everything below it, since a window manager may reparent a client's
// window into a frame. A window that has gone fails both queries and adds 0.
int count_named(Display* display, Window window, const std::string& name) {
  int count = 0;
  XWindowAttributes attributes{};
  char* title = nullptr;
  // Viewable means that the window and all its ancestors are mapped.
  if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
      XFetchName(display, window, &title) && title) {
    if (name == title) ++count;
  }
  if (title) XFree(title);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) count += count_named(display, children[i], name);
    if (children) XFree(children);
  }
  return count;
}

}  // namespace

int mapped_windows_named(const std::string& name) {
  GdkDisplay* gdk = gdk_display_get_default();
  Display* display = gdk_x11_display_get_xdisplay(gdk);
  // Other clients' windows may go while they are walked; their errors are no failure here.
  gdk_x11_display_error_trap_push(gdk);
  int count = count_named(display, DefaultRootWindow(display), name);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return count;
}

MaximizeRequests::MaximizeRequests() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  // Many clients may select this mask on the root, unlike SubstructureRedirectMask, which the
  // window manager holds.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // The round trip puts the selection in force before the constructor returns, so later requests
  // are not missed.
  XSync(display, False);
  m_display = display;
}

MaximizeRequests::~MaximizeRequests() {
  if (m_display) XCloseDisplay(static_cast<Display*>(m_display));
}

// Returns -1 without a connection, which sets that apart from 0 requests.
int MaximizeRequests::take() {
  auto* display = static_cast<Display*>(m_display);
  if (!display) return -1;
  // Brings in every event the server has already sent, so the loop can drain the queue without
  // blocking.
  XSync(display, False);
  Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  Atom vertical = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  int count = 0;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    // The state may stand in either property slot; a message naming both directions counts once.
    // The action in `l[0]` is not looked at, and other events are dropped.
    if (event.type == ClientMessage && event.xclient.message_type == state &&
        (static_cast<Atom>(event.xclient.data.l[1]) == vertical || static_cast<Atom>(event.xclient.data.l[2]) == vertical))
      ++count;
  }
  return count;
}

}  // namespace support
