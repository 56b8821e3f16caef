// The window `main` with its page: size and hints, the command bridge, events, the page's limits,
// closing, and the page's storage.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "engine/app_prefs.h"
#include "engine/common/fs.h"
#include "engine/common/process.h"
#include "shell_support.h"

namespace {

using engine::json::Json;
using support::in_page;
using support::page_ready;
using support::pump_until;

class WindowTest : public support::ShellTest {
 protected:
  // Builds the shell on the test page and waits for the page.
  std::unique_ptr<app::GtkShell> open_window() {
    auto shell = make_shell();
    auto built = shell->build();
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    EXPECT_TRUE(page_ready());
    return shell;
  }
};

// The page's answer, compared without regard to key order.
engine::json::SortedJson page_json(const std::string& body) {
  std::string text = in_page(body);
  auto parsed = engine::json::parse<engine::json::SortedJson>(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : engine::json::SortedJson();
}

engine::json::SortedJson sorted(const Json& value) {
  return *engine::json::parse<engine::json::SortedJson>(engine::json::compact(value));
}

// The windows a user could see.
int visible_toplevels() {
  GList* toplevels = gtk_window_list_toplevels();
  int count = 0;
  for (GList* item = toplevels; item; item = item->next)
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) ++count;
  g_list_free(toplevels);
  return count;
}

TEST_F(WindowTest, OpensWithItsTitleSizeHintsAndIcon) {
  auto shell = open_window();
  GtkWindow* window = support::main_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
  EXPECT_TRUE(gtk_window_get_resizable(window));
  EXPECT_TRUE(gtk_window_get_decorated(window));
  // The web inspector only in a Debug build.
  bool inspector = webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(support::main_view()));
#ifdef NDEBUG
  EXPECT_FALSE(inspector);
#else
  EXPECT_TRUE(inspector);
#endif

  // What the X server and a window manager see.
  support::XWindowFacts facts = support::x11_facts(window);
  ASSERT_TRUE(facts.found);
  EXPECT_EQ(facts.width, 1120);
  EXPECT_EQ(facts.height, 720);
  EXPECT_TRUE(facts.has_min_size);
  EXPECT_EQ(facts.min_width, 960);
  EXPECT_EQ(facts.min_height, 640);
  EXPECT_FALSE(facts.has_max_size);
  EXPECT_EQ(facts.name, "Lumivara");
  EXPECT_EQ(facts.icon_width, 32);
  EXPECT_EQ(facts.icon_height, 32);

  // The test page's script asked the bridge for the host and shows the answer.
  ASSERT_TRUE(pump_until([] { return in_page("return document.getElementById('status').textContent;") ==
                                     "\"bridge ready, host linux\""; }, "the test page's answer from the bridge"));
  EXPECT_FALSE(support::save_snapshot("window-test-page").empty());
}

TEST_F(WindowTest, CallsReachTheDispatcherAndRejectWithThePlainText) {
  auto shell = open_window();
  struct Case {
    const char* call;
    const char* outcome;  // JSON of ["ok", value] or ["err", typeof, value]
  } cases[] = {
      {"invoke('host_os')", R"(["ok","linux"])"},
      {"invoke('get_usage_board')", R"(["ok",[]])"},
      {"invoke('launch_profile', {})",
       R"(["err","string","invalid args `name` for command `launch_profile`: command launch_profile missing required key name"])"},
      {"invoke('launch_profile', {name: 7})",
       R"(["err","string","invalid args `name` for command `launch_profile`: invalid type: integer, expected a string"])"},
      {"invoke('Launch_profile')", R"(["err","string","Command Launch_profile not found"])"},
      // Answered from a pool thread, so the reply travels back to the GUI thread first.
      {"invoke('list_desktop_sessions', {name: 'Nobody \"here\"'})",
       R"(["err","string","No such profile: Nobody \"here\""])"},
      {"invoke('launch_profile', new Uint8Array([1, 2]))",
       R"(["err","string","invalid args `name` for command `launch_profile`: command launch_profile expected a value for key name but the IPC call used a bytes payload"])"},
  };
  for (const Case& c : cases) {
    std::string body = std::string("const b = window.__LUMIVARA__;"
                                   "try { return ['ok', await b.") +
                       c.call + "]; } catch (e) { return ['err', typeof e, e]; }";
    EXPECT_EQ(page_json(body), *engine::json::parse<engine::json::SortedJson>(c.outcome)) << c.call;
  }
}

