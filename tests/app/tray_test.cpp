// The tray without a display: usage labels, the model made from the board, the menu's layout, the
// refresh that hands a changed model to the application, the icon's image and what each item does.
#include "app/tray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "engine/linux/linux_paths.h"
#include "engine/platform.h"
#include "eventually.h"
#include "recording_application.h"
#include "sandbox.h"
#include "system_root.h"

using app::tray::MenuItem;
using app::tray::Row;
using app::tray::TrayModel;
using app::usage_monitor::BoardEntry;
using engine::usage::UsageReading;
using engine::usage::Window;

using namespace support::commands;
namespace {

// Turns hand-made usage rows into labels, a model and a menu at this fixed time, then follows the
// menu's ids back into the actions they trigger. The ids that the model builds from profile and
// account names are the same strings that on_menu takes apart, so the two halves must agree on
// prefixes. Labels and models get the time as an argument; the refresh tests read an adjustable
// clock that starts here. The last installed model sits in the process-wide LAST, which the
// refresh fixture clears before each test. Launches and quits finish in the background, so their
// tests wait for results.
constexpr uint64_t k_now = 1'700'000'000;

MenuItem item(std::string id, std::string text, bool enabled = true) {
  return MenuItem{.kind = MenuItem::Kind::Item, .id = std::move(id), .text = std::move(text), .enabled = enabled};
}
MenuItem separator() { return MenuItem{.kind = MenuItem::Kind::Separator}; }

// The slug is the same for every row, so two rows of one kind share a key. That is harmless to the
// model, whose ids come from the name: a desktop row named Work has the key "desktop:s" but yields
// the id "desktop:Work".
BoardEntry row(const char* kind, std::string name, bool running = false, UsageReading reading = {}) {
  std::string slug = "s";
  return BoardEntry{.key = std::string(kind) + ":" + slug, .kind = kind, .name = std::move(name), .slug = slug,
                    .running = running, .reading = reading};
}

}  // namespace

TEST(TrayLabels, WindowLabel) {
  struct Case {
    const char* what;
    UsageReading reading;
    Window window;
    const char* label;
  };
  // The time left is rounded up to whole minutes before it is split: 601 seconds give 11m, and
  // 3599 seconds become 60 minutes and so 1h00. From 1440 minutes on, days and hours are shown and
  // a zero hour is dropped, so 1499 minutes is still 1d and 1500 is 1d 1h. Without a reset time
  // the reading's age decides: 18000 seconds end the 5-hour window, 604800 the weekly one. An
  // unset fetch time or one in the future does not count as old.
  const Case cases[] = {
      {"nothing known", {}, Window::FiveHour, "\u2014"},
      {"a percentage alone", {.weekly_pct = 7}, Window::Weekly, "7%"},
      {"185 minutes left", {.session_pct = 42, .session_resets_at = k_now + 185 * 60}, Window::FiveHour, "42% (3h05)"},
      {"one second left", {.session_pct = 1, .session_resets_at = k_now + 1}, Window::FiveHour, "1% (1m)"},
      {"ten minutes and a second", {.session_pct = 1, .session_resets_at = k_now + 601}, Window::FiveHour, "1% (11m)"},
      {"59 minutes", {.session_pct = 1, .session_resets_at = k_now + 59 * 60}, Window::FiveHour, "1% (59m)"},
      {"exactly an hour", {.session_pct = 1, .session_resets_at = k_now + 3600}, Window::FiveHour, "1% (1h00)"},
      {"just under an hour, rounded up", {.session_pct = 1, .session_resets_at = k_now + 3599}, Window::FiveHour,
       "1% (1h00)"},
      {"1499 minutes", {.weekly_pct = 35, .weekly_resets_at = k_now + 1499 * 60}, Window::Weekly, "35% (1d)"},
      {"exactly a day", {.weekly_pct = 35, .weekly_resets_at = k_now + 1440 * 60}, Window::Weekly, "35% (1d)"},
      {"1500 minutes", {.weekly_pct = 35, .weekly_resets_at = k_now + 1500 * 60}, Window::Weekly, "35% (1d 1h)"},
      {"2 days 4 hours", {.weekly_pct = 35, .weekly_resets_at = k_now + (2 * 1440 + 4 * 60) * 60}, Window::Weekly,
       "35% (2d 4h)"},
      {"at the reset time", {.session_pct = 90, .session_resets_at = k_now}, Window::FiveHour, "reset"},
      {"past the reset, no percentage", {.session_resets_at = k_now - 5}, Window::FiveHour, "reset"},
      {"a reset ahead, no percentage", {.session_resets_at = k_now + 60}, Window::FiveHour, "\u2014"},
      {"no reset time, fetched 5 hours ago", {.session_pct = 80, .weekly_pct = 10, .fetched_at = k_now - 18000},
       Window::FiveHour, "reset"},
      {"the same reading's weekly window", {.session_pct = 80, .weekly_pct = 10, .fetched_at = k_now - 18000},
       Window::Weekly, "10%"},
      {"a week old", {.weekly_pct = 10, .fetched_at = k_now - 604800}, Window::Weekly, "reset"},
      {"fetched in the future", {.session_pct = 3, .fetched_at = k_now + 99999}, Window::FiveHour, "3%"},
      {"the other window's reset does not count", {.session_pct = 3, .weekly_resets_at = k_now - 1}, Window::FiveHour,
       "3%"},
  };
  for (const Case& c : cases) EXPECT_EQ(app::tray::window_label(c.reading, c.window, k_now), c.label) << c.what;
}

