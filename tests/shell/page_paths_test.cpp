// The program's own page in the window on the real back end, driven as a user drives it: a Desktop
// profile created and launched, a CLI account created and launched through the terminal picker.
#include <sys/stat.h>

#include "engine/linux/linux_paths.h"
#include "engine/terminal.h"
#include "shell_support.h"
#include "system_root.h"

namespace {

namespace stdfs = std::filesystem;
using support::FakeSpec;
using support::Sandbox;

// Finds what a user would see by its visible text or its dialog's title, and acts as a user would:
// a click, or typing that fires the field's input event.
constexpr const char* k_user = R"js(
  const shown = (el) => el.getClientRects().length > 0;
  const nameOf = (el) => {
    if (el.hasAttribute('aria-label')) return el.getAttribute('aria-label').trim();
    const copy = el.cloneNode(true);
    copy.querySelectorAll('[aria-hidden="true"]').forEach((n) => n.remove());
    return copy.textContent.replace(/\s+/g, ' ').trim();
  };
  const dialog = (title) => [...document.querySelectorAll('[role="dialog"]')].find(
    (d) => document.getElementById(d.getAttribute('aria-labelledby'))?.textContent.trim() === title) ?? null;
  const find = (scope, selector, name) => {
    if (!scope) throw new Error(`nowhere to look for ${name}`);
    // As a user reads a label: its words, the exact ones first, whatever sign stands beside them.
    const seen = [...scope.querySelectorAll(selector)].filter((el) => shown(el) && nameOf(el).includes(name));
    const found = seen.find((el) => nameOf(el) === name) ?? seen[0];
    if (!found) throw new Error(`no ${selector} "${name}" on the page`);
    return found;
  };
  const press = (scope, name) => { find(scope, 'button', name).click(); return true; };
  const choose = (scope, label) => { find(scope, 'label', label).querySelector('input').click(); return true; };
  const type = (id, text) => {
    const field = document.getElementById(id);
    field.focus();
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return true;
  };
  const text = (selector) => document.querySelector(selector)?.textContent.replace(/\s+/g, ' ').trim() ?? null;
)js";

// Presses and releases a key as the keyboard would, through the toolkit to the window's page.
void press_key(guint keyval) {
  GtkWindow* window = support::main_window();
  GtkWidget* view = GTK_WIDGET(support::main_view());
  ASSERT_TRUE(window && view);
  gtk_widget_grab_focus(view);
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkKeymapKey* keys = nullptr;
  gint found = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &found);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = found > 0 ? keys[0].keycode : 0;
    event->key.group = found > 0 ? keys[0].group : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