TEST_F(WindowTest, EventsReachListenersWithTheirPayloadIntact) {
  auto shell = open_window();
  ASSERT_EQ(in_page("return await window.listening;"), "true");
  Json tricky = {{"text", "quote \" apostrophe ' backslash \\ </script><script>window.injected=1</script> ${x} `tick`"},
                 {"lines", "one\ntwo\u2028three"},
                 {"list", Json::array({nullptr, 1.5, true})}};
  shell->emit("test-event", tricky);
  // From another thread too: the shell carries it onto the GUI thread.
  std::thread([&] { shell->emit("test-event", Json("second")); }).join();
  shell->emit("other-event", Json("nobody listens"));
  ASSERT_TRUE(pump_until([] { return in_page("return window.received.length;") == "2"; }, "both test events"));
  EXPECT_EQ(page_json("return window.received;"),
            sorted(Json::array({Json{{"event", "test-event"}, {"payload", tricky}},
                                Json{{"event", "test-event"}, {"payload", "second"}}})));
  EXPECT_EQ(in_page("return window.injected === undefined;"), "true");

  // After unsubscribing, a listener hears nothing more. An event sent after the one it must not
  // hear, to a listener of its own, arrives after it: once that one has come, so would have the other.
  ASSERT_EQ(in_page("window.after = 0; await window.__LUMIVARA__.listen('after', () => ++window.after); return true;"),
            "true");
  ASSERT_EQ(in_page("window.late = [];"
                    "window.stop = await window.__LUMIVARA__.listen('late', (r) => window.late.push(r.payload));"
                    "return true;"),
            "true");
  shell->emit("late", Json(1));
  ASSERT_TRUE(pump_until([] { return in_page("return window.late.length;") == "1"; }, "the first late event"));
  in_page("window.stop(); return true;");
  shell->emit("late", Json(2));
  shell->emit("after", Json(nullptr));
  ASSERT_TRUE(pump_until([] { return in_page("return window.after;") == "1"; }, "the event sent after the late one"));
  EXPECT_EQ(in_page("return window.late;"), "[1]");
}

TEST_F(WindowTest, TheViewNeverLeavesThePage) {
  auto shell = open_window();
  const char* attempts[] = {
      "location.href = 'https://example.com/';",
      "location.href = 'file:///etc/hostname';",
      "location.href = 'lumivara://elsewhere/index.html';",
      "window.open('https://example.com/', '_blank');",
      "const f = document.createElement('iframe'); f.src = 'https://example.com/'; document.body.append(f);",
      "const a = document.createElement('a'); a.href = 'https://example.com/'; a.target = '_blank'; "
      "document.body.append(a); a.click();",
  };
  for (const char* attempt : attempts) {
    in_page(std::string(attempt) + " return true;");
    ASSERT_TRUE(support::shell_caught_up()) << attempt;
    WebKitWebView* view = support::main_view();
    ASSERT_NE(view, nullptr) << attempt;
    EXPECT_STREQ(webkit_web_view_get_uri(view), "lumivara://localhost/index.html") << attempt;
    // Still the same document, with a working bridge, in the only window.
    EXPECT_EQ(in_page("return await window.__LUMIVARA__.invoke('host_os');"), "\"linux\"") << attempt;
    EXPECT_EQ(visible_toplevels(), 1) << attempt;
  }
  EXPECT_EQ(in_page("return [...document.querySelectorAll('iframe')].every((f) => {"
                    "  try { return f.contentWindow.location.href !== 'https://example.com/'; } catch (e) { return true; } });"),
            "true");
}

// A double press on a drag region asks the window manager to maximise the window; a single press,
// or a press on what the region holds, does not.
TEST_F(WindowTest, ADoublePressOnADragRegionTogglesMaximise) {
  auto shell = open_window();
  support::MaximizeRequests requests;
  auto press = [](const char* selector, int detail) {
    in_page(std::string("document.querySelector('") + selector + "').dispatchEvent(new MouseEvent('mousedown', "
            "{bubbles: true, button: 0, detail: " + std::to_string(detail) + "})); return true;");
    ASSERT_TRUE(support::shell_caught_up());
  };
  press("header", 1);
  press("header h1", 2);
  EXPECT_EQ(requests.take(), 0);
  press("header", 2);
  EXPECT_EQ(requests.take(), 1);
}

