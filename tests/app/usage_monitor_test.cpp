// The usage board and its monitor on real files: rebuilds and their merge rules, the CLI listing
// cache, live results, live checks, alerts, faults, and what happens outside the board's lock.
#include "app/usage_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "engine/app_prefs.h"
#include "engine/linux/linux_paths.h"
#include "eventually.h"
#include "recording_application.h"
#include "sandbox.h"
#include "usage_world.h"

namespace usage_monitor = app::usage_monitor;
using app::usage_monitor::BoardEntry;
using app::usage_monitor::CliListing;
using engine::json::Json;
using engine::usage::UsageReading;
using support::FakeSpec;
using support::k_start;

namespace {

// Builds the board from real profile and account files in a sandbox and follows each change to its
// three outlets: page events, the tray's menu and notifications. Local rebuilds read the files,
// live checks run a fake curl, and both merge into one board per application, where a newer
// reading wins. The world's clock decides when a listing is too old and a limit has reset, so
// tests move time by hand. A change to the files shows up only after a rebuild, which is why most
// steps pair the two.
class UsageMonitor : public support::SandboxTest {
 protected:
  std::vector<BoardEntry> board() { return usage_monitor::entries(application); }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& row : board()) out.push_back(row.key);
    return out;
  }
  // Counts the board events alone, by adding the comparison's result as 0 or 1. Tests compare the
  // count before and after a step, since events pile up over the application's life.
  size_t board_events() const {
    size_t n = 0;
    for (const auto& [event, payload] : application.events()) n += event == "usage-board-changed";
    return n;
  }

  // The world comes before the application because the application takes its clock from it.
  support::UsageWorld world{sandbox};
  support::RecordingApplication application{{}, world.clock()};
};

}  // namespace

TEST(UsageBoardState, EntriesTravelInKeyOrderAndCompareFieldByField) {
  app::usage_monitor::UsageBoard board;
  EXPECT_TRUE(board.entries().empty());
  BoardEntry a{.key = "desktop:work", .kind = "desktop", .name = "Work", .slug = "work", .running = true};
  a.reading.fetched_at = 10;
  BoardEntry b = a;
  b.reading.fetched_at = 11;
  EXPECT_NE(a, b);
  // Pins the order of the fields and their names as the page receives them. Values not known are
  // sent as null and not left out.
  EXPECT_EQ(engine::json::compact(usage_monitor::board_json({a})),
            R"([{"key":"desktop:work","kind":"desktop","name":"Work","slug":"work","running":true,)"
            R"("reading":{"session_pct":null,"weekly_pct":null,"session_resets_at":null,"weekly_resets_at":null,)"
            R"("fetched_at":10},"stale":false}])");
}