// The rows keep their input order within each kind. Desktop rows carry a filled or hollow dot for
// running or not, CLI rows have none, and the running list takes up just the two running desktop
// profiles. Names with braces, percent signs, quotes or non-ASCII letters must come through
// unchanged.
TEST(TrayLabels, ModelRows) {
  const UsageReading desktop_usage{.session_pct = 42, .weekly_pct = 10};
  const UsageReading cli_usage{.session_pct = 80, .weekly_pct = 35, .session_resets_at = k_now + 185 * 60,
                               .weekly_resets_at = k_now + (2 * 1440 + 4 * 60) * 60};
  const BoardEntry rows[] = {
      row("desktop", "Work", true, desktop_usage),
      row("desktop", "Side: A/B {} 100%", false),
      row("desktop", "Ünïcödé \u2603", true),
      row("cli", "Personal", false, cli_usage),
      row("cli", "cli:odd \"name\""),
  };
  // The second CLI account is itself named with a leading "cli:", so its id holds the prefix
  // twice. The menu handler strips one of them to get the name back.
  const TrayModel expected{
      .desktop = {{"desktop:Work", "\u25cf Work   5h 42% \u00b7 wk 10%"},
                  {"desktop:Side: A/B {} 100%", "\u25cb Side: A/B {} 100%   5h \u2014 \u00b7 wk \u2014"},
                  {"desktop:Ünïcödé \u2603", "\u25cf Ünïcödé \u2603   5h \u2014 \u00b7 wk \u2014"}},
      .cli = {{"cli:Personal", "Personal   5h 80% (3h05) \u00b7 wk 35% (2d 4h)"},
              {"cli:cli:odd \"name\"", "cli:odd \"name\"   5h \u2014 \u00b7 wk \u2014"}},
      .running = {{"quit-profile:Work", "Work"}, {"quit-profile:Ünïcödé \u2603", "Ünïcödé \u2603"}},
  };
  EXPECT_EQ(app::tray::model(rows, k_now), expected);
}

