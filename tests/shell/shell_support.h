#pragma once
// What the window tests share: a sandbox that keeps the test's display, a shell wired to the real
// dispatcher, and ways to look into the running window (its page, its X11 properties, a picture).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatch.h"
#include "app/gtk_shell.h"
#include "engine/common/json.h"
#include "eventually.h"
#include "sandbox.h"
#include "x11_probe.h"

namespace support {

inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Passes the time between two looks at a condition in the main context: until something of it has
// run, or `pause` has passed.
inline void run_main_context(std::chrono::microseconds pause) {
  GSource* timeout = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(1, pause.count() / 1000)));
  g_source_set_callback(timeout, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timeout, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
}

// Runs the main context until `done` holds: `eventually` on the GUI thread, with its bound and
// its failure naming what was `awaited`.
inline testing::AssertionResult pump_until(const std::function<bool()>& done, std::string_view awaited,
                                           std::chrono::milliseconds bound = k_hang_guard) {
  return eventually(done, awaited, bound, run_main_context);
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

// Waits until a close asked of the window `main` has been handled: the window hidden, or gone.
inline testing::AssertionResult close_handled() {
  return pump_until(
      [] {
        GtkWindow* window = main_window();
        return !window || !gtk_widget_get_visible(GTK_WIDGET(window));
      },
      "the window to hide or close");
}

// Runs `body` as an async function in the page and gives back its value as JSON text, or the
// exception's text (or why no answer came) prefixed with "error: ".
inline std::string in_page(const std::string& body, std::chrono::milliseconds bound = k_hang_guard) {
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
  if (auto answered = pump_until([&] { return outcome->done; }, "the page's answer", bound); !answered)
    return std::string("error: ") + answered.message();
  return outcome->text;
}

// Waits until the shell has done whatever the page sent it so far: a window call of no effect, made
// a turn of the page's tasks later (when a navigation it scheduled has started), is answered only
// after what came before it; and what the shell asked of the X server then has reached it.
inline testing::AssertionResult shell_caught_up() {
  const std::string answer = in_page(
      "await new Promise((resolve) => setTimeout(resolve));"
      "return await window.webkit.messageHandlers.lumivara_window.postMessage('');");
  if (answer != "null") return testing::AssertionFailure() << "the window call was answered " << answer;
  gdk_display_sync(gdk_display_get_default());
  return testing::AssertionSuccess();
}

// The page's own wait, `await until(find, awaited)`: it looks as `eventually` does, quickly at first
// and then every 50 ms, gives back what `find` found, and past the same bound throws the same
// failure, naming what was `awaited`.
inline const std::string k_page_until =
    "const until = async (find, awaited) => {"
    "  const deadline = performance.now() + " + std::to_string(std::chrono::milliseconds(k_hang_guard).count()) + ";"
    "  for (let pause = 0.1; ; pause = Math.min(pause * 2, 50)) {"
    "    const found = find();"
    "    if (found) return found;"
    "    if (performance.now() > deadline) throw new Error(`" + still_waiting("${awaited}").message() + "`);"
    "    await new Promise((resolve) => setTimeout(resolve, pause));"
    "  }"
    "};";

// Waits until the page's document has loaded and the bridge is there.
inline testing::AssertionResult page_ready() {
  return pump_until(
      [] {
        WebKitWebView* view = main_view();
        // A look the page leaves unanswered while it loads is made again.
        return view && !webkit_web_view_is_loading(view) &&
               in_page("return document.readyState === 'complete' && typeof window.__LUMIVARA__ === 'object';",
                       std::chrono::seconds(5)) == "true";
      },
      "the page and its bridge");
}

// Waits until the page has settled: its fonts loaded and every animation or transition that ends
// (a dialog fading in, colours turning with the theme) ended, so that a picture shows where it
// stays.
inline testing::AssertionResult page_settled() {
  const std::string settled = in_page(
      "await document.fonts.ready;"
      "const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);"
      "await Promise.all(ending.map((a) => a.finished.catch(() => null)));"
      "return true;");
  if (settled == "true") return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the page did not settle: " << settled;
}

// Saves what the page shows once it has settled as a PNG under the build folder; returns its path,
// or empty.
inline std::string save_snapshot(const std::string& name) {
  std::string path = std::string(LUMIVARA_BUILD_DIR) + "/screenshots/" + name + ".png";
  g_mkdir_with_parents((std::string(LUMIVARA_BUILD_DIR) + "/screenshots").c_str(), 0755);
  WebKitWebView* view = main_view();
  if (!view) return "";
  if (auto settled = page_settled(); !settled) {
    ADD_FAILURE() << settled.message();
    return "";
  }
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
  if (!pump_until([&] { return done; }, "the picture of the page") || !surface) return "";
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

// Where the window tests' own page and the page the program embeds lie among the resources.
inline const std::string k_test_page = "/com/nordquillan/lumivara/test-page";
inline const std::string k_embedded_page = "/com/nordquillan/lumivara/page";

// How a test's shell is put together: the page it shows, whether a WebDriver may drive it, and
// what start-up would do once the window stands and when it is asked to close.
struct ShellRecipe {
  std::string page_root = k_test_page;
  app::Automation automation = app::Automation::Off;
  // Nothing by default; the tray's tests create the tray here, as start-up does.
  std::function<engine::Status(app::GtkShell&)> setup;
  // The window closes by default.
  std::function<app::CloseAction(app::GtkShell&)> close_requested;
  // What the exit event does besides setting `exited`.
  std::function<void()> exiting;
};

// A test with its own sandbox that still sees the test's X server and session bus.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    sandbox.set_env("DISPLAY", m_display);
    sandbox.set_env("XAUTHORITY", m_xauthority);
  }

  // A shell whose calls go to the real dispatcher, each noted in `commands`, and whose exit
  // event sets `exited`.
  std::unique_ptr<app::GtkShell> make_shell(ShellRecipe recipe = {}) {
    auto shell = std::make_unique<app::GtkShell>(
        app::GtkShellOptions{.page_root = std::move(recipe.page_root), .automation = recipe.automation});
    app::GtkShell* raw = shell.get();
    exited = false;
    shell->set_handlers(app::ShellHandlers{
        .setup = [raw, setup = std::move(recipe.setup)] { return setup ? setup(*raw) : engine::Status{}; },
        .close_requested =
            [raw, close = std::move(recipe.close_requested)] { return close ? close(*raw) : app::CloseAction::Close; },
        .exiting =
            [this, exiting = std::move(recipe.exiting)] {
              exited = true;
              if (exiting) exiting();
            },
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
  // Whether the last shell made has run its exit event.
  bool exited = false;
};

}  // namespace support