TEST_F(UsageMonitor, MergeRules) {
  // Each step changes one thing, then the row is checked: its 5-hour percentage, its stale flag,
  // and whether the step pushed a new board to the page.
  enum class Act { History, NoHistory, Cached, Live, LiveFails };
  // A smaller age means a newer reading, so whether a step wins can be read off by comparing ages:
  // 10 beats 1000. The two flags at the end default to the common outcome, a fresh row and one
  // push.
  struct Step {
    Act act;
    uint32_t pct = 0;
    int64_t age = 0;  // seconds before k_start the reading was fetched
    std::optional<uint32_t> shows;
    bool stale = false;
    bool pushed = true;
  };
  struct Case {
    const char* name;
    const char* kind;
    std::vector<Step> steps;
  };
  // In the second case the live reading of age 10 holds against a cache of age 500 and yields to
  // one of age 5. In the third, a repeated failure pushes nothing because the row is stale
  // already. The live success of age 200 is older than the cached reading of age 100, so the 20 %
  // stays, yet clearing the flag is a change of its own and is pushed.
  const Case cases[] = {
      {"a vanished or older history keeps the reading",
       "desktop",
       {{Act::History, 40, 100, 40},
        {Act::NoHistory, 0, 0, 40, false, false},
        {Act::History, 10, 200, 40, false, false},
        {Act::History, 60, 50, 60}}},
      {"a newer live reading survives local rebuilds until the cache is newer",
       "cli",
       {{Act::Cached, 20, 1000, 20},
        {Act::Live, 70, 10, 70},
        {Act::Cached, 25, 500, 70, false, false},
        {Act::Cached, 30, 5, 30}}},
      {"stale is set by a failure, carried by rebuilds and cleared by a success",
       "cli",
       {{Act::Cached, 20, 100, 20},
        {Act::LiveFails, 0, 0, 20, true},
        {Act::LiveFails, 0, 0, 20, true, false},
        {Act::Cached, 20, 100, 20, true, false},
        {Act::Live, 50, 200, 20, false},  // not newer: only the flag changes
        {Act::LiveFails, 0, 0, 20, true},
        {Act::Cached, 35, 50, 35, false}}},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    // The cases share one board, so each needs its own name: case 0 becomes "Row 0" with the slug
    // row-0. Rows of finished cases stay on the board unchanged and therefore add no pushes to
    // later steps.
    std::string name = "Row " + std::to_string(n);
    std::string slug = engine::platform::slugify(name);
    if (std::string(c.kind) == "desktop") world.add_desktop(name);
    else world.add_cli(name);
    const std::string key = std::string(c.kind) + ":" + slug;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      const uint64_t fetched = k_start - step.age;
      const size_t events_before = board_events();
      switch (step.act) {
        case Act::History: world.set_history(slug, fetched, step.pct, 1); break;
        case Act::NoHistory: world.remove_history(slug); break;
        case Act::Cached: world.set_cached(slug, fetched, {.pct = step.pct}); break;
        case Act::Live:
          // A live result is recorded under the account's name here and under its slug in the
          // failure branch below; both must find the same row.
          usage_monitor::record_live(application, name, UsageReading{.session_pct = step.pct, .fetched_at = fetched});
          break;
        case Act::LiveFails: usage_monitor::record_live(application, slug, engine::fail("AUTH_EXPIRED")); break;
      }
      // A live result goes into the board by itself, whereas a changed file needs a rebuild to be
      // seen. The listing is forced because the clock stands still and a reused one would miss an
      // account added for a later case.
      if (step.act != Act::Live && step.act != Act::LiveFails)
        usage_monitor::refresh_local(application, CliListing::Fresh);
      auto rows = board();
      auto row = std::find_if(rows.begin(), rows.end(), [&](const BoardEntry& r) { return r.key == key; });
      ASSERT_NE(row, rows.end());
      EXPECT_EQ(row->reading.session_pct, step.shows);
      EXPECT_EQ(row->stale, step.stale);
      // A step that changes the row pushes exactly once, and one that leaves it as it was pushes
      // nothing, so the page is not redrawn for no reason.
      EXPECT_EQ(board_events() - events_before, step.pushed ? 1u : 0u);
    }
  }
  // A live result for an account without a row changes nothing.
  const size_t events_before = board_events();
  // The name matches no row, and a live result must not create one: rows come from the listings
  // alone.
  usage_monitor::record_live(application, "Nobody", UsageReading{.session_pct = 1, .fetched_at = k_start});
  usage_monitor::record_live(application, "Nobody", engine::fail("x"));
  EXPECT_EQ(board_events(), events_before);
  EXPECT_EQ(keys(), (std::vector<std::string>{"desktop:row-0", "cli:row-1", "cli:row-2"}));
}

TEST_F(UsageMonitor, AnEmptyBoardStaysEmptyAndTheTrayShowsNoProfiles) {
  // The board was empty before and stays so, which is no change, so neither refresh sends the page
  // an event.
  usage_monitor::refresh_local(application, CliListing::Fresh);
  usage_monitor::refresh_local(application, CliListing::MayReuse);
  EXPECT_TRUE(board().empty());
  EXPECT_TRUE(application.events().empty());
  // The first refresh installs the empty menu, later ones find it unchanged.
  auto models = application.tray_models();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0], app::tray::TrayModel{});
}

