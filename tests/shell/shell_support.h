#pragma once
// What the window tests share: a sandbox that keeps the test's display, a shell wired to the real
// dispatcher, and ways to look into the running window (its page, its X11 properties, a picture).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/gtk_shell.h"
#include "engine/common/json.h"
#include "sandbox.h"
#include "x11_probe.h"

namespace support {

inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// How long a window test waits for what it expects before it fails: a bound for a loaded machine
// of two processors, never a time the test needs.
constexpr double k_patience_seconds = 30;

// Runs the main context until `done` holds or `seconds` pass; returns whether it held.
inline bool pump_until(const std::function<bool()>& done, double seconds = k_patience_seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

inline void pump_for(double seconds) {
  pump_until([] { return false; }, seconds);
}

// The window `main` as the toolkit lists it, or null. Without a tray host the indicator library
// draws a status icon of its own, in a window with the same title.
inline GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(window);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (title && std::string(title) == "Lumivara" && child && WEBKIT_IS_WEB_VIEW(child)) found = window;
  }
  g_list_free(windows);
  return found;
}

inline WebKitWebView* main_view() {
  GtkWindow* window = main_window();
  return window ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))) : nullptr;
}

// Runs `body` as an async function in the page and gives back its value as JSON text, or the
// exception's text prefixed with "error: ".
inline std::string in_page(const std::string& body, double seconds = k_patience_seconds) {
  WebKitWebView* view = main_view();
  if (!view) return "error: no view";
  struct Outcome {
    bool done = false;
    std::string text;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Outcome>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          (*held)->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          (*held)->text = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        (*held)->done = true;
        delete held;
      },
      keep);
  if (!pump_until([&] { return outcome->done; }, seconds)) return "error: timed out";
  return outcome->text;
}

// Waits until the page's document has loaded and the bridge is there.
inline bool page_ready(double seconds = 20) {
  return pump_until(
      [] {
        WebKitWebView* view = main_view();
        return view && !webkit_web_view_is_loading(view) &&
               in_page("return document.readyState === 'complete' && typeof window.__LUMIVARA__ === 'object';", 5) ==
                   "true";
      },
      seconds);
}

// Saves what the page shows as a PNG under the build folder; returns its path.
inline std::string save_snapshot(const std::string& name) {
  std::string path = std::string(LUMIVARA_BUILD_DIR) + "/screenshots/" + name + ".png";
  g_mkdir_with_parents((std::string(LUMIVARA_BUILD_DIR) + "/screenshots").c_str(), 0755);
  WebKitWebView* view = main_view();
  if (!view) return "";
  bool done = false;
  cairo_surface_t* surface = nullptr;
  struct Slot {
    bool* done;
    cairo_surface_t** surface;
  } slot{&done, &surface};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Slot*>(data);
        *s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        *s->done = true;
      },
      &slot);
  if (!pump_until([&] { return done; }, 10) || !surface) return "";
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  return path;
}


// A program started without waiting, its standard error kept in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stderr_path) {
    m_pid = fork();
    if (m_pid == 0) {
      int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (m_pid > 0 && !m_status) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  // The exit status once it has ended (-1 when killed by a signal).
  std::optional<int> status() {
    if (m_status) return m_status;
    int raw = 0;
    if (waitpid(m_pid, &raw, WNOHANG) == m_pid) m_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return m_status;
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// A D-Bus service faked with python-dbusmock on the test's session bus, for as long as it lives.
class BusMock {
 public:
  BusMock(const std::string& name, const std::string& path, const std::string& interface, const std::string& log)
      : m_child({"/usr/bin/python3", "-m", "dbusmock", "--session", name, path, interface}, log), m_name(name) {}

  // Calls one of dbusmock's own methods (AddMethod, EmitSignal, …) on `path`; takes `params`.
  bool mock(const std::string& path, const char* method, GVariant* params) const {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, m_name.c_str(), path.c_str(), "org.freedesktop.DBus.Mock",
                                                  method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
    g_object_unref(bus);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  // Whether the name is on the bus, asked of the bus itself.
  bool on_bus() const {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", m_name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
  }

 private:
  Child m_child;
  std::string m_name;
};

// A test with its own sandbox that still sees the test's X server and session bus.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    sandbox.set_env("DISPLAY", m_display);
    sandbox.set_env("XAUTHORITY", m_xauthority);
  }

  // A shell on the test page whose calls go to the real dispatcher.
  std::unique_ptr<app::GtkShell> make_shell(std::string page_root = "/com/nordquillan/lumivara/test-page",
                                            app::Automation automation = app::Automation::Off) {
    auto shell = std::make_unique<app::GtkShell>(
        app::GtkShellOptions{.page_root = std::move(page_root), .automation = automation});
    app::GtkShell* raw = shell.get();
    shell->set_handlers(app::ShellHandlers{
        .setup = [] { return engine::Status{}; },
        .close_requested = [] { return app::CloseAction::Close; },
        .exiting = [] {},
        .command =
            [raw, this](std::string_view name, const app::Arguments& args, app::Responder respond) {
              commands.emplace_back(name);
              return app::dispatch_command(*raw, name, args, std::move(respond));
            },
    });
    return shell;
  }

  std::string m_display = env_or_empty("DISPLAY");
  std::string m_xauthority = env_or_empty("XAUTHORITY");
  Sandbox sandbox;
  // Every command the page called, in order.
  std::vector<std::string> commands;
};

}  // namespace support
