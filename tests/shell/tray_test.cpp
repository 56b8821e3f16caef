// The tray icon as a desktop's tray host sees it: the item registered with the watcher, its menu
// read and clicked over D-Bus, its visibility, what the items do, quitting, and a desktop without
// the indicator library.
#include <atomic>
#include <thread>

#include "app/startup.h"
#include "app/tray.h"
#include "dispatch_call.h"
#include "eventually.h"
#include "engine/app_prefs.h"
#include "engine/platform.h"
#include "shell_support.h"
#include "system_root.h"

namespace {

using engine::json::Json;
using support::in_page;
using namespace support::commands;
using support::page_ready;
using support::pump_until;

constexpr const char* k_watcher = "org.kde.StatusNotifierWatcher";
constexpr const char* k_watcher_path = "/StatusNotifierWatcher";
constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";
constexpr const char* k_menu_interface = "com.canonical.dbusmenu";

// A method call on the session bus, waited for on the calling thread; the reply or null.
GVariant* call_sync(const std::string& dest, const std::string& path, const char* interface, const char* method,
                    GVariant* params, const char* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), interface, method, params,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

// The same from the GUI thread, which keeps serving the menu while the call is out.
GVariant* call_pumping(const std::string& dest, const std::string& path, const char* interface, const char* method,
                       GVariant* params, const char* reply_type) {
  GVariant* reply = nullptr;
  std::atomic<bool> done = false;
  std::thread caller([&] {
    reply = call_sync(dest, path, interface, method, params, reply_type);
    done = true;
  });
  (void)pump_until([&] { return done.load(); }, "the bus call's reply");
  caller.join();
  return reply;
}

using Call = GVariant* (*)(const std::string&, const std::string&, const char*, const char*, GVariant*, const char*);

// Where this process's tray item and its menu are, as a host finds them.
struct Item {
  std::string name;
  std::string path;
  std::string menu;
};

// A StatusNotifierWatcher that takes every item's registration and keeps the calls.
class Watcher {
 public:
  explicit Watcher(const support::Sandbox& sandbox)
      : m_mock(k_watcher, k_watcher_path, k_watcher, (sandbox.tmp() / "watcher.log").string()) {
    EXPECT_TRUE(pump_until([&] { return m_mock.on_bus(); }, "the tray watcher on the bus"));
    EXPECT_TRUE(m_mock.mock(k_watcher_path, "AddMethod",
                            g_variant_new("(sssss)", k_watcher, "RegisterStatusNotifierItem", "s", "", "")));
    EXPECT_TRUE(m_mock.mock(k_watcher_path, "AddProperty",
                            g_variant_new("(ssv)", k_watcher, "IsStatusNotifierHostRegistered",
                                          g_variant_new_boolean(TRUE))));
    EXPECT_TRUE(m_mock.mock(k_watcher_path, "AddProperty",
                            g_variant_new("(ssv)", k_watcher, "ProtocolVersion", g_variant_new_int32(0))));
  }

  // The path of the first item registered, or empty.
  std::string registered_path(Call call) const {
    GVariant* calls = call(k_watcher, k_watcher_path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr, "(a(tsav))");
    if (!calls) return "";
    std::string path;
    GVariantIter* iter = nullptr;
    g_variant_get(calls, "(a(tsav))", &iter);
    guint64 time = 0;
    const char* method = nullptr;
    GVariantIter* args = nullptr;
    while (path.empty() && g_variant_iter_loop(iter, "(t&sav)", &time, &method, &args)) {
      GVariant* first = nullptr;
      if (std::string_view(method) == "RegisterStatusNotifierItem" && g_variant_iter_next(args, "v", &first)) {
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) path = g_variant_get_string(first, nullptr);
        g_variant_unref(first);
      }
    }
    g_variant_iter_free(iter);
    g_variant_unref(calls);
    return path;
  }

 private:
  support::BusMock m_mock;
};