TEST_F(UsageMonitor, TheCliListingIsReusedForFiveMinutesUnlessForced) {
  world.add_cli("Beta");
  world.add_desktop("Zed");
  // No listing has been made yet, so even a refresh that may reuse one has to list the accounts.
  usage_monitor::refresh_local(application, CliListing::MayReuse);
  EXPECT_EQ(keys(), (std::vector<std::string>{"desktop:zed", "cli:beta"}));
  ASSERT_EQ(application.events().size(), 1u);
  EXPECT_EQ(application.events()[0].second, usage_monitor::board_json(board()));

  world.add_cli("alpha");
  world.add_desktop("Ada");
  ASSERT_TRUE(engine::cli::delete_account("Beta", engine::cli::Purge::Keep));
  // One second short of the limit the old CLI listing still counts. At exactly 300 seconds, after
  // the next step, it is made anew: Beta goes and alpha appears.
  world.advance(299);
  usage_monitor::refresh_local(application, CliListing::MayReuse);
  // Desktop profiles are listed every time; the deleted account stays until the next CLI listing.
  EXPECT_EQ(keys(), (std::vector<std::string>{"desktop:ada", "desktop:zed", "cli:beta"}));
  world.advance(1);
  usage_monitor::refresh_local(application, CliListing::MayReuse);
  EXPECT_EQ(keys(), (std::vector<std::string>{"desktop:ada", "desktop:zed", "cli:alpha"}));

  world.add_cli("Gamma");
  // The listing was renewed a moment ago and the clock has not moved, so Gamma stays unseen until
  // a fresh listing is asked for.
  usage_monitor::refresh_local(application, CliListing::MayReuse);
  EXPECT_EQ(keys().size(), 3u);
  usage_monitor::refresh_local(application, CliListing::Fresh);
  EXPECT_EQ(keys(), (std::vector<std::string>{"desktop:ada", "desktop:zed", "cli:alpha", "cli:gamma"}));
}

TEST_F(UsageMonitor, AListingThatStartedEarlierNeverReplacesANewerBoard) {
  // The first listing stops in its `which` lookup until released, after it has read the
  // directory; a second listing runs meanwhile.
  world.add_cli("Old");
  const auto release = sandbox.tmp() / "release", first = sandbox.tmp() / "first", waiting = sandbox.tmp() / "waiting";
  // Creating a directory succeeds for one caller only, so the first lookup alone waits and later
  // ones leave at once. The waiting file tells the test that the first listing is held. The loop
  // gives up after 500 rounds of 0.02 seconds, about 10 seconds, so a failing test cannot hang:
  // the future's destructor waits for the slow listing to end.
  sandbox.fake("which", FakeSpec{.script = "if mkdir '" + first.string() + "' 2>/dev/null; then : > '" +
                                           waiting.string() + "'; for ((i = 0; i < 500; i++)); do [ -e '" +
                                           release.string() + "' ] && break; sleep 0.02; done; fi; exit 1"});
  auto slow = std::async(std::launch::async, [&] { usage_monitor::refresh_local(application, CliListing::Fresh); });
  ASSERT_TRUE(support::eventually([&] { return std::filesystem::exists(waiting); }, "the first listing's lookup"));

  // The slow listing goes on reading the directory it opened; a fresh one in its place holds what
  // changed meanwhile: Old is gone, New is there.
  const auto launchers = sandbox.cli_root() / "launchers";
  std::filesystem::rename(launchers, sandbox.cli_root() / "launchers-before");
  world.add_cli("New");
  usage_monitor::refresh_local(application, CliListing::Fresh);
  EXPECT_EQ(keys(), std::vector<std::string>{"cli:new"});
  const size_t events = application.events().size();

  support::Sandbox::write(release, "");
  slow.get();
  // The slow listing ends last but started first, so its result with Old in it is dropped. Neither
  // the board nor the count of events may move.
  EXPECT_EQ(keys(), std::vector<std::string>{"cli:new"});
  EXPECT_EQ(application.events().size(), events);
  // The cached listing is still the newer one.
  usage_monitor::refresh_local(application, CliListing::MayReuse);
  EXPECT_EQ(keys(), std::vector<std::string>{"cli:new"});
}

