#pragma once
// What the shell's files share: the state behind GtkShell and the few helpers more than one of them calls.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/gtk_shell.h"

namespace app::shell_detail {

// A caller of `run_on_gui_and_wait`, answered by the GUI thread or by the end of the event loop.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  engine::Status result;

  void finish(engine::Status outcome) {
    std::lock_guard lock(mutex);
    if (done) return;
    result = std::move(outcome);
    done = true;
    done_changed.notify_all();
  }
};

// The few functions of the indicator library, looked up when the tray is created, so that the
// program also starts where no such library is installed.
struct IndicatorLibrary {
  // The library's enumeration values: the category "application status", the statuses "passive"
  // (hidden) and "active".
  static constexpr int k_application_status = 0;
  static constexpr int k_passive = 0;
  static constexpr int k_active = 1;

  GObject* (*make)(const char* id, const char* icon_name, int category, const char* icon_theme_path) = nullptr;
  void (*set_icon)(GObject* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_title)(GObject* indicator, const char* title) = nullptr;
  void (*set_status)(GObject* indicator, int status) = nullptr;
  void (*set_menu)(GObject* indicator, GtkMenu* menu) = nullptr;
};

}  // namespace app::shell_detail

namespace app {

struct GtkShell::State {
  GtkShellOptions options;
  std::thread::id gui_thread = std::this_thread::get_id();
  std::function<void()> second_launch;
  ShellHandlers handlers;

  GDBusConnection* bus = nullptr;
  guint instance_object = 0;
  bool owns_name = false;
  std::optional<std::string> unguarded;  // why there is no single-instance guard
  guint tray_host_watch = 0;
  std::atomic<bool> tray_icon = false;  // the tray icon was created
  std::atomic<bool> tray_host = false;
  std::optional<shell_detail::IndicatorLibrary> indicator_library;
  GObject* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  Application* application = nullptr;  // the menu's choices go to it
  guint portal_signal = 0;

  GMainLoop* loop = nullptr;
  bool quit_requested = false;
  int exit_status = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;

  std::mutex hop_mutex;
  bool loop_ended = false;
  std::vector<std::shared_ptr<shell_detail::Waiter>> waiters;

  std::weak_ptr<State> self;

  bool on_gui_thread() const { return std::this_thread::get_id() == gui_thread; }

  void hop(std::function<void()> work) {
    if (on_gui_thread()) work();
    else post(std::move(work));
  }

  void post(std::function<void()> work);

  // The loop is over: nobody waits for the GUI thread any more.
  void end_hops() {
    std::lock_guard lock(hop_mutex);
    loop_ended = true;
    for (auto& waiter : waiters) waiter->finish(engine::fail("The window has closed."));
    waiters.clear();
  }

  void end_loop(int status) {
    exit_status = status;
    if (loop) g_main_loop_quit(loop);
    else quit_requested = true;
  }
};

}  // namespace app

namespace app::shell_detail {

using State = GtkShell::State;

// The scheme the page is served on, and the origin every file of the page lives under; nothing
// else may reach the bridge.
inline constexpr const char* k_scheme = "lumivara";
inline constexpr std::string_view k_origin = "lumivara://localhost/";

// ---- In gtk_shell.cpp ----

// Takes over `error`.
std::string error_text(GError* error);

// ---- In gtk_shell_page.cpp ----

// Whether `uri` is a file of the page's own origin.
bool is_own_page(const char* uri);
// Answers a request on the page's scheme from the resources under the page's root (`state`).
void serve_page_file(WebKitURISchemeRequest* request, gpointer state);

// ---- In gtk_shell_bridge.cpp ----

// The view's content manager: the bridge script injected into the page, and the page's calls to
// the dispatcher and to its window taken.
WebKitUserContentManager* make_bridge(State& state);

// ---- In gtk_shell_instance.cpp ----

// Holds the single-instance name, or hands over to the instance that does.
engine::Result<Launch> claim_single_instance(State& state);
void follow_color_scheme(State& state);

// ---- In gtk_shell_tray.cpp ----

// Drops the shell's hold on a menu it built.
void drop_menu(GtkWidget* menu);
// Keeps `tray_host` telling whether a tray host is on the bus.
void watch_tray_host(State& state);

}  // namespace app::shell_detail