bool executable(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

class PagePaths : public support::ShellTest {
 protected:
  void SetUp() override {
    // Link routing, switched on with the first profile, registers its menu entry with these.
    support::fake_desktop_programs(sandbox);
  }

  // Opens the window once the outside programs are in place: the page's first listing already
  // looks them up, and the application keeps what it found.
  void open_window() {
    m_shell = make_shell({.page_root = support::k_embedded_page});
    auto built = m_shell->build();
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_TRUE(support::page_ready());
    // What went wrong in the page from here on: uncaught errors and what it logged as failed. The
    // engine's word that some resize notices wait for the next frame is no error: they still come,
    // and on a loaded machine a dialog opening over another meets it now and then.
    act("(() => { window.troubles = []; const keep = (what) => window.troubles.push(String(what));"
        " addEventListener('error', (e) => { if (!String(e.message).startsWith('ResizeObserver loop')) keep(e.message); });"
        " addEventListener('unhandledrejection', (e) => keep(e.reason));"
        " const log = console.error; console.error = (...args) => { keep(args.join(' ')); log(...args); };"
        " return true; })()");
  }

  void TearDown() override {
    if (m_shell) {
      EXPECT_EQ(page("return window.troubles;"), "[]");
    }
  }

  // What the page gives back for a body run with the user's helpers at hand.
  std::string page(const std::string& body) { return support::in_page(std::string(k_user) + body); }
  void act(const std::string& body) { ASSERT_EQ(page("return " + body + ";"), "true") << body; }
  // Waits until the condition holds in the page.
  testing::AssertionResult shows(const std::string& condition) {
    return support::pump_until([&] { return page("return Boolean(" + condition + ");") == "true"; }, condition);
  }

  void snapshot(const std::string& name) { EXPECT_FALSE(support::save_snapshot(name).empty()); }

  support::SystemRoot m_system{sandbox};
  std::unique_ptr<app::GtkShell> m_shell;
};

TEST_F(PagePaths, ADesktopProfileIsCreatedAndLaunchedFromThePage) {
  stdfs::path claude = sandbox.fake_at(m_system.path() / "usr/bin/claude-desktop",
                                       FakeSpec{.record_env = {"CLAUDE_USER_DATA_DIR"}, .stay = true});
  ASSERT_NO_FATAL_FAILURE(open_window());
  ASSERT_TRUE(shows("text('#app-desktop .empty-title') === 'Create your first Desktop profile'"));
  EXPECT_EQ(page("return text('#app-desktop .warn');"), "null");  // the fake counts as installed

  act("press(document.getElementById('app-desktop'), 'New profile')");
  ASSERT_TRUE(shows("dialog('Create Desktop profile')"));
  act("type('new-name', '  Night Shift ')");
  act("press(dialog('Create Desktop profile'), 'Accent #22C55E')");
  act("press(dialog('Create Desktop profile'), 'Create profile')");
  ASSERT_TRUE(shows("!dialog('Create Desktop profile') && text('#app-desktop .hero-name') === 'Night Shift'"));
  EXPECT_EQ(page("return text('#list [aria-selected=\"true\"] .row-name');"), "\"Night Shift\"");

  const stdfs::path home = sandbox.data_home();
  const stdfs::path data = engine::linux_paths::data_dir(home, "night-shift");
  const stdfs::path launcher = engine::linux_paths::launcher_path(home, "night-shift");
  const stdfs::path entry = engine::linux_paths::desktop_entry_path(home, "night-shift");
  EXPECT_TRUE(stdfs::is_directory(data));
  ASSERT_TRUE(executable(launcher));
  EXPECT_NE(Sandbox::read(launcher).find("BIN=\"" + claude.string() + "\"\n"), std::string::npos);
  std::string menu_entry = Sandbox::read(entry);
  EXPECT_NE(menu_entry.find("\nName=Night Shift\n"), std::string::npos) << menu_entry;
  EXPECT_NE(menu_entry.find("\nExec=\"" + launcher.string() + "\" %U\n"), std::string::npos) << menu_entry;
  EXPECT_EQ(Sandbox::read(engine::linux_paths::tint_path(home, "night-shift")), "#22C55E");
  EXPECT_EQ(page("return text('#app-desktop .card .path');"), "\"" + data.string() + "\"");

  act("press(document.getElementById('app-desktop'), 'Launch Desktop')");
  auto calls = sandbox.wait_for_calls(claude, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), std::vector<std::string>{"--user-data-dir=" + data.string()});
  EXPECT_EQ(calls[0].env["CLAUDE_USER_DATA_DIR"], data.string());
  // The page sees the profile's process once it looks again.
  EXPECT_TRUE(shows("text('#app-desktop .hero .pill') === 'Running'"));
  EXPECT_TRUE(shows("find(document.getElementById('app-desktop'), 'button', 'Quit Desktop')"));
  snapshot("page-path-desktop");
}

// The web view aims the menu key at a point of the focused row, which may be the list beside it; the
// row's own menu opens all the same, on its first item.
TEST_F(PagePaths, TheMenuKeyOpensTheFocusedRowsOwnMenu) {
  sandbox.fake_at(m_system.path() / "usr/bin/claude-desktop");
  ASSERT_NO_FATAL_FAILURE(open_window());
  act("press(document.getElementById('app-desktop'), 'New profile')");
  ASSERT_TRUE(shows("dialog('Create Desktop profile')"));
  act("type('new-name', 'Work')");
  act("press(dialog('Create Desktop profile'), 'Create profile')");
  ASSERT_TRUE(shows("!dialog('Create Desktop profile') && text('#list [aria-selected=\"true\"] .row-name') === 'Work'"));
  act("(document.querySelector('#list [aria-selected=\"true\"]').focus(), true)");

  press_key(GDK_KEY_Menu);
  ASSERT_TRUE(shows("document.querySelector('[role=\"menu\"]')"));
  EXPECT_EQ(page("return [...document.querySelectorAll('[role=\"menuitem\"]')].map(nameOf);"), R"(["Edit accent","Delete"])");
  EXPECT_EQ(page("return nameOf(document.activeElement);"), "\"Edit accent\"");
  press_key(GDK_KEY_Down);
  EXPECT_TRUE(shows("nameOf(document.activeElement) === 'Delete'"));
  press_key(GDK_KEY_Escape);
  EXPECT_TRUE(shows("!document.querySelector('[role=\"menu\"]') && document.activeElement.matches('#list [aria-selected=\"true\"]')"));
}