TEST_F(UsageMonitor, AlertsFollowTheBoardAndAreNamedAfterTheRow) {
  world.add_desktop("Work");
  world.add_cli("Work Code");
  // Renaming changes the displayed name but the account is still reached by the slug work-code,
  // which the steps below go on using. With two rows called Work, the CLI row's notification needs
  // its suffix to be told apart.
  ASSERT_TRUE(engine::cli::rename("work-code", "Work"));  // two rows of one name, one per kind
  using Notes = std::vector<std::pair<std::string, std::string>>;
  struct Step {
    const char* what;
    std::function<void()> act;
    Notes shown;
  };
  const uint64_t weekly_reset = k_start + 3600;
  // The steps build on each other. The CLI row's 5-hour value is 85 at first sight and stays
  // there, so the second step reports only its weekly rise from 50 to 91. After 3600 seconds the
  // clock stands exactly at the weekly reset time, which already counts as reset. The 5-hour
  // readings carry no reset time, so they end by age: at the last step they are over 18000 seconds
  // old.
  const Step steps[] = {
      {"first sightings are silent",
       [&] {
         world.set_history("work", k_start - 60, 50, 10);
         world.set_cached("work-code", k_start - 60, {.pct = 85}, {.pct = 50, .resets_at = weekly_reset});
       },
       {}},
      {"crossing 80 %",
       [&] {
         world.set_history("work", k_start - 30, 85.4, 10);
         world.set_cached("work-code", k_start - 30, {.pct = 85}, {.pct = 91, .resets_at = weekly_reset});
       },
       {{"Work", "85% of the 5-hour limit used"}, {"Work (Claude Code)", "91% of the weekly limit used"}}},
      {"staying above is silent", [&] { world.set_history("work", k_start - 20, 95, 10); }, {}},
      {"a reset time passing", [&] { world.advance(3600); }, {{"Work (Claude Code)", "The weekly limit has reset"}}},
      {"readings five hours old",
       [&] { world.advance(5 * 3600); },
       {{"Work", "The 5-hour limit has reset"}, {"Work (Claude Code)", "The 5-hour limit has reset"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Notifications add up over the steps, so only those past this mark belong to the current one.
    const size_t before = application.notifications().size();
    step.act();
    usage_monitor::refresh_local(application, CliListing::Fresh);
    auto all = application.notifications();
    EXPECT_EQ(Notes(all.begin() + static_cast<long>(before), all.end()), step.shown);
  }
}

TEST_F(UsageMonitor, AlertsWhileSwitchedOffAreNeverReplayed) {
  world.add_cli("Work");
  world.set_cached("work", k_start - 60, {.pct = 10});
  usage_monitor::refresh_local(application, CliListing::Fresh);
  // The rise from 10 to 90 happens while alerts are off. The rebuild must still take note of it,
  // or the check after switching them back on would see a fresh crossing and announce it late.
  ASSERT_TRUE(engine::app_prefs::set({.usage_alerts = false}));
  world.set_cached("work", k_start - 50, {.pct = 90});
  usage_monitor::refresh_local(application, CliListing::Fresh);
  ASSERT_TRUE(engine::app_prefs::set({.usage_alerts = true}));
  usage_monitor::run_alerts(application);
  EXPECT_TRUE(application.notifications().empty());
  // The fall from 90 to 20 is announced as a reset. That shows the 90 was remembered while the
  // alerts were off, because compared with the earlier 10 there would be no fall at all.
  world.set_cached("work", k_start - 40, {.pct = 20});
  usage_monitor::refresh_local(application, CliListing::Fresh);
  EXPECT_EQ(application.notifications(),
            (std::vector<std::pair<std::string, std::string>>{{"Work (Claude Code)", "The 5-hour limit has reset"}}));
}

TEST_F(UsageMonitor, OnlyOneLiveCheckRunsAtATime) {
  world.add_cli("Work");
  world.sign_in("work", k_start + 3600);
  const auto release = sandbox.tmp() / "release";
  // The fake holds its answer until the release file appears, or for about 10 seconds at most,
  // which keeps the first check in progress while the others try.
  sandbox.fake("curl", FakeSpec{.script = "for ((i = 0; i < 500; i++)); do [ -e '" + release.string() +
                                          "' ] && break; sleep 0.02; done; echo '{\"five_hour\":{\"utilization\":33}}"
                                          "HTTP_STATUS:200'"});
  auto first = std::async(std::launch::async, [&] { return usage_monitor::refresh_live(application); });
  // Once curl has been called the first check is surely under way, so the eight that follow meet a
  // busy board and not a race to be first.
  ASSERT_EQ(sandbox.wait_for_calls("curl", 1).size(), 1u);

  std::vector<std::future<engine::Status>> others;
  for (int i = 0; i < 8; ++i)
    others.push_back(std::async(std::launch::async, [&] { return usage_monitor::refresh_live(application); }));
  for (auto& other : others) {
    // These results are collected before the release file is written. The others are turned away
    // at once; if they queued behind the first check, they would be stuck until the fake gave up.
    engine::Status refused = other.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), usage_monitor::k_busy);
  }
  // The board answers while the check waits on curl.
  ASSERT_EQ(board().size(), 1u);
  // The row is there because the check lists the accounts before it asks about usage, but no
  // answer has come yet.
  EXPECT_FALSE(board()[0].reading.session_pct);

  support::Sandbox::write(release, "");
  EXPECT_TRUE(first.get());
  EXPECT_EQ(board()[0].reading.session_pct, 33u);
  // Ending the first check frees the way for another, and curl answers at once because the release
  // file is still there. The two calls counted below also show that none of the refused checks
  // reached curl.
  EXPECT_TRUE(usage_monitor::refresh_live(application));
  EXPECT_EQ(sandbox.calls("curl").size(), 2u);
}

TEST_F(UsageMonitor, ALiveCheckAsksOnlyAccountsWithAValidOAuthToken) {
  struct Account {
    const char* name;
    std::optional<int64_t> token_left;  // seconds; none: not signed in
    bool api_key;
    bool asked;
  };
  // A token must have more than 60 seconds left: Soon with exactly 60 is skipped and Later with 61
  // is asked. Keyed has a valid token but also an API key in its settings, which rules it out.
  const Account accounts[] = {
      {"Good", 3600, false, true},     {"Soon", 60, false, false},     {"Expired", -10, false, false},
      {"Keyed", 3600, true, false},    {"Out", std::nullopt, false, false}, {"Later", 61, false, true},
  };
  for (const Account& a : accounts) {
    world.add_cli(a.name);
    const std::string slug = engine::platform::slugify(a.name);
    if (a.token_left) world.sign_in(slug, k_start + *a.token_left);
    if (a.api_key) support::Sandbox::write(world.cli_dir(slug) / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"k"}})");
  }
  // Good answers, Later fails: only Later's row turns stale, and the check goes on.
  sandbox.fake("curl", FakeSpec{.script = "case \"$2\" in *-good-*) echo '{\"five_hour\":{\"utilization\":12}}"
                                          "HTTP_STATUS:200';; *) echo 'boomHTTP_STATUS:500';; esac"});
  ASSERT_TRUE(usage_monitor::refresh_live(application));  // lists first: never listed before
  std::vector<std::string> asked;
  for (const auto& call : sandbox.calls("curl")) asked.push_back(call.args().at(1));
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& row : board()) {
    SCOPED_TRACE(row.key);
    // Accounts that were not asked keep a clean row: being skipped is not a failure, so only Later
    // turns stale. The check as a whole still succeeds.
    EXPECT_EQ(row.stale, row.key == "cli:later");
    EXPECT_EQ(row.reading.session_pct, row.key == "cli:good" ? std::optional<uint32_t>(12) : std::nullopt);
  }
  EXPECT_NE(asked[0].find("-good-"), std::string::npos);
  EXPECT_NE(asked[1].find("-later-"), std::string::npos);
}