TEST_F(WindowTest, PageFilesComeWithTheirTypesAndThePolicy) {
  auto shell = open_window();
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html"},
      {"/index.html", 200, "text/html"},
      {"/assets/page.js", 200, "text/javascript"},
      {"/assets/page.css", 200, "text/css"},
      {"/assets/missing.js", 404, "text/plain"},
      {"/%2e%2e/gtk_shell.cpp", 404, "text/plain"},
  };
  for (const Case& c : cases) {
    Json got = page_json(std::string("const r = await fetch('") + c.path +
                         "'); return [r.status, r.headers.get('content-type')];");
    EXPECT_EQ(got, sorted(Json::array({c.status, c.type}))) << c.path;
  }
  std::string policy = in_page("return (await fetch('/')).headers.get('content-security-policy');");
  EXPECT_NE(policy.find("default-src lumivara:"), std::string::npos) << policy;
  // The policy is in force: the entry document's inline script never ran.
  EXPECT_EQ(in_page("return window.inlineScriptRan === undefined;"), "true");
  EXPECT_EQ(in_page("try { await fetch('http://127.0.0.1:9/'); return 'fetched'; } catch (e) { return 'refused'; }"),
            "\"refused\"");
}

TEST_F(WindowTest, CloseHidesOnlyWhenTheWindowCanComeBack) {
  struct Case {
    bool tray_host;
    std::optional<bool> close_to_tray;
    bool hidden;
  } cases[] = {
      {true, true, true},
      {false, true, false},  // no tray host: the icon would never show, so the window closes
      {true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tray host " << c.tray_host << ", close_to_tray "
                                      << (c.close_to_tray ? (*c.close_to_tray ? "true" : "false") : "unset"));
    engine::app_prefs::AppPrefs prefs;
    prefs.close_to_tray = c.close_to_tray;
    ASSERT_TRUE(engine::app_prefs::set(prefs).has_value());
    std::optional<support::BusMock> host;
    if (c.tray_host) {
      host.emplace("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                   (sandbox.tmp() / "watcher.log").string());
      ASSERT_TRUE(pump_until([&] { return host->on_bus(); }, "the tray host on the bus"));
    }

    auto shell = make_shell({
        // As the application decides, with a tray icon standing in for the one the tray creates.
        .close_requested =
            [](app::GtkShell& shell) {
              return app::close_action(engine::app_prefs::get(), true, shell.tray_host_running());
            },
    });
    ASSERT_TRUE(shell->build().has_value());
    ASSERT_TRUE(page_ready());
    if (c.tray_host) {
      ASSERT_TRUE(pump_until([&] { return shell->tray_host_running(); }, "the shell to see the tray host"));
    }

    // What the page hears of its visibility, which is what pauses its timers while it is hidden.
    ASSERT_EQ(in_page("window.seen = []; document.addEventListener('visibilitychange', () => "
                      "seen.push(document.hidden)); return document.hidden;"),
              "false");
    gtk_window_close(support::main_window());
    ASSERT_TRUE(support::close_handled());
    if (c.hidden) {
      GtkWindow* window = support::main_window();
      ASSERT_NE(window, nullptr);
      EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
      EXPECT_TRUE(pump_until([] { return in_page("return seen.join();") == "\"true\""; }, "the page to hear it is hidden"));
      shell->show_main();
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window)));
      EXPECT_TRUE(
          pump_until([] { return in_page("return seen.join();") == "\"true,false\""; }, "the page to hear it is shown"));
      EXPECT_FALSE(exited);
    } else {
      EXPECT_EQ(support::main_window(), nullptr);
      // The last window has gone: the event loop ends at once, through the exit event.
      EXPECT_EQ(shell->run_event_loop(), 0);
      EXPECT_TRUE(exited);
    }
  }
}

TEST_F(WindowTest, QuitEndsTheLoopWithItsStatusAndReleasesWaiters) {
  auto shell = open_window();
  engine::Status from_thread;
  std::thread worker([&] {
    from_thread = shell->run_on_gui_and_wait([] { return engine::Status(engine::fail("ran on the GUI thread")); });
    shell->quit(3);
  });
  EXPECT_EQ(shell->run_event_loop(), 3);
  worker.join();
  ASSERT_FALSE(from_thread.has_value());
  EXPECT_EQ(from_thread.error(), "ran on the GUI thread");
  // Once the loop is over nobody waits for it.
  engine::Status late;
  std::thread([&] { late = shell->run_on_gui_and_wait([] { return engine::Status{}; }); }).join();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "The window has closed.");
}