// The limit counts characters, not bytes. A name over 40 characters keeps its first 39 and gets
// the ellipsis as the fortieth. The id must stay whole because the menu handler reads the
// profile's name from it; a shortened id would name a profile that does not exist.
TEST(TrayLabels, ALongNameIsCutWithAnEllipsisWhileItsIdKeepsItWhole) {
  // The page cuts a name that does not fit its row with "…"; the menu does so past 40 characters.
  const std::string forty = std::string(39, 'a') + "\u00e9";
  const std::string huge(10 << 20, 'x');
  const std::string cut = std::string(39, 'x') + "\u2026";
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  };
  // The first name is 41 bytes long but 40 characters, so it stays whole. The last one has 38
  // letters and three snowmen, 41 characters in all: the cut keeps one snowman and adds the
  // ellipsis. A cut after 39 bytes would land inside that first snowman and leave broken UTF-8.
  const Case cases[] = {
      {"forty characters, one of them two bytes", forty, forty},
      {"forty-one", forty + "b", std::string(39, 'a') + "\u2026"},
      {"ten megabytes", huge, cut},
      {"a cut that would split a character", std::string(38, 'a') + "\u2603\u2603\u2603",
       std::string(38, 'a') + "\u2603\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The desktop row is running so that the same name also reaches the quit list, whose label is
    // cut by the same rule.
    const BoardEntry rows[] = {row("desktop", c.name, true), row("cli", c.name)};
    const TrayModel model = app::tray::model(rows, k_now);
    ASSERT_EQ(model.desktop.size(), 1u);
    EXPECT_EQ(model.desktop[0].id, "desktop:" + c.name);
    EXPECT_EQ(model.desktop[0].label, "\u25cf " + c.shown + "   5h \u2014 \u00b7 wk \u2014");
    EXPECT_EQ(model.running[0], (Row{"quit-profile:" + c.name, c.shown}));
    EXPECT_EQ(model.cli[0], (Row{"cli:" + c.name, c.shown + "   5h \u2014 \u00b7 wk \u2014"}));
  }
}

// Sections appear only when they have rows: a header and its items per kind, and the quit submenu
// when something is running. With neither kind present a single disabled line takes their place.
// Headers are disabled items too, and their ids do nothing when activated, as the action tests
// check.
TEST(TrayMenu, Layout) {
  struct Case {
    const char* what;
    TrayModel model;
    std::vector<MenuItem> menu;
  };
  // The submenu's items reuse the ids of the model's running rows, so choosing one reaches the
  // handler as "quit-profile:Work". The submenu's own id triggers nothing.
  MenuItem quit_submenu{.kind = MenuItem::Kind::Submenu, .id = "quit-profiles", .text = "Quit a running profile"};
  quit_submenu.children = {item("quit-profile:Work", "Work")};
  const Case cases[] = {
      {"no profiles and no accounts",
       {},
       {item("none", "No profiles yet", false), separator(), item("overview", "Usage overview\u2026"),
        item("open", "Open Lumivara"), separator(), item("quit", "Quit Lumivara")}},
      {"only CLI accounts",
       {.cli = {{"cli:A", "A   5h \u2014 \u00b7 wk \u2014"}}},
       {item("header:Claude Code", "Claude Code", false), item("cli:A", "A   5h \u2014 \u00b7 wk \u2014"),
        separator(), item("overview", "Usage overview\u2026"), item("open", "Open Lumivara"), separator(),
        item("quit", "Quit Lumivara")}},
      {"both kinds, one running",
       {.desktop = {{"desktop:Work", "\u25cf Work"}, {"desktop:Home", "\u25cb Home"}},
        .cli = {{"cli:A", "A"}},
        .running = {{"quit-profile:Work", "Work"}}},
       {item("header:Claude Desktop", "Claude Desktop", false), item("desktop:Work", "\u25cf Work"),
        item("desktop:Home", "\u25cb Home"), separator(), item("header:Claude Code", "Claude Code", false),
        item("cli:A", "A"), separator(), item("overview", "Usage overview\u2026"), quit_submenu,
        item("open", "Open Lumivara"), separator(), item("quit", "Quit Lumivara")}},
  };
  for (const Case& c : cases) EXPECT_EQ(app::tray::menu_items(c.model), c.menu) << c.what;
}

