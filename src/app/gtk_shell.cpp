// The GTK 3 and WebKitGTK shell: window, web view and GUI hops. The page's scheme and the command
// bridge live beside it in gtk_shell_page.cpp and gtk_shell_bridge.cpp, the tray icon and the
// session bus's parts in gtk_shell_tray.cpp and gtk_shell_instance.cpp.
#include "app/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "app/gtk_shell_state.h"
#include "config/app_config.h"
#include "engine/common/build_config.h"
#include "engine/common/process.h"
#include "engine/linux/linux.h"
#include "engine/platform.h"
#include "engine/update.h"

namespace app {

using namespace shell_detail;

namespace {

// How often the page's process measures its memory.
constexpr double k_memory_poll_seconds = 120;

// Work queued for the GUI thread.
gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::string shell_detail::error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

void GtkShell::State::post(std::function<void()> work) {
  auto* queued = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_queued, queued, drop_queued);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

namespace {

// ---- What the view may do ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_page(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // The address is not printed: it may carry whatever the link held.
        std::fputs("lumivara: refused to leave the application's page\n", stderr);
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fputs("lumivara: the page stopped unexpectedly and is loaded again\n", stderr);
  webkit_web_view_reload(view);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  // A refused navigation also ends here, and is no failure of the page.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    std::fprintf(stderr, "lumivara: the page could not be loaded: %s\n", error->message);
  return FALSE;
}

// ---- The window ----

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  CloseAction action = state.handlers.close_requested ? state.handlers.close_requested() : CloseAction::Close;
  if (action == CloseAction::Close) return FALSE;
  gtk_widget_hide(window);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& state = *static_cast<State*>(data);
  state.window = nullptr;
  state.view = nullptr;
  // The last window has closed: the application ends.
  state.end_loop(0);
}

GdkPixbuf* window_icon() {
  return gdk_pixbuf_new_from_data(config::k_window_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, config::k_window_icon_size,
                                  config::k_window_icon_size, config::k_window_icon_size * 4, nullptr, nullptr);
}

// ---- The web view ----

// A WebDriver session drives the window's own view: the application has one page and no tabs.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<State*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::k_product_name).c_str());
  if (auto version = engine::update::SemVer::parse(engine::build::k_version))
    webkit_application_info_set_version(info, static_cast<guint64>(version->major), static_cast<guint64>(version->minor),
                                        static_cast<guint64>(version->patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

WebKitWebContext* make_context(State& state) {
  std::string dir = (engine::platform::active().data_home() / "lumivara" / "webview").string();
  std::string cache = dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  // The page's process measures its own memory by reading all of /proc/self/smaps, every 30 s by
  // default, also while nothing happens. A page of lists grows only as dialogs open, and a shortage
  // of the system's memory still reaches it at once from the monitor in this process.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, k_memory_poll_seconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // One page that never navigates: memory caches for other pages would only hold memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, k_scheme, serve_page_file, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
  if (state.options.automation == Automation::Allowed) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &state);
  }
  return context;
}

WebKitWebView* make_view(State& state) {
  WebKitUserContentManager* content = make_bridge(state);

  WebKitSettings* settings = webkit_settings_new();
#ifdef LUMIVARA_DEVELOPER_EXTRAS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // A page of lists and dialogs draws in a moment without the GPU compositor, which would keep a
  // GL context and its textures alive, and without a GPU a software rasterizer with a thread per
  // core: more memory than the whole page, and work on every repaint.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  const gboolean automated = state.options.automation == Automation::Allowed;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation", automated,
                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  return view;
}

void make_window(State& state) {
  const config::WindowConfig& conf = config::k_main_window;
  state.context = make_context(state);
  state.view = make_view(state);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  state.window = GTK_WIDGET(window);
  gtk_window_set_title(window, std::string(conf.title).c_str());
  gtk_window_set_default_size(window, conf.width, conf.height);
  GdkGeometry hints{};
  hints.min_width = conf.min_width;
  hints.min_height = conf.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, conf.resizable);
  gtk_window_set_decorated(window, conf.decorated);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state.view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &state);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &state);

  std::string start = std::string(k_origin) + std::string(conf.url);
  webkit_web_view_load_uri(state.view, start.c_str());
  gtk_widget_show_all(state.window);
  gtk_window_present(window);
}

}  // namespace

// ---- GtkShell ----

GtkShell::GtkShell(GtkShellOptions options) : m_state(std::make_shared<State>()) {
  m_state->options = std::move(options);
  m_state->self = m_state;
  m_state->application = this;
}