TEST_F(WindowTest, ThePagesStorageOutlivesTheWindow) {
  {
    auto shell = open_window();
    ASSERT_EQ(in_page("localStorage.setItem('lumivara-theme', 'dark'); return true;"), "true");
    gtk_window_close(support::main_window());
    EXPECT_EQ(shell->run_event_loop(), 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.data_home() / "lumivara" / "webview"));
  // The web view writes the page's storage to its file once the window has gone.
  const auto stored = sandbox.data_home() / "lumivara/webview/localstorage/lumivara_localhost_0.localstorage";
  EXPECT_TRUE(pump_until(
      [&] {
        std::error_code ignored;
        return std::filesystem::file_size(stored, ignored) > 0 && !std::filesystem::exists(stored.string() + "-journal");
      },
      "the page's storage written to its file"));
  auto shell = open_window();
  EXPECT_EQ(in_page("return localStorage.getItem('lumivara-theme');"), "\"dark\"");
}

// The window takes the desktop's light or dark scheme from the settings portal, and follows it.
TEST_F(WindowTest, ThePageFollowsTheDesktopsColourScheme) {
  const std::string path = "/org/freedesktop/portal/desktop";
  support::BusMock portal("org.freedesktop.portal.Desktop", path, "org.freedesktop.portal.Settings",
                          (sandbox.tmp() / "portal.log").string());
  ASSERT_TRUE(pump_until([&] { return portal.on_bus(); }, "the settings portal on the bus"));
  ASSERT_TRUE(portal.mock(path, "AddMethod",
                          g_variant_new("(sssss)", "org.freedesktop.portal.Settings", "ReadOne", "ss", "v",
                                        "ret = dbus.UInt32(1)")));
  auto shell = open_window();
  const std::string dark = "return matchMedia('(prefers-color-scheme: dark)').matches;";
  EXPECT_TRUE(pump_until([&] { return in_page(dark) == "true"; }, "the dark scheme"));

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_string("org.freedesktop.appearance"));
  g_variant_builder_add(&args, "v", g_variant_new_string("color-scheme"));
  g_variant_builder_add(&args, "v", g_variant_new_variant(g_variant_new_uint32(2)));
  ASSERT_TRUE(portal.mock(path, "EmitSignal",
                          g_variant_new("(sssav)", "org.freedesktop.portal.Settings", "SettingChanged", "ssv", &args)));
  EXPECT_TRUE(pump_until([&] { return in_page(dark) == "false"; }, "the light scheme"));
}

// A WebDriver may drive the window only when the program was started for it; either way the page
// is the same, on the same bridge.
TEST_F(WindowTest, AutomationIsOffUnlessAskedFor) {
  struct Case {
    app::Automation automation;
    bool driven;
  } cases[] = {
      {app::Automation::Off, false},
      {app::Automation::Allowed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driven ? "--automation" : "no flag");
    auto shell = make_shell({.automation = c.automation});
    ASSERT_TRUE(shell->build().has_value());
    ASSERT_TRUE(page_ready());
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(support::main_window())));
    EXPECT_EQ(webkit_web_view_is_controlled_by_automation(view), c.driven);
    EXPECT_EQ(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(view)), c.driven);
    EXPECT_EQ(in_page("return await window.__LUMIVARA__.invoke('host_os');"), "\"linux\"");
    gtk_window_close(support::main_window());
    EXPECT_EQ(shell->run_event_loop(), 0);
  }
}