namespace {

// A tray whose icon may be missing and whose installs may fail.
class TestTray : public support::RecordingApplication {
 public:
  using RecordingApplication::RecordingApplication;
  bool tray_icon_exists() override { return icon; }
  // A refused install returns before the base class records the model, so tray_models() counts
  // just the installs that succeeded.
  engine::Status tray_install_menu(const TrayModel& model) override {
    if (failing) return engine::fail("menu refused");
    return HeadlessApplication::tray_install_menu(model);
  }
  bool icon = true;
  bool failing = false;
};

class TrayRefresh : public ::testing::Test {
 protected:
  // LAST outlives each test. Without this reset a model left by an earlier test could equal the
  // first one made here, and the refresh would then skip the install that the test expects.
  void SetUp() override {
    std::lock_guard lock(app::tray::LAST.mutex);
    app::tray::LAST.model.reset();
  }
  // Writes the entries straight into the board's state, with no rebuild from files, so that a test
  // controls exactly what the refresh sees.
  void set_board(std::vector<BoardEntry> rows) {
    tray.usage_board().with_state([&](app::usage_monitor::BoardState& state) { state.entries = std::move(rows); });
  }
  // Returns a copy taken under the mutex, so the caller can compare it without holding the lock.
  std::optional<TrayModel> last() {
    std::lock_guard lock(app::tray::LAST.mutex);
    return app::tray::LAST.model;
  }

  // Declared before the tray because the tray's clock reads it; members are built in this order
  // and destroyed in reverse. The clock loads the value at every call, so adding to it moves the
  // tray's time on.
  std::atomic<uint64_t> now{k_now};
  TestTray tray{{}, [this] { return now.load(); }};
};

}  // namespace

TEST_F(TrayRefresh, HandsOverOnlyAChangedModel) {
  set_board({row("cli", "A", false, {.session_pct = 5, .session_resets_at = k_now + 600})});
  // The first refresh installs the model, and the second builds an equal one and leaves the menu
  // alone.
  app::tray::refresh(tray);
  app::tray::refresh(tray);
  ASSERT_EQ(tray.tray_models().size(), 1u);
  EXPECT_EQ(tray.tray_models()[0].cli[0].label, "A   5h 5% (10m) \u00b7 wk \u2014");
  EXPECT_EQ(last(), tray.tray_models()[0]);

  // Time alone moves the label on.
  now += 30;
  // 570 seconds remain, which round up to the same 10 minutes, so the model is equal and nothing
  // is installed. After the next 30 seconds 540 remain, the label says 9m and a second install
  // follows.
  app::tray::refresh(tray);
  EXPECT_EQ(tray.tray_models().size(), 1u);
  now += 30;
  app::tray::refresh(tray);
  ASSERT_EQ(tray.tray_models().size(), 2u);
  EXPECT_EQ(tray.tray_models()[1].cli[0].label, "A   5h 5% (9m) \u00b7 wk \u2014");
}

TEST_F(TrayRefresh, AFailedInstallIsTriedAgainAndNoIconMeansNothing) {
  set_board({row("desktop", "Work", true)});
  tray.failing = true;
  app::tray::refresh(tray);
  // LAST must stay empty after a refused install. If the model were stored anyway, the next
  // refresh would find it unchanged and the menu would stay out of date.
  EXPECT_FALSE(last());
  tray.failing = false;
  app::tray::refresh(tray);
  ASSERT_EQ(tray.tray_models().size(), 1u);
  EXPECT_EQ(last()->running, (std::vector<Row>{{"quit-profile:Work", "Work"}}));

  // The emptied board would give a different model, so the unchanged count below shows that the
  // missing icon stopped the install, not an equal model.
  tray.icon = false;
  set_board({});
  app::tray::refresh(tray);
  app::tray::set_visible(tray, false);
  EXPECT_EQ(tray.tray_models().size(), 1u);
  EXPECT_TRUE(tray.actions().empty());
  tray.icon = true;
  app::tray::set_visible(tray, false);
  EXPECT_EQ(tray.actions(), std::vector<std::string>{"tray_set_visible false"});
}