// An item registers with a path on the connection it calls from, which is this process's own.
std::optional<Item> find_item(const Watcher& watcher, Call call) {
  std::string path = watcher.registered_path(call);
  if (path.empty()) return std::nullopt;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  Item item{g_dbus_connection_get_unique_name(bus), path, ""};
  g_object_unref(bus);
  GVariant* menu = call(item.name, path, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", k_item_interface, "Menu"), "(v)");
  if (!menu) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(menu, "(v)", &value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) item.menu = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(menu);
  return item;
}

std::string item_property(const Item& item, const char* name, Call call) {
  GVariant* reply = call(item.name, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", k_item_interface, name), "(v)");
  if (!reply) return "(no answer)";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "?";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// One entry of the exported menu, as a host would draw it.
struct Entry {
  int id = 0;
  std::string line;  // "---" for a separator; the label, then " [disabled]"; two blanks per submenu level
};

void read_entries(GVariant* node, int depth, std::vector<Entry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  GVariantDict dict;
  g_variant_dict_init(&dict, props);
  const char* type = nullptr;
  const char* label = nullptr;
  gboolean enabled = TRUE, visible = TRUE;
  g_variant_dict_lookup(&dict, "type", "&s", &type);
  g_variant_dict_lookup(&dict, "label", "&s", &label);
  g_variant_dict_lookup(&dict, "enabled", "b", &enabled);
  g_variant_dict_lookup(&dict, "visible", "b", &visible);
  if (depth > 0 && visible) {
    std::string line(2 * (depth - 1), ' ');
    if (type && std::string_view(type) == "separator") line += "---";
    else line += std::string(label ? label : "") + (enabled ? "" : " [disabled]");
    out.push_back({id, line});
  }
  g_variant_dict_clear(&dict);
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&iter, "v", &child)) {
    read_entries(child, depth + 1, out);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

std::vector<Entry> menu_entries(const Item& item, Call call) {
  GVariant* reply = call(item.name, item.menu, k_menu_interface, "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  std::vector<Entry> out;
  if (!reply) return out;
  GVariant* root = g_variant_get_child_value(reply, 1);
  read_entries(root, 0, out);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

std::vector<std::string> lines(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& entry : entries) out.push_back(entry.line);
  return out;
}

// Chooses the entry whose line is `line`, as a host does when it is clicked.
bool click(const Item& item, const std::string& line, Call call) {
  for (const Entry& entry : menu_entries(item, call)) {
    if (entry.line != line) continue;
    GVariant* reply = call(item.name, item.menu, k_menu_interface, "Event",
                           g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  return false;
}

// The tray's own menu as the toolkit draws it, popped up over the window and saved as a PNG under
// the build folder; returns its path, or empty.
std::string save_menu_picture(const std::string& name) {
  GtkMenu* menu = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* entry = toplevels; entry; entry = entry->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(entry->data));
    if (!child || !GTK_IS_MENU(child) || gtk_widget_in_destruction(child)) continue;
    // The main menu, not its submenu: the one that ends with the Quit item.
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    GList* last = g_list_last(items);
    const char* label = last ? gtk_menu_item_get_label(GTK_MENU_ITEM(last->data)) : nullptr;
    if (label && std::string_view(label) == "Quit Lumivara") menu = GTK_MENU(child);
    g_list_free(items);
  }
  g_list_free(toplevels);
  GtkWindow* window = support::main_window();
  if (!menu || !window) return "";
  // Without a pointer grab of its own the menu may close again at once: then it is tried anew.
  GdkPixbuf* picture = nullptr;
  for (int attempt = 0; attempt < 5 && !picture; ++attempt) {
    GdkRectangle at{20, 20, 1, 1};
    gtk_menu_popup_at_rect(menu, gtk_widget_get_window(GTK_WIDGET(window)), &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(menu));
    GdkWindow* drawn = nullptr;
    auto shown = [&] { return (drawn = gtk_widget_get_window(top)) && gdk_window_is_viewable(drawn); };
    // A menu that closed unseen is popped up again rather than waited for.
    if (!pump_until(shown, "the menu drawn", std::chrono::seconds(5))) continue;
    // Drawn by the time the queued work has run.
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    if (shown())
      picture = gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn), gdk_window_get_height(drawn));
    gtk_menu_popdown(menu);
  }
  if (!picture) return "";
  std::string dir = std::string(LUMIVARA_BUILD_DIR) + "/screenshots";
  g_mkdir_with_parents(dir.c_str(), 0755);
  std::string path = dir + "/" + name + ".png";
  bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return saved ? path : "";
}

const std::vector<std::string> k_empty_menu = {"No profiles yet [disabled]", "---", "Usage overview\u2026",
                                               "Open Lumivara", "---", "Quit Lumivara"};

// How a test opens the window with its tray.
struct Opening {
  bool visible = true;
  bool host = true;  // a tray host is on the bus from the start
  std::string page = support::k_test_page;
};

class TrayTest : public support::ShellTest {
 protected:
  // A shell whose setup creates the tray, and whose close request is decided, as start-up does.
  std::unique_ptr<app::GtkShell> open_with_tray(const Opening& opening = {}) {
    if (opening.host) watcher.emplace(sandbox);
    auto shell = make_shell({
        .page_root = opening.page,
        .setup =
            [this, visible = opening.visible](app::GtkShell& shell) {
              created = app::tray::create(shell, visible);
              return engine::Status{};
            },
        .close_requested =
            [](app::GtkShell& shell) {
              return app::close_action(engine::app_prefs::get(), shell.tray_icon_exists(), shell.tray_host_running());
            },
    });
    EXPECT_TRUE(shell->build().has_value());
    EXPECT_TRUE(page_ready());
    return shell;
  }

  // The page keeps every tray event it hears.
  void listen_for_tray_events() {
    ASSERT_EQ(in_page("window.tray = []; const b = window.__LUMIVARA__;"
                      "await Promise.all(['tray://open-overview', 'tray://launch-cli', 'tray://error']"
                      "  .map((name) => b.listen(name, (r) => window.tray.push([r.event, r.payload]))));"
                      "return true;"),
              "true");
  }

  // As the board's rebuilds refresh the menu: the menu is built on the GUI thread, which is this one.
  void refresh_from_a_thread(app::GtkShell& shell) {
    std::atomic<bool> done = false;
    std::thread refresher([&] {
      app::tray::refresh(shell);
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }, "the menu's refresh"));
    refresher.join();
  }

  std::optional<Item> item() {
    std::optional<Item> found;
    EXPECT_TRUE(pump_until([&] { return (found = find_item(*watcher, call_pumping)).has_value(); }, "the tray's item"));
    return found;
  }

  // Started by each test: a process that forks must not have used the bus before.
  std::optional<Watcher> watcher;
  engine::Status created = engine::fail("not created");
};

TEST_F(TrayTest, TheItemCarriesItsIdTitleAndIconAndFollowsTheBoard) {
  auto shell = open_with_tray();
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_FALSE(app::tray::FAILED);
  auto found = item();
  ASSERT_TRUE(found);
  EXPECT_EQ(item_property(*found, "Id", call_pumping), "lumivara");
  EXPECT_EQ(item_property(*found, "Title", call_pumping), "Lumivara");
  EXPECT_EQ(item_property(*found, "Status", call_pumping), "Active");
  // The host finds the icon by its name in the item's own theme folder.
  const std::string folder = item_property(*found, "IconThemePath", call_pumping);
  EXPECT_EQ(folder, (sandbox.runtime_dir() / "lumivara-tray").string());
  const std::string icon = item_property(*found, "IconName", call_pumping);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/" + icon + ".png"));
  EXPECT_EQ(lines(menu_entries(*found, call_pumping)), k_empty_menu);

  shell->usage_board().with_state([](app::usage_monitor::BoardState& state) {
    using app::usage_monitor::BoardEntry;
    state.entries = {
        BoardEntry{.key = "desktop:work", .kind = "desktop", .name = "Work", .slug = "work", .running = true,
                   .reading = {.session_pct = 42, .weekly_pct = 10}},
        BoardEntry{.key = "desktop:side-a", .kind = "desktop", .name = "Side: A", .slug = "side-a"},
        BoardEntry{.key = "cli:my-personal", .kind = "cli", .name = "My_Personal", .slug = "my-personal",
                   .reading = {.session_pct = 80, .weekly_pct = 35}},
    };
  });
  refresh_from_a_thread(*shell);
  const std::vector<std::string> full = {
      "Claude Desktop [disabled]",
      "\u25cf Work   5h 42% \u00b7 wk 10%",
      "\u25cb Side: A   5h \u2014 \u00b7 wk \u2014",
      "---",
      "Claude Code [disabled]",
      // An underscore is text, not a mnemonic: the menu protocol doubles it.
      "My__Personal   5h 80% \u00b7 wk 35%",
      "---",
      "Usage overview\u2026",
      "Quit a running profile",
      "  Work",
      "Open Lumivara",
      "---",
      "Quit Lumivara",
  };
  std::vector<std::string> shown;
  EXPECT_TRUE(pump_until([&] { return (shown = lines(menu_entries(*found, call_pumping))) == full; }, "the full menu"));
  EXPECT_EQ(shown, full);
  EXPECT_EQ(app::tray::LAST.model->desktop.size(), 2u);
  EXPECT_FALSE(save_menu_picture("tray-menu").empty());
}

TEST_F(TrayTest, TheItemsLaunchQuitAndTalkToThePage) {
  support::SystemRoot system{sandbox};
  const auto claude = sandbox.fake_at(system.path() / "usr/bin/claude-desktop", support::FakeSpec{.stay = true});
  auto shell = open_with_tray();
  ASSERT_EQ(support::call(*shell, "create_profile", R"({"name":"Side: A"})"), ok("null"));
  // "Work" is on the board but nowhere on disk.
  shell->usage_board().with_state([](app::usage_monitor::BoardState& state) {
    using app::usage_monitor::BoardEntry;
    state.entries = {BoardEntry{.key = "desktop:work", .kind = "desktop", .name = "Work", .slug = "work",
                                .running = true},
                     BoardEntry{.key = "desktop:side-a", .kind = "desktop", .name = "Side: A", .slug = "side-a"},
                     BoardEntry{.key = "cli:personal", .kind = "cli", .name = "Personal: Two", .slug = "personal-two"}};
  });
  refresh_from_a_thread(*shell);
  auto found = item();
  ASSERT_TRUE(found);
  ASSERT_TRUE(pump_until([&] { return menu_entries(*found, call_pumping).size() > k_empty_menu.size(); },
                         "the menu's profiles"));
  listen_for_tray_events();
  GtkWidget* window = GTK_WIDGET(support::main_window());
  const auto tray_events = [] { return in_page("return window.tray;"); };

  // The name after the first colon is the whole profile name, colon and all.
  ASSERT_TRUE(click(*found, "\u25cb Side: A   5h \u2014 \u00b7 wk \u2014", call_pumping));
  std::vector<support::Call> calls;
  ASSERT_TRUE(pump_until([&] { return !(calls = sandbox.calls(claude)).empty(); }, "the Desktop app's start"));
  const std::string data_dir = "--user-data-dir=" + (sandbox.data_home() / "lumivara/desktop/side-a").string();
  EXPECT_NE(std::ranges::find(calls[0].argv, data_dir), calls[0].argv.end());

  gtk_widget_hide(window);
  ASSERT_TRUE(click(*found, "Personal: Two   5h \u2014 \u00b7 wk \u2014", call_pumping));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window); }, "the window shown"));
  gtk_widget_hide(window);
  ASSERT_TRUE(click(*found, "Usage overview\u2026", call_pumping));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window); }, "the window shown"));
  // A failed launch brings the window forward with the engine's text.
  gtk_widget_hide(window);
  ASSERT_TRUE(click(*found, "\u25cf Work   5h \u2014 \u00b7 wk \u2014", call_pumping));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window); }, "the window shown"));
  ASSERT_TRUE(pump_until([&] { return in_page("return window.tray.length;") == "3"; }, "tray event 3"));
  EXPECT_EQ(tray_events(), R"([["tray://launch-cli","Personal: Two"],["tray://open-overview",null],)"
                           R"(["tray://error","No such profile: Work"]])");

  // Quitting "Work" fails too; the board is rebuilt from disk all the same, and the menu follows.
  ASSERT_TRUE(click(*found, "  Work", call_pumping));
  const std::vector<std::string> rebuilt = {
      "Claude Desktop [disabled]", "\u25cf Side: A   5h \u2014 \u00b7 wk \u2014",
      "---", "Usage overview\u2026", "Quit a running profile", "  Side: A", "Open Lumivara", "---", "Quit Lumivara"};
  std::vector<std::string> shown;
  EXPECT_TRUE(
      pump_until([&] { return (shown = lines(menu_entries(*found, call_pumping))) == rebuilt; }, "the rebuilt menu"));
  EXPECT_EQ(shown, rebuilt);
  ASSERT_TRUE(pump_until([&] { return in_page("return window.tray.length;") == "4"; }, "tray event 4"));

  // Quitting the profile that runs ends its process.
  ASSERT_TRUE(click(*found, "  Side: A", call_pumping));
  EXPECT_TRUE(pump_until([&] { return !sandbox.signals(claude).empty(); }, "the profile's end"));
  EXPECT_FALSE(exited);
}