// The environment of each web process this one started, one entry a string.
std::vector<std::vector<std::string>> web_process_environments() {
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = engine::fs::read_or_empty(entry.path() / "stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || !stat.contains("(WebKitWebProces")) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::vector<std::string> environment;
    std::istringstream entries(engine::fs::read_or_empty(entry.path() / "environ"));
    for (std::string item; std::getline(entries, item, '\0');) environment.push_back(item);
    out.push_back(std::move(environment));
  }
  return out;
}

// The page's script engine marks its small heap on one thread: a setting for the web view's own
// processes, which the programs the application starts never inherit.
TEST_F(WindowTest, ThePagesEngineMarksOnOneThreadAndNoChildInheritsIt) {
  auto shell = open_window();
  const auto environments = web_process_environments();
  ASSERT_FALSE(environments.empty());
  for (const auto& environment : environments) EXPECT_EQ(std::ranges::count(environment, "JSC_numberOfGCMarkers=1"), 1);
  EXPECT_EQ(std::ranges::count_if(engine::platform::child_environment(),
                                  [](const std::string& entry) { return entry.starts_with("JSC_numberOfGCMarkers="); }),
            0);
}

// Waits until the embedded page shows what its first listing found: no Desktop profile yet.
testing::AssertionResult first_listing_shown() {
  return pump_until([] { return in_page("return document.querySelector('#app-desktop .empty-title') !== null;") == "true"; },
                    "the page's first listing");
}

// The page the program embeds runs inside the shell on the real bridge, never on sample data.
TEST_F(WindowTest, TheEmbeddedPageTalksToTheRealBackEnd) {
  auto shell = make_shell({.page_root = support::k_embedded_page});
  ASSERT_TRUE(shell->build().has_value());
  ASSERT_TRUE(page_ready());
  EXPECT_EQ(in_page("return await window.__LUMIVARA__.invoke('host_os');"), "\"linux\"");
  // The page asked for the host by itself on start.
  ASSERT_TRUE(pump_until([&] { return std::ranges::count(commands, "host_os") >= 2; }, "the page's own call"));
  ASSERT_TRUE(first_listing_shown());
  EXPECT_FALSE(support::save_snapshot("window-embedded-page").empty());
}

// Every file the program embeds below `folder`, by its resource path.
std::vector<std::string> embedded_files(const std::string& folder) {
  std::vector<std::string> files;
  char** names = g_resources_enumerate_children(folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  for (char** name = names; name && *name; ++name) {
    const std::string path = folder + *name;
    if (path.ends_with('/')) std::ranges::move(embedded_files(path), std::back_inserter(files));
    else files.push_back(path);
  }
  g_strfreev(names);
  return files;
}

// The window always gives the page its bridge, so the program leaves out the sample back end that
// the page loads only without one: neither its file nor its code is embedded.
TEST_F(WindowTest, TheEmbeddedPageCarriesNoSampleBackEnd) {
  const std::string root = "/com/nordquillan/lumivara/page/";
  const std::vector<std::string> files = embedded_files(root);
  ASSERT_FALSE(files.empty());
  std::vector<std::string> with_samples;
  for (const std::string& file : files) {
    GBytes* data = g_resources_lookup_data(file.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(data, nullptr) << file;
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
    // What the sample back end writes to the console starts with its own mark.
    if (file.starts_with(root + "sample/") || std::string_view(bytes, size).contains("[sample back end]"))
      with_samples.push_back(file);
    g_bytes_unref(data);
  }
  EXPECT_EQ(with_samples, std::vector<std::string>{});
}

// The mean brightness (0 to 1) of a rectangle of a saved snapshot.
double brightness(const std::string& png, int x, int y, int width, int height) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) return -1;
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  double sum = 0;
  for (int row = y; row < y + height; ++row)
    for (int column = x; column < x + width; ++column) {
      const unsigned char* pixel = data + row * stride + column * 4;
      sum += (pixel[0] + pixel[1] + pixel[2]) / (3 * 255.0);
    }
  cairo_surface_destroy(image);
  return sum / (width * height);
}

// The page draws without the GPU compositor, and a dialog's layer still dims the window under it.
TEST_F(WindowTest, ADialogOfTheEmbeddedPageDimsTheWindow) {
  auto shell = make_shell({.page_root = support::k_embedded_page});
  ASSERT_TRUE(shell->build().has_value());
  ASSERT_TRUE(page_ready());
  ASSERT_TRUE(first_listing_shown());
  ASSERT_EQ(in_page("document.documentElement.setAttribute('data-theme', 'light'); return true;"), "true");
  const std::string page = support::save_snapshot("window-embedded-light");
  ASSERT_FALSE(page.empty());
  ASSERT_EQ(in_page("[...document.querySelectorAll('button')].find((b) => b.textContent.trim().endsWith('Usage'))"
                    ".click(); return true;"),
            "true");
  ASSERT_TRUE(pump_until([] { return in_page("return document.querySelector('.modal') !== null;") == "true"; },
                         "the dialog"));
  const std::string dialog = support::save_snapshot("window-embedded-dialog");
  ASSERT_FALSE(dialog.empty());
  // The sidebar's foot lies beside the dialog's card, under its layer.
  const double bare = brightness(page, 10, 560, 200, 100);
  const double dimmed = brightness(dialog, 10, 560, 200, 100);
  EXPECT_GT(bare, 0.5);
  EXPECT_LT(dimmed, bare * 0.75) << "the layer over the page is not drawn";
}

}  // namespace