namespace {

using engine::json::Json;
namespace stdfs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits and keeps the permissions; a path that cannot be examined gives 0.
unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Width and height from a PNG's header, or zeros when the bytes are no PNG.
std::pair<uint32_t, uint32_t> png_size(const std::string& bytes) {
  // The 24 bytes are the 8-byte signature, the first chunk's length and type at 4 bytes each, then
  // width and height. Checking the size first keeps the reads below within the string.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return {};
  auto word = [&](size_t at) {
    uint32_t value = 0;
    // PNG numbers are big-endian, so the bytes 0, 0, 0, 32 give 32. The cast keeps a byte above
    // 127 from being sign-extended and flooding the higher bits.
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {word(16), word(20)};
}

class TrayActions : public support::SandboxTest {
 protected:
  size_t usage_monitor_rows() { return app::usage_monitor::entries(application).size(); }
  std::vector<std::string> actions() { return application.actions(); }
  std::vector<std::pair<std::string, Json>> events() { return application.events(); }
  // The events of the tray alone: a board rebuild also tells the page.
  std::vector<std::pair<std::string, Json>> tray_events() {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& event : events())
      if (event.first.starts_with("tray://")) out.push_back(event);
    return out;
  }
  stdfs::path install_claude() {
    // The fake keeps running once started, so that the quit test has a process to signal.
    return sandbox.fake_at(system.path() / "usr/bin/claude-desktop", support::FakeSpec{.stay = true});
  }

  support::SystemRoot system{sandbox};
  app::HeadlessApplication application;
};

}  // namespace

TEST_F(TrayActions, EachItemDoesWhatItSays) {
  struct Case {
    const char* id;
    std::vector<std::string> actions;
    std::vector<std::pair<std::string, Json>> events;
  };
  // Ids match exactly: "Open" and "quit " with a trailing space do nothing. An empty account name
  // after "cli:" is still passed on to the page.
  const Case cases[] = {
      {"open", {"show_main"}, {}},
      {"quit", {"quit 0"}, {}},
      {"overview", {"show_main"}, {{"tray://open-overview", nullptr}}},
      // Only the leading "cli:" goes: the rest is the account's name, colons and all.
      {"cli:Personal: cli:x", {"show_main"}, {{"tray://launch-cli", "Personal: cli:x"}}},
      {"cli:", {"show_main"}, {{"tray://launch-cli", ""}}},
      {"header:Claude Desktop", {}, {}},
      {"header:Claude Code", {}, {}},
      {"none", {}, {}},
      {"quit-profiles", {}, {}},
      {"Open", {}, {}},
      {"quit ", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Every case gets a fresh application, so what is recorded comes from this one id.
    app::HeadlessApplication app;
    app::tray::on_menu(app, c.id);
    EXPECT_EQ(app.actions(), c.actions);
    EXPECT_EQ(app.events(), c.events);
  }
}

TEST_F(TrayActions, ALaunchFromTheMenuRunsOffItsThreadAndReportsAFailure) {
  const stdfs::path claude = install_claude();
  ASSERT_EQ(support::call(application, "create_profile", R"({"name":"Side: desktop:A"})"), ok("null"));
  const std::string slug = engine::platform::slugify("Side: desktop:A");

  // The profile's own name contains "desktop:", so only the first prefix may be removed. The call
  // returns before the launch is done, hence the wait for the fake's call.
  app::tray::on_menu(application, "desktop:Side: desktop:A");
  auto calls = sandbox.wait_for_calls(claude, 1);
  ASSERT_EQ(calls.size(), 1u);
  const std::string data_dir = engine::linux_paths::data_dir(sandbox.data_home(), slug).string();
  EXPECT_NE(std::ranges::find(calls[0].argv, "--user-data-dir=" + data_dir), calls[0].argv.end());
  // A launch that works says nothing.
  EXPECT_TRUE(actions().empty());
  EXPECT_TRUE(events().empty());

  app::tray::launch_desktop(application, "Ghost");
  // The wait ends at the error event and the window's action is checked right after it, so the
  // window has to be shown before the error is sent.
  ASSERT_TRUE(support::eventually([&] { return !events().empty(); }, "the launch's error event"));
  EXPECT_EQ(actions(), std::vector<std::string>{"show_main"});
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, Json>>{{"tray://error", "No such profile: Ghost"}}));
  EXPECT_EQ(sandbox.calls(claude).size(), 1u);
}