TEST_F(UsageMonitor, AFaultInsideAStepIsPrintedAndTheNextCallGoesOn) {
  world.add_cli("Work");
  world.sign_in("work", k_start + 3600);
  sandbox.fake("curl", FakeSpec{.stdout_text = R"({"five_hour":{"utilization":5}}HTTP_STATUS:200)"});
  // The clock keeps its own share of the flag, so the test can repair the clock later while the
  // application goes on calling it.
  auto broken = std::make_shared<std::atomic<bool>>(true);
  app::HeadlessApplication faulty({}, [broken] {
    if (broken->load()) throw std::runtime_error("clock stopped");
    return k_start;
  });
  testing::internal::CaptureStderr();
  // The exception from the clock must not leave these calls. Each step catches it and prints a
  // line with its own label, and the live check also reports it through its status.
  usage_monitor::refresh_local(faulty, CliListing::Fresh);
  engine::Status live = usage_monitor::refresh_live(faulty);
  usage_monitor::run_alerts(faulty);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(live);
  EXPECT_NE(printed.find("lumivara: usage rebuild: clock stopped\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("lumivara: usage live check: clock stopped\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("lumivara: usage alerts: clock stopped\n"), std::string::npos) << printed;
  // The mark for a running check has to be cleared on the way out of an exception too. If it
  // stayed set, the check below would be refused as busy for good.
  EXPECT_FALSE(faulty.usage_board().live_check_running());

  broken->store(false);
  EXPECT_TRUE(usage_monitor::refresh_live(faulty));
  // The row can only come from the check's own listing, since the earlier rebuild failed before it
  // filled the board.
  ASSERT_EQ(usage_monitor::entries(faulty).size(), 1u);
  EXPECT_EQ(usage_monitor::entries(faulty)[0].reading.session_pct, 5u);
}

namespace {

// Whether another thread can take the board's lock (before the bound that ends a hang).
bool board_lock_free(app::Application& application) {
  // The attempt needs a thread of its own, because the caller may be the one holding the lock and
  // would block itself. The promise is shared so that it outlives this function if the wait runs
  // out first.
  auto done = std::make_shared<std::promise<void>>();
  auto taken = done->get_future();
  // Detached and not joined: if the lock is held by the caller, a join would wait for a thread
  // that waits for the caller. The bounded wait turns that deadlock into a false result.
  std::thread([&application, done] {
    (void)usage_monitor::entries(application);
    done->set_value();
  }).detach();
  return taken.wait_for(support::k_hang_guard) == std::future_status::ready;
}

// Checks at every seam call that the board's lock is free.
class LockProbe : public support::RecordingApplication {
 public:
  using RecordingApplication::RecordingApplication;
  void emit(std::string_view event, const Json& payload) override {
    // The probe runs before the call is passed on, at the moment the monitor reaches out. If the
    // board's lock were still held here, a handler that reads the board would block.
    note(board_lock_free(*this));
    HeadlessApplication::emit(event, payload);
  }
  engine::Status tray_install_menu(const app::tray::TrayModel& model) override {
    note(board_lock_free(*this));
    return HeadlessApplication::tray_install_menu(model);
  }
  engine::Status notify(std::string_view title, std::string_view body) override {
    note(board_lock_free(*this));
    return HeadlessApplication::notify(title, body);
  }
  // Counted instead of asserted on the spot, so the test can check both that calls were made and
  // that none came under the lock. Atomic, so calls from several threads are counted correctly.
  std::atomic<int> free_calls{0}, held_calls{0};

 private:
  void note(bool free) { ++(free ? free_calls : held_calls); }
};

}  // namespace

TEST_F(UsageMonitor, EventsTrayAndNotificationsHappenOutsideTheBoardsLock) {
  LockProbe probe({}, world.clock());
  world.add_cli("Work");
  world.sign_in("work", k_start + 3600);
  world.set_cached("work", k_start - 100, {.pct = 10});
  usage_monitor::refresh_local(probe, CliListing::Fresh);
  sandbox.fake("curl", FakeSpec{.stdout_text = R"({"five_hour":{"utilization":90}}HTTP_STATUS:200)"});
  // The live 90 is newer than the cached 10, so this one check changes the board and the menu and
  // crosses the alert threshold, which brings in all three kinds of call.
  ASSERT_TRUE(usage_monitor::refresh_live(probe));
  EXPECT_EQ(probe.notifications().size(), 1u);
  EXPECT_GE(probe.free_calls.load(), 5);  // two boards, two menus, one notification
  // The zero means something only together with the minimum above: with no calls at all it would
  // hold as well.
  EXPECT_EQ(probe.held_calls.load(), 0);
}

namespace {

// The counter belongs to the whole process and includes listings made by earlier tests, so callers
// compare two values and do not rely on the number itself.
uint64_t listings_made() {
  std::lock_guard lock(engine::linux::LISTING_CACHE.mutex);
  return engine::linux::LISTING_CACHE.made;
}

// The pointer leads into the given vector and lasts no longer than it does. With a temporary such
// as board() it must be used within the same expression, as the tests do. A missing key gives
// null.
const BoardEntry* row_of(const std::vector<BoardEntry>& rows, const std::string& key) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const BoardEntry& row) { return row.key == key; });
  return it == rows.end() ? nullptr : &*it;
}

}  // namespace