// Without a file dialog tool (none is on the sandbox's PATH) every chooser says so, and a custom
// sign-in browser says it cannot be chosen on Linux: the back end's own texts, in the error dialog.
TEST_F(PagePaths, ChoosersThatCannotOpenSayWhy) {
  sandbox.fake("claude");
  ASSERT_NO_FATAL_FAILURE(open_window());
  const std::string no_tool =
      "No file dialog tool found — install `zenity` (GNOME) or `kdialog` (KDE) to pick a folder or program.";
  // Each chooser is in the settings of its view; the first is the Desktop one.
  struct Case {
    bool cli;
    const char* control;  // what the user presses in the settings
    std::string said;
  } cases[] = {
      {false, "press(dialog('Settings'), 'Browse…')", no_tool},
      {true, "find(dialog('Settings').querySelectorAll('.settings-section')[0], 'label', 'Custom program…').click()",
       no_tool},
      {true, "find(dialog('Settings').querySelectorAll('.settings-section')[1], 'label', 'Custom program…').click()",
       "Choosing a custom browser is Windows-only for now."},
  };
  for (const Case& c : cases) {
    const std::string view = c.cli ? "cli-view" : "app-desktop";
    if (c.cli) act("press(document.querySelector('.app:not(.hidden) .view-switch'), 'CLI')");
    act("press(document.getElementById('" + view + "'), '⚙ Settings')");
    ASSERT_TRUE(shows("dialog('Settings')")) << c.control;
    act("(" + std::string(c.control) + ", true)");
    ASSERT_TRUE(shows("document.querySelector('[role=\"alertdialog\"]')")) << c.control;
    EXPECT_EQ(page("return text('[role=\"alertdialog\"] .hint');"), "\"" + c.said + "\"") << c.control;
    snapshot(std::string("page-path-no-chooser-") + std::to_string(&c - cases));
    press_key(GDK_KEY_Escape);
    ASSERT_TRUE(shows("!document.querySelector('.modal')")) << c.control;
  }
}

TEST_F(PagePaths, ACliAccountIsCreatedAndLaunchedThroughTheTerminalPicker) {
  stdfs::path claude = sandbox.fake("claude", FakeSpec{.record_env = {"CLAUDE_CONFIG_DIR"}});
  // Two terminals and none chosen: the launch asks which one.
  sandbox.fake("kitty");
  stdfs::path xterm = sandbox.fake("xterm", FakeSpec{.script = "exec \"${@:2}\""});
  ASSERT_NO_FATAL_FAILURE(open_window());

  act("press(document.querySelector('#app-desktop .view-switch'), 'CLI')");
  ASSERT_TRUE(shows("!document.getElementById('cli-view').classList.contains('hidden')"));
  act("press(document.getElementById('cli-view'), 'New account')");
  ASSERT_TRUE(shows("dialog('Create CLI account')"));
  act("type('cli-new-name', 'Night Owl')");
  act("press(dialog('Create CLI account'), 'Use an API key')");
  ASSERT_TRUE(shows("document.getElementById('cli-new-key')"));
  act("type('cli-new-key', 'sk-test-1')");
  act("type('cli-new-base-url', 'https://relay.example.org/anthropic')");
  act("type('cli-new-model', 'relay-large')");
  act("press(dialog('Create CLI account'), 'Create account')");
  ASSERT_TRUE(shows("!dialog('Create CLI account') && text('#cli-view .hero-name') === 'Night Owl'"));
  EXPECT_EQ(page("return text('#cli-view .hero-line');"), "\"API key · relay-large\"");

  const stdfs::path config = sandbox.cli_root() / "night-owl";
  const stdfs::path launcher = sandbox.cli_root() / "launchers" / "night-owl.sh";
  ASSERT_TRUE(executable(launcher));
  std::string script = Sandbox::read(launcher);
  EXPECT_NE(script.find("export CLAUDE_CONFIG_DIR=\"" + config.string() + "\"\n"), std::string::npos) << script;
  EXPECT_NE(script.find("CLAUDE_BIN=\"" + claude.string() + "\"\n"), std::string::npos) << script;

  act("press(document.getElementById('cli-view'), 'Launch CLI')");
  ASSERT_TRUE(shows("dialog('Choose your terminal')"));
  EXPECT_EQ(page("return [...dialog('Choose your terminal').querySelectorAll('label')].map((l) => "
                 "[nameOf(l), l.querySelector('input').checked]);"),
            R"([["kitty",true],["xterm",false],["Custom program…",false]])");
  act("choose(dialog('Choose your terminal'), 'xterm')");
  act("press(dialog('Choose your terminal'), 'Continue')");
  ASSERT_TRUE(shows("!dialog('Choose your terminal') && dialog('Launch from…')"));
  act("press(dialog('Launch from…'), 'Launch')");

  auto terminal = sandbox.wait_for_calls(xterm, 1);
  ASSERT_EQ(terminal.size(), 1u);
  // The launcher runs inside a shell that keeps the window open should it fail.
  std::vector<std::string> args = terminal[0].args();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"-e", "bash", "-c"}));
  EXPECT_NE(args[3].find(launcher.string()), std::string::npos) << args[3];
  auto started = sandbox.wait_for_calls(claude, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].env["CLAUDE_CONFIG_DIR"], config.string());
  EXPECT_EQ(started[0].cwd, sandbox.home().string());
  EXPECT_TRUE(sandbox.calls("kitty").empty());
  EXPECT_EQ(engine::terminal::get_default_terminal(), "xterm");
  EXPECT_TRUE(shows("!dialog('Launch from…')"));
  snapshot("page-path-cli");
}

}  // namespace