TEST_F(TrayActions, AQuitFromTheMenuRebuildsTheBoardAlsoWhenItFails) {
  const stdfs::path claude = install_claude();
  ASSERT_EQ(support::call(application, "create_profile", R"({"name":"Work"})"), ok("null"));
  ASSERT_EQ(support::call(application, "launch_profile", R"({"name":"Work"})"), ok("null"));
  ASSERT_EQ(sandbox.wait_for_calls(claude, 1).size(), 1u);

  // The board knows nothing yet; the quit's own rebuild fills it.
  app::tray::on_menu(application, "quit-profile:Work");
  // The row must say that the profile is not running, so the rebuild has to come after the quit
  // and not before it.
  ASSERT_TRUE(support::eventually([&] { return usage_monitor_rows() == 1; }, "the quit's rebuild of the board"));
  EXPECT_FALSE(app::usage_monitor::entries(application)[0].running);
  EXPECT_FALSE(sandbox.signals(claude).empty());
  EXPECT_TRUE(tray_events().empty());

  // Empties the board again so that a row in it can only come from the failed quit's rebuild.
  application.usage_board().with_state([](app::usage_monitor::BoardState& state) { state.entries.clear(); });
  app::tray::on_menu(application, "quit-profile:Gone: Work");
  // Both results are awaited together, so the test does not depend on which of them comes first.
  ASSERT_TRUE(support::eventually([&] { return usage_monitor_rows() == 1 && !tray_events().empty(); },
                                  "the failed quit's rebuild and its error event"));
  EXPECT_EQ(tray_events(),
            (std::vector<std::pair<std::string, Json>>{{"tray://error", "No such profile: Gone: Work"}}));
  EXPECT_EQ(actions(), std::vector<std::string>{"show_main"});
}

TEST_F(TrayActions, TheIconIsWrittenIntoAFolderOfTheUsersAlone) {
  const stdfs::path folder = sandbox.runtime_dir() / "lumivara-tray";
  auto written = app::tray::write_icon();
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(png_size(support::Sandbox::read(folder / "lumivara.png")), (std::pair<uint32_t, uint32_t>{32, 32}));

  // A folder left open by someone is taken back; the icon is written anew.
  stdfs::permissions(folder, stdfs::perms::all);
  // The stale text is too short for a PNG header, so png_size would give zeros if the old file
  // were kept.
  support::Sandbox::write(folder / "lumivara.png", "stale");
  ASSERT_TRUE(app::tray::write_icon().has_value());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(png_size(support::Sandbox::read(folder / "lumivara.png")).first, 32u);

  // A link in the folder's place is not followed.
  stdfs::remove_all(folder);
  const stdfs::path elsewhere = sandbox.tmp() / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directory_symlink(elsewhere, folder);
  // The refusal has to come before anything is written: the link's target is checked below and
  // must still be empty.
  auto refused = app::tray::write_icon();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Could not write the tray icon into " + folder.string() + ": " + folder.string() +
                                 " is a symbolic link, not a folder.");
  EXPECT_TRUE(stdfs::is_empty(elsewhere));

  // Without a runtime directory the cache folder holds it.
  sandbox.unset_env("XDG_RUNTIME_DIR");
  written = app::tray::write_icon();
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, sandbox.home() / ".cache/lumivara-tray");
  EXPECT_TRUE(stdfs::is_regular_file(*written / "lumivara.png"));
}