TEST_F(UsageMonitor, ThePagesRefreshTheLoopsTickAndTheBoardShareOneListing) {
  world.add_desktop("Work");
  world.add_desktop("Home");
  world.set_history("work", k_start - 10, 40, 5);
  // The first listings write what a creation left to them, and read it once more.
  for (int i = 0; i < 3; ++i) (void)engine::platform::active().list();
  const uint64_t before = listings_made();
  // Four callers ask for the profiles in each of three rounds while no file changes, so all twelve
  // requests have to be served from the listing that exists already.
  for (int tick = 0; tick < 3; ++tick) {
    (void)support::call(application, "claude_found");
    (void)support::call(application, "list_profiles");
    engine::platform::active().tick_background();
    usage_monitor::refresh_local(application, CliListing::MayReuse);
  }
  EXPECT_EQ(listings_made(), before);
  EXPECT_EQ(row_of(board(), "desktop:work")->reading.session_pct, 40u);

  // Claude Desktop writes a history: the page's next refresh lists afresh, and the loop's tick
  // and the board's rebuild take that listing.
  world.set_history("work", k_start - 5, 55, 6);
  // The page's call comes first and notices the changed history, so it pays for the one new
  // listing. The tick and the rebuild then find it current, which is why the count rises by one
  // and not by three.
  EXPECT_NE(support::call(application, "list_profiles").find(R"("session_usage_pct":55)"), std::string::npos);
  engine::platform::active().tick_background();
  usage_monitor::refresh_local(application, CliListing::MayReuse);
  EXPECT_EQ(listings_made(), before + 1);
  EXPECT_EQ(row_of(board(), "desktop:work")->reading.session_pct, 55u);
}