GtkShell::~GtkShell() {
  State& state = *m_state;
  // Waiters first: a board task may be waiting for the GUI thread, which is this one.
  state.end_hops();
  m_board.wait_for_tasks();
  // The indicator lets go of the menu before the menu goes.
  if (state.indicator) g_object_unref(std::exchange(state.indicator, nullptr));
  state.tray_icon = false;
  drop_menu(std::exchange(state.tray_menu, nullptr));
  if (state.window) {
    g_signal_handlers_disconnect_by_data(state.window, &state);
    gtk_widget_destroy(state.window);
    // Work still queued for the GUI thread holds the state, and must find no window there.
    state.window = nullptr;
    state.view = nullptr;
  }
  if (state.context) g_object_unref(state.context);
  if (state.loop) g_main_loop_unref(state.loop);
  if (state.bus) {
    if (state.portal_signal) g_dbus_connection_signal_unsubscribe(state.bus, state.portal_signal);
    if (state.tray_host_watch) g_bus_unwatch_name(state.tray_host_watch);
    (void)release_single_instance();
    g_object_unref(state.bus);
  }
}

void GtkShell::set_second_launch_handler(std::function<void()> handler) { m_state->second_launch = std::move(handler); }

void GtkShell::set_handlers(ShellHandlers handlers) { m_state->handlers = std::move(handlers); }

engine::Result<Launch> GtkShell::build() {
  State& state = *m_state;
  // The page's script heap holds a few MiB. The script engine marks it for every collection with
  // a helper thread per core, which it starts afresh each time and which wake one another hundreds
  // of times; one marker does the same work in a few milliseconds beside the page. Set before any
  // thread starts and before the web view's processes, which read it as they start.
  engine::platform::set_for_this_process_only("JSC_numberOfGCMarkers", "1");
  g_set_prgname(std::string(config::k_identifier).c_str());
  g_set_application_name(std::string(config::k_product_name).c_str());
  // Without a session bus the window still opens, with no guard, tray host or portal.
  state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Before the toolkit starts, so a second launch hands over at once.
  if (state.second_launch) {
    Launch launch = TRY(claim_single_instance(state));
    if (launch == Launch::HandedOver) return launch;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    state.end_hops();
    return engine::fail("no display to open the window on (set DISPLAY or WAYLAND_DISPLAY)");
  }
  if (state.unguarded) std::fprintf(stderr, "lumivara: no single-instance guard: %s\n", state.unguarded->c_str());
  if (state.bus) {
    watch_tray_host(state);
    follow_color_scheme(state);
  }
  make_window(state);
  if (state.handlers.setup) {
    if (auto ready = state.handlers.setup(); !ready) {
      state.end_hops();
      return engine::fail(ready.error());
    }
  }
  return Launch::First;
}

int GtkShell::run_event_loop() {
  State& state = *m_state;
  if (!state.quit_requested) {
    state.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(state.loop);
  }
  state.end_hops();
  if (state.handlers.exiting) state.handlers.exiting();
  return state.exit_status;
}

void GtkShell::show_main() {
  run_on_gui([state = m_state] {
    if (!state->window) return;
    GtkWindow* window = GTK_WINDOW(state->window);
    gtk_window_deiconify(window);
    gtk_widget_show(state->window);
    gtk_window_present(window);
  });
}

engine::Status GtkShell::notify(std::string_view title, std::string_view body) { return m_notifier.show(title, body); }

void GtkShell::run_on_gui(std::function<void()> work) { m_state->hop(std::move(work)); }

engine::Status GtkShell::run_on_gui_and_wait(std::function<engine::Status()> work) {
  State& state = *m_state;
  if (state.on_gui_thread()) return work();
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(state.hop_mutex);
    if (state.loop_ended) return engine::fail("The window has closed.");
    state.waiters.push_back(waiter);
  }
  state.post([waiter, work = std::move(work)] {
    try {
      waiter->finish(work());
    } catch (const std::exception& error) {
      waiter->finish(engine::fail(error.what()));
    }
  });
  std::unique_lock lock(waiter->mutex);
  waiter->done_changed.wait(lock, [&] { return waiter->done; });
  engine::Status result = waiter->result;
  lock.unlock();
  std::lock_guard hops(state.hop_mutex);
  std::erase(state.waiters, waiter);
  return result;
}

void GtkShell::quit(int status) {
  run_on_gui([state = m_state, status] { state->end_loop(status); });
}

engine::Status GtkShell::start_detached(const std::filesystem::path& image) {
  // Only the standard streams are passed on; the new process opens its own display and bus.
  return engine::platform::spawn_detached(image, {});
}

int run(Automation automation) {
  // Lives as long as the process: the background threads hold it to the very end.
  auto* shell = new GtkShell(GtkShellOptions{.automation = automation});
  return run(*shell);
}

}  // namespace app