TEST_F(TrayTest, ThePreferenceShowsAndHidesTheIcon) {
  auto shell = open_with_tray({.visible = false});
  auto found = item();
  ASSERT_TRUE(found);
  EXPECT_EQ(item_property(*found, "Status", call_pumping), "Passive");
  for (bool tray : {true, false, true}) {
    std::string reply;
    std::thread setter([&] {
      reply = support::call(*shell, "set_app_prefs",
                                 std::string(R"({"prefs":{"tray":)") + (tray ? "true" : "false") +
                                     R"(,"close_to_tray":null,"background_usage_check":false,"usage_alerts":true}})");
    });
    EXPECT_TRUE(pump_until([&] { return !reply.empty(); }, "the preferences' answer"));
    setter.join();
    EXPECT_NE(reply.find(std::string(R"("tray":)") + (tray ? "true" : "false")), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("tray_available":true)"), std::string::npos) << reply;
    // The icon has changed by the time the command answers.
    EXPECT_EQ(item_property(*found, "Status", call_pumping), tray ? "Active" : "Passive");
  }
}

// The application behaviour section of the page's Desktop settings, opened afresh: its hints and
// the titles of its switches, or why it could not be read.
std::string behaviour_shown_in_settings() {
  return in_page(support::k_page_until + R"js(
    const dialog = () => document.querySelector('[role="dialog"][aria-labelledby="desktop-settings-title"]');
    if (dialog()) {
      [...dialog().querySelectorAll('button')].find((b) => b.textContent === 'Cancel').click();
      await until(() => !dialog(), 'the dialog to close');
    }
    [...document.querySelectorAll('#app-desktop button')].find((b) => b.textContent.trim() === '⚙ Settings').click();
    const section = await until(() =>
      [...(dialog()?.querySelectorAll('.settings-section') ?? [])].find((s) => s.textContent.includes('Usage at a glance')),
      'the behaviour section');
    section.scrollIntoView({ block: 'end' });
    const texts = (selector) => [...section.querySelectorAll(selector)].map((e) => e.textContent);
    return { hints: texts('.hint').slice(1), switches: texts('.switch-title') };
  )js", 2 * support::k_hang_guard);
}

// With no tray host on the bus the icon is drawn nowhere: the preferences say the tray is not
// available, the page shows the hint in place of the tray's switches, and closing quits. All three
// follow the host as it comes and goes.
TEST_F(TrayTest, TheTrayIsOfferedOnlyWhileATrayHostIsOnTheBus) {
  engine::app_prefs::AppPrefs prefs;
  prefs.close_to_tray = true;
  ASSERT_TRUE(engine::app_prefs::set(prefs).has_value());
  auto shell = open_with_tray({.host = false, .page = support::k_embedded_page});
  ASSERT_TRUE(created.has_value()) << created.error();
  GtkWidget* window = GTK_WIDGET(support::main_window());
  const std::string without = R"({"hints":["This desktop can't show tray icons. On GNOME, the AppIndicator extension )"
                              R"(adds them."],"switches":["Check Claude Code usage in the background","Usage alerts"]})";
  const std::string with = R"({"hints":[],"switches":["Show Lumivara in the system tray","Keep running when the )"
                           R"(window closes","Check Claude Code usage in the background","Usage alerts"]})";
  struct Stage {
    const char* name;
    bool host;
  } stages[] = {{"no-tray-host", false}, {"tray-host", true}, {"tray-host-gone", false}};
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    if (stage.host) watcher.emplace(sandbox);
    else watcher.reset();
    ASSERT_TRUE(pump_until([&] { return shell->tray_host_running() == stage.host; }, "the shell to follow the tray host"));
    const std::string reply = support::call(*shell, "get_app_prefs");
    EXPECT_NE(reply.find(stage.host ? R"("tray_available":true)" : R"("tray_available":false)"), std::string::npos)
        << reply;

    // The page reads the preferences each time the settings open.
    const auto reads = std::ranges::count(commands, "get_app_prefs");
    std::string shown;
    EXPECT_TRUE(pump_until([&] { return (shown = behaviour_shown_in_settings()) == (stage.host ? with : without); },
                           "the behaviour section to follow the tray host"));
    EXPECT_EQ(shown, stage.host ? with : without);
    EXPECT_GT(std::ranges::count(commands, "get_app_prefs"), reads);
    EXPECT_FALSE(support::save_snapshot(std::string("window-settings-") + stage.name).empty());

    // Closing quits without a host, so that is tried last.
    if (!stage.host && &stage != std::end(stages) - 1) continue;
    gtk_window_close(GTK_WINDOW(window));
    ASSERT_TRUE(support::close_handled());
    if (!stage.host) break;
    // Hidden, since the host shows the icon to bring it back.
    ASSERT_EQ(GTK_WIDGET(support::main_window()), window);
    EXPECT_FALSE(gtk_widget_get_visible(window));
    shell->show_main();
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window); }, "the window shown"));
  }
  EXPECT_EQ(support::main_window(), nullptr);
  EXPECT_EQ(shell->run_event_loop(), 0);
  EXPECT_TRUE(exited);
}