TEST_F(UsageMonitor, AnAccountsCachedUsageIsReadAgainOnlyWhenItsFilesChange) {
  world.add_cli("Alpha");
  world.set_cached("alpha", k_start - 100, {20});
  const std::filesystem::path dir = world.cli_dir("alpha");
  auto rebuild = [&] { usage_monitor::refresh_local(application, CliListing::MayReuse); };
  usage_monitor::refresh_local(application, CliListing::Fresh);
  const size_t first = application.usage_board().cli_readings().reads();
  // The fresh listing's readings are the board's: it parsed no `.claude.json` of its own.
  EXPECT_EQ(first, 0u);
  // The clock is not moved in this test, so these rebuilds reuse the account listing, and any read
  // counted from here on is due to a change in the account's files.
  rebuild();
  rebuild();
  EXPECT_EQ(application.usage_board().cli_readings().reads(), first);
  EXPECT_EQ(row_of(board(), "cli:alpha")->reading.session_pct, 20u);

  struct Case {
    const char* label;
    std::function<void()> change;
    std::optional<uint32_t> shows;
    bool read;  // whether the rebuild read the files again
  };
  // The cases run in order on one account, and each starts from what the last one left: the
  // sign-in and settings cases expect the 40 written before them. Those two change other files
  // than the one that holds the usage, so nothing is read again. After the folder is swapped for a
  // link, the writes go through it, and a later change behind the link must be noticed too.
  const Case cases[] = {
      {"written in place by the tool", [&] { world.set_cached("alpha", k_start - 90, {30}); }, 30, true},
      {"replaced by a rename",
       [&] {
         world.set_cached("alpha", k_start - 80, {40});
         std::filesystem::rename(dir / ".claude.json", dir / "state.tmp");
         std::filesystem::rename(dir / "state.tmp", dir / ".claude.json");
       },
       40, true},
      {"the sign-in renewed", [&] { world.sign_in("alpha", k_start + 3600); }, 40, false},
      {"the settings changed", [&] { support::Sandbox::write(dir / "settings.json", R"({"model":"opus"})"); }, 40, false},
      {"the folder replaced by a link",
       [&] {
         std::filesystem::rename(dir, sandbox.root() / "alpha-elsewhere");
         std::filesystem::create_directory_symlink(sandbox.root() / "alpha-elsewhere", dir);
         world.set_cached("alpha", k_start - 70, {50});
       },
       50, true},
      {"written in the folder the link leads to", [&] { world.set_cached("alpha", k_start - 60, {60}); }, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter grows over the whole test, so the difference across a single rebuild is checked.
    // Even the rename case, which touches the file three times, costs one read because only one
    // rebuild follows.
    const size_t reads = application.usage_board().cli_readings().reads();
    c.change();
    rebuild();
    EXPECT_EQ(row_of(board(), "cli:alpha")->reading.session_pct, c.shows);
    EXPECT_EQ(application.usage_board().cli_readings().reads() - reads, c.read ? 1u : 0u);
  }
}