// The real start-up: Quit in the menu ends the process with status 0 through the exit event,
// which installs a staged update.
TEST_F(TrayTest, QuitEndsTheApplicationWithStatusZeroAfterTheExitEvent) {
  std::filesystem::path image = sandbox.root() / "apps" / "Lumivara.AppImage";
  support::Sandbox::write(image, "the old version");
  std::filesystem::permissions(image, std::filesystem::perms::owner_all);
  sandbox.set_env("APPIMAGE", image.string());
  auto run = [&] {
    watcher.emplace(sandbox);
    auto* shell = new app::GtkShell(app::GtkShellOptions{.page_root = support::k_test_page});
    shell->pending_update().stage({.update = {.version = "0.5.0"}, .package = "the new version"});
    std::thread([this] {
      std::optional<Item> found;
      if (!support::eventually([&] { return (found = find_item(*watcher, call_sync)).has_value(); },
                               "the tray's menu") ||
          !click(*found, "Quit Lumivara", call_sync))
        std::_Exit(9);
    }).detach();
    int status = app::run(*shell);
    watcher.reset();
    std::_Exit(status);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(support::Sandbox::read(image), "the new version");
}

// Without the indicator library the start goes on without a tray: the preferences say so, and
// closing the window quits although the preference asks to hide it.
TEST_F(TrayTest, WithoutTheIndicatorLibraryThereIsNoTrayAndClosingQuits) {
  engine::app_prefs::AppPrefs prefs;
  prefs.close_to_tray = true;
  ASSERT_TRUE(engine::app_prefs::set(prefs).has_value());
  const std::filesystem::path answer = sandbox.tmp() / "prefs";
  auto run = [&] {
    watcher.emplace(sandbox);
    auto* shell = new app::GtkShell(
        app::GtkShellOptions{.page_root = support::k_test_page, .indicator_libraries = {"libno-such-indicator.so.1"}});
    std::thread([shell, answer] {
      // Once the event loop runs, with the tray host there to show an icon if there were one.
      (void)shell->run_on_gui_and_wait([] { return engine::Status{}; });
      (void)support::eventually([&] { return shell->tray_host_running(); }, "the tray host");
      support::Sandbox::write(answer, support::call(*shell, "get_app_prefs"));
      (void)shell->run_on_gui_and_wait([] {
        gtk_window_close(support::main_window());
        return engine::Status{};
      });
    }).detach();
    int status = app::run(*shell);
    watcher.reset();
    std::_Exit(status);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "lumivara: no tray icon: This desktop has no tray \\(AppIndicator\\) support\\.\n");
  const std::string reply = support::Sandbox::read(answer);
  EXPECT_NE(reply.find(R"("tray":true,"close_to_tray":true)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("tray_available":false)"), std::string::npos) << reply;
}

}  // namespace
