/*
 * Runs the desktop profile commands through the dispatcher and compares their replies, and the
 * files they leave, with what is expected. The fixture sets up fake desktop programs and a system
 * root of its own, and Claude Desktop exists there only once a test installs it. Profiles are then
 * made by command, or written by hand where a command would refuse them, and later calls have to
 * find, change or remove exactly those. Some tests create CLI accounts next to the profiles, since
 * both kinds resolve names and the data home under similar rules.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "app/headless_application.h"
#include "dispatch_call.h"
#include "engine/deeplink_linux.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "golden.h"
#include "sandbox.h"
#include "system_root.h"

namespace stdfs = std::filesystem;
namespace paths = engine::linux_paths;
using namespace std::string_literals;
using namespace support::commands;
using support::FakeSpec;
using support::Sandbox;

namespace {

// Builds the whole error reply for a bad argument, so the tables below state only the key, the
// command and the reason.
std::string invalid(const char* key, const char* command, const std::string& reason) {
  return err("invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason);
}

// Passes its reason on to `invalid`, so the command shows up twice: for `purge` and
// `delete_profile` the text ends in "command delete_profile missing required key purge".
std::string missing(const char* key, const char* command) {
  return invalid(key, command, "command " + std::string(command) + " missing required key " + key);
}

class DesktopCommands : public support::SandboxTest {
 protected:
  void SetUp() override {
    support::fake_desktop_programs(sandbox);
    // A `which` that ends with status 1 reports a program as not found, so a copy installed on the
    // machine running the tests is not picked up this way.
    sandbox.fake("which", FakeSpec{.status = 1});
  }

  // The fake keeps running once started, so a launched profile stays running until it is quit. The
  // returned path is what a test needs to wait for its calls.
  stdfs::path install_claude() {
    return sandbox.fake_at(system.path() / "usr/bin/claude-desktop", FakeSpec{.stay = true});
  }
  stdfs::path data_dir(const char* slug) const { return paths::data_dir(sandbox.data_home(), slug); }

  // Members are built in this order and destroyed in reverse, so the system root is in place
  // before the application starts and until after it is gone.
  support::SystemRoot system{sandbox};
  app::HeadlessApplication application;
};

}  // namespace

TEST_F(DesktopCommands, BadArgumentsAreRejectedBeforeAnythingRuns) {
  install_claude();
  // "[]" is valid JSON but has no keys, so it is answered like a missing `name`. A null for a
  // required text is a type error instead.
  const CommandCase cases[] = {
      {"create_profile", "{}", missing("name", "create_profile")},
      {"create_profile", R"({"name":"Work","color":5})",
       invalid("color", "create_profile", "invalid type: integer, expected a string")},
      {"create_profile", R"({"name":"Work","isolation":false})",
       invalid("isolation", "create_profile", "invalid type: boolean, expected a string")},
      {"launch_profile", R"({"name":null})",
       invalid("name", "launch_profile", "invalid type: null, expected a string")},
      {"launch_profile", R"({"name":7})",
       invalid("name", "launch_profile", "invalid type: integer, expected a string")},
      {"quit_profile", "[]", missing("name", "quit_profile")},
      {"delete_profile", R"({"name":"Work"})", missing("purge", "delete_profile")},
      {"delete_profile", R"({"name":"Work","purge":"true"})",
       invalid("purge", "delete_profile", "invalid type: string, expected a boolean")},
      {"set_profile_color", R"({"name":"Work"})", missing("color", "set_profile_color")},
      {"set_desktop_claude_code_isolation", R"({"name":"Work"})", missing("on", "set_desktop_claude_code_isolation")},
      {"fetch_desktop_usage", "{}", missing("name", "fetch_desktop_usage")},
  };
  // The profile has to exist first: without it, a delete or recolour that got past the argument
  // check would have nothing to change and would go unnoticed.
  EXPECT_EQ(call(application, "create_profile", R"({"name":"Work"})"), ok("null"));
  expect_replies(application, cases);
  // Nothing was created, deleted or recoloured.
  auto listed = engine::platform::active().list();
  ASSERT_EQ(listed.size(), 1u);
  // This is the colour the profile was given on creation, so the refused recolour did not touch
  // it.
  EXPECT_EQ(listed[0].tint, "#C2714F");
}

TEST_F(DesktopCommands, ProfileLifecycleThroughTheCommands) {
  EXPECT_EQ(call(application, "claude_found"), ok("false"));
  EXPECT_EQ(call(application, "list_profiles"), ok("[]"));
  EXPECT_EQ(call(application, "create_profile", R"({"name":"Work"})"),
            err("Claude Desktop not found. Install it, or set its location in Settings."));
  // Without the app a repair is an error. With the app but no profiles it succeeds and answers 0,
  // the number of profiles repaired.
  EXPECT_EQ(call(application, "repair_profiles"), err("Claude Desktop not found."));

  install_claude();
  EXPECT_EQ(call(application, "repair_profiles"), ok("0"));
  EXPECT_EQ(call(application, "claude_found"), ok("true"));
  // Without isolation, with any isolation text and with an unknown key alike; a null colour
  // leaves the choice to the palette.
  EXPECT_EQ(call(application, "create_profile", R"({"name":"Work","color":null})"), ok("null"));
  // The colour is given in lower case without a leading #, and the listing below shows it as
  // "#14B8A6".
  EXPECT_EQ(call(application, "create_profile", R"({"name":"Home","color":"14b8a6","isolation":"other","x":1})"),
            ok("null"));
  EXPECT_EQ(call(application, "create_profile", R"({"name":"work"})"), err("Profile already exists: work"));

  // The sample has only `sd`, which becomes the second, weekly number of the pair; the first stays
  // null. The same 12 comes back as `weekly_usage_pct` in the listing.
  Sandbox::write(data_dir("work") / "plan-usage-history.json", R"({"samples":[{"t":1,"u":{"sd":12}}]})");
  EXPECT_EQ(call(application, "fetch_desktop_usage", R"({"name":"Work"})"), ok("[null,12]"));
  EXPECT_EQ(call(application, "fetch_desktop_usage", R"({"name":"Home"})"), ok("[null,null]"));
  // An unknown profile gets the same empty pair as one without a usage file, not an error.
  EXPECT_EQ(call(application, "fetch_desktop_usage", R"({"name":"Nobody"})"), ok("[null,null]"));

  EXPECT_EQ(call(application, "set_profile_color", R"({"name":"Work","color":"8b5cf6"})"), ok("null"));
  EXPECT_EQ(call(application, "set_desktop_claude_code_isolation", R"({"name":"Home","on":true})"), ok("null"));
  const std::string listed = call(application, "list_profiles");
  const std::string launchers = (sandbox.data_home() / "lumivara/desktop-launchers").string();
  const std::string home_dir = data_dir("home").string();
  // Home comes first in the listing although Work was created before it. Its data size is a dash,
  // not a number.
  const std::string expected_home =
      R"({"name":"Home","slug":"home","app_path":")" + launchers + R"(/home.sh","data_path":")" + home_dir +
      R"(","running":false,"data_size":")" "\u2014" R"(","tint":"#14B8A6",)";
  // The prefix is 4 characters longer than the expected entry: three for "ok:" and one for the
  // opening bracket.
  EXPECT_EQ(listed.substr(0, 4 + expected_home.size()), ok("[" + expected_home)) << listed;
  // The text searched for runs on into Work's entry, which ties the config path to Home, the
  // profile with isolation switched on. Work, last in the list, has null there.
  EXPECT_NE(listed.find(R"("session_usage_pct":null,"weekly_usage_pct":null,"claude_config_path":")" + home_dir +
                        R"(/claude-config"},{"name":"Work")"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"("tint":"#8B5CF6")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("weekly_usage_pct":12,"claude_config_path":null}])"), std::string::npos) << listed;
  EXPECT_EQ(call(application, "repair_profiles"), ok("2"));

  EXPECT_EQ(call(application, "launch_profile", R"({"name":"Nope "})"), err("No such profile: Nope "));
  // Quitting a profile that is not running succeeds.
  EXPECT_EQ(call(application, "quit_profile", R"({"name":"Work"})"), ok("null"));
  // Without purge the profile goes but its data folder stays. That folder alone does not make a
  // profile, so the later delete of "Work" with purge finds none and leaves it.
  EXPECT_EQ(call(application, "delete_profile", R"({"name":"Work","purge":false})"), ok("null"));
  EXPECT_TRUE(stdfs::exists(data_dir("work")));
  EXPECT_EQ(call(application, "delete_profile", R"({"name":"home","purge":true})"), ok("null"));
  EXPECT_FALSE(stdfs::exists(data_dir("home")));
  EXPECT_EQ(call(application, "delete_profile", R"({"name":"Work","purge":true})"), err("No such profile: Work"));
  EXPECT_EQ(call(application, "list_profiles"), ok("[]"));
}

TEST_F(DesktopCommands, TwoQuitsOfOneRunningProfileAreBothAnswered) {
  const stdfs::path bin = install_claude();
  EXPECT_EQ(call(application, "create_profile", R"({"name":"Work"})"), ok("null"));
  EXPECT_EQ(call(application, "launch_profile", R"({"name":"Work"})"), ok("null"));
  // The launch may be answered before the program has really started. Waiting for its recorded
  // call keeps the look at `running` from coming too early.
  ASSERT_EQ(sandbox.wait_for_calls(bin, 1).size(), 1u);
  EXPECT_NE(call(application, "list_profiles").find(R"("running":true)"), std::string::npos);
  // `std::launch::async` gives the first quit its own thread. Under the default policy it could be
  // put off until `get()`, and the two quits would run one after the other.
  auto first = std::async(std::launch::async, [&] { return call(application, "quit_profile", R"({"name":"Work"})"); });
  EXPECT_EQ(call(application, "quit_profile", R"({"name":"work"})"), ok("null"));
  EXPECT_EQ(first.get(), ok("null"));
  // Once both quits are answered the profile must have stopped, so that the purge can follow at
  // once.
  EXPECT_EQ(call(application, "list_profiles").find(R"("running":true)"), std::string::npos);
  EXPECT_EQ(call(application, "delete_profile", R"({"name":"Work","purge":true})"), ok("null"));
}

TEST_F(DesktopCommands, ANameHoldingANulStandsForNothing) {
  // Lower-cased through a C string, "work\0-other" used to stand for Work.
  install_claude();
  // The two names are chosen so that either mistake would hit something: "work\0-other" cut at the
  // NUL is the slug work, and with the NUL dropped it is work-other. CLI accounts of the same
  // names cover the other look-up.
  for (const char* name : {"Work", "Work Other"}) {
    ASSERT_EQ(call(application, "create_profile", std::string(R"({"name":")") + name + "\"}"), ok("null"));
    ASSERT_EQ(call(application, "create_cli_profile", std::string(R"({"name":")") + name + "\"}"), ok("null"));
  }
  Sandbox::write(data_dir("work") / "plan-usage-history.json", R"({"samples":[{"t":1,"u":{"sd":12}}]})");
  for (const char* slug : {"work", "work-other"}) Sandbox::write(sandbox.cli_root() / slug / ".credentials.json", "{}");
  const CommandCase cases[] = {
      {"delete_profile", R"({"name":"work\u0000-other","purge":true})", err("No such profile: work\0" "-other"s)},
      {"delete_profile", R"({"name":"Work\u0000","purge":true})", err("No such profile: Work\0"s)},
      {"set_profile_color", R"({"name":"work\u0000","color":"red"})", err("No such profile: work\0"s)},
      {"launch_profile", R"({"name":"\u0000work"})", err("No such profile: \0" "work"s)},
      {"list_desktop_sessions", R"({"name":"Work\u0000"})", err("No such profile: Work\0"s)},
      {"fetch_desktop_usage", R"({"name":"work\u0000"})", ok("[null,null]")},
      {"set_profile_color", R"({"name":"Work","color":"ef4444\u0000zz"})", err("Unrecognized color 'ef4444\0" "zz'."s)},
      {"create_profile", R"({"name":"New\u0000"})",
       err("A profile name cannot contain line breaks or control characters.")},
      {"delete_cli_profile", R"({"name":"work\u0000-other","purge":true})",
       err("No such CLI account: work\0" "-other"s)},
      {"rename_cli_profile", R"({"oldName":"Work\u0000","newName":"X"})", err("No such CLI account: Work\0"s)},
      {"get_cli_provider_config", R"({"name":"work\u0000"})", err("No such CLI account: work\0"s)},
      {"list_cli_sessions", R"({"name":"Work\u0000"})", err("No such CLI account: Work\0"s)},
      {"login_cli_profile", R"({"name":"work\u0000"})", err("No such CLI account: work\0"s)},
  };
  expect_replies(application, cases);
  // The refused deletes with purge must have left the launcher, the data and the sign-in of both
  // slugs in place.
  for (const char* slug : {"work", "work-other"}) {
    SCOPED_TRACE(slug);
    EXPECT_TRUE(stdfs::exists(paths::launcher_path(sandbox.data_home(), slug)));
    EXPECT_TRUE(stdfs::exists(data_dir(slug)));
    EXPECT_TRUE(stdfs::exists(sandbox.cli_root() / slug / ".credentials.json"));
  }
  // The true name still gives 12, so the empty pair above came from the NUL in the name and not
  // from missing data.
  EXPECT_EQ(call(application, "fetch_desktop_usage", R"({"name":"Work"})"), ok("[null,12]"));
  EXPECT_EQ(Sandbox::read(paths::tint_path(sandbox.data_home(), "work")), "#C2714F");
}

TEST_F(DesktopCommands, TheBrokersSlugBelongsToNoProfile) {
  // A profile "Link" would have the menu entry lumivara-link.desktop, the broker's own.
  install_claude();
  ASSERT_EQ(call(application, "create_profile", R"({"name":"Work"})"), ok("null"));
  const stdfs::path data = sandbox.data_home();
  const stdfs::path broker_entry = engine::deeplink_linux::entry_path(data);
  // The expected entry contains the path of the data home, which differs between sandboxes, so the
  // golden text has a placeholder that is filled in here.
  const support::GoldenPlace places[] = {{"{data}", data.string()}};
  const std::string broker_entry_text = support::golden("linux/broker-entry.desktop", places);
  ASSERT_EQ(Sandbox::read(broker_entry), broker_entry_text);  // routing went on
  // These four spellings all reduce to the slug link. They are refused as if such a profile
  // existed, although none was ever created.
  for (const char* name : {"Link", "link", "  LINK ", "-Link!"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(application, "create_profile", std::string(R"({"name":")") + name + "\"}"),
              err(std::string("Profile already exists: ") + name));
  }
  EXPECT_FALSE(stdfs::exists(paths::launcher_path(data, "link")));

  // A "Link" left by an earlier version, whose entry took the broker's place and whose launch
  // left the hint naming it.
  const std::string launcher = "#!/bin/bash\n# the old Link launcher\n";
  // The commands no longer make this profile, so its launcher, name, colour and data are written
  // by hand, followed by the entry in the broker's place and the hint that points to its data.
  Sandbox::write(paths::launcher_path(data, "link"), launcher);
  Sandbox::write(paths::name_path(data, "link"), "Link");
  Sandbox::write(paths::tint_path(data, "link"), "#EF4444");
  Sandbox::write(data_dir("link") / "kept", "signed in");
  Sandbox::write(broker_entry, paths::desktop_entry_body("Link", paths::launcher_path(data, "link").string(), {}));
  Sandbox::write(paths::hint_path(data), data_dir("link").string());

  // It is not listed, and no look-up reaches it, so no command rewrites or removes the broker's
  // entry through it; the listing puts the broker's entry back and forgets the hint, so no link
  // is handed to it.
  const std::string listed = call(application, "list_profiles");
  EXPECT_EQ(listed.find(R"("slug":"link")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("slug":"work")"), std::string::npos) << listed;
  EXPECT_EQ(Sandbox::read(broker_entry), broker_entry_text);
  EXPECT_FALSE(stdfs::exists(paths::hint_path(data)));
  // The repair answers 1 because it counts Work alone, and the last row expects the earlier
  // listing again, unchanged by the refused calls.
  const CommandCase cases[] = {
      {"delete_profile", R"({"name":"Link","purge":true})", err("No such profile: Link")},
      {"delete_profile", R"({"name":"link","purge":false})", err("No such profile: link")},
      {"set_profile_color", R"({"name":"Link","color":"red"})", err("No such profile: Link")},
      {"set_desktop_claude_code_isolation", R"({"name":"Link","on":true})", err("No such profile: Link")},
      {"launch_profile", R"({"name":"Link"})", err("No such profile: Link")},
      {"quit_profile", R"({"name":"Link"})", err("No such profile: Link")},
      {"list_desktop_sessions", R"({"name":"Link"})", err("No such profile: Link")},
      {"repair_profiles", "{}", ok("1")},
      {"list_profiles", "{}", listed},
  };
  // A loop of its own, since the broker's entry has to be compared after each command: a later one
  // could put back what an earlier one had spoilt.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.arguments);
    EXPECT_EQ(call(application, c.command, c.arguments), c.reply);
    EXPECT_EQ(Sandbox::read(broker_entry), broker_entry_text);
  }
  // Its files stay for the user, untouched.
  EXPECT_EQ(Sandbox::read(paths::launcher_path(data, "link")), launcher);
  EXPECT_EQ(Sandbox::read(paths::tint_path(data, "link")), "#EF4444");
  EXPECT_EQ(Sandbox::read(data_dir("link") / "kept"), "signed in");

  // Switching routing off and on again concerns the broker's entry alone.
  EXPECT_EQ(call(application, "set_deeplink_broker", R"({"on":false})"), ok("null"));
  EXPECT_FALSE(stdfs::exists(broker_entry));
  EXPECT_EQ(Sandbox::read(paths::launcher_path(data, "link")), launcher);
  EXPECT_EQ(call(application, "set_deeplink_broker", R"({"on":true})"), ok("null"));
  EXPECT_EQ(Sandbox::read(broker_entry), broker_entry_text);
}

TEST_F(DesktopCommands, WithoutHomeOrDataHomeNothingLandsBelowTheWorkingFolder) {
  // Launched from a project folder with HOME and XDG_DATA_HOME unset, a relative data home would
  // point every launcher at a fresh folder inside the project.
  install_claude();
  const stdfs::path project = sandbox.root() / "project";
  stdfs::create_directories(project);
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(project);
  // The working folder belongs to the whole process. The destructor restores it on an early return
  // too, and does so before the fixture removes the sandbox the project folder lies in.
  struct Back {
    stdfs::path to;
    ~Back() { stdfs::current_path(to); }
  } back{before};
  sandbox.unset_env("HOME");
  sandbox.unset_env("XDG_DATA_HOME");
  const std::string uid = std::to_string(::getuid());
  // This row belongs to another user id and comes first in three of the four cases, so taking the
  // first row instead of the matching one would give /nowhere.
  const std::string other = "other:x:" + std::to_string(::getuid() + 1) + ":0::/nowhere:/bin/sh\n";
  const stdfs::path pw = sandbox.root() / "pw";
  const stdfs::path profile = sandbox.root() / "profile";
  struct Case {
    const char* user_profile;     // USERPROFILE, or none
    std::string passwd;           // the password database
    std::optional<stdfs::path> home;  // where the data home lies, or none
  };
  // In turn: the home from the matching password row; an absolute USERPROFILE, which wins over
  // that row; a relative USERPROFILE with no matching row; and a matching row whose home is
  // relative. The last two give no data home, because a relative path would depend on the working
  // folder.
  const Case cases[] = {
      {nullptr, other + "me:x:" + uid + ":0::" + pw.string() + ":/bin/sh\n", pw},
      {profile.c_str(), other + "me:x:" + uid + ":0::" + pw.string() + ":/bin/sh\n", profile},
      {"relative", other, std::nullopt},
      {nullptr, "me:x:" + uid + ":0::relative:/bin/sh\n", std::nullopt},
  };
  const std::string no_home = err("No home folder found: set HOME or XDG_DATA_HOME to an absolute path.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home ? c.home->string() : "no home");
    // The environment outlasts a round, so a case without USERPROFILE has to remove the value the
    // round before it set.
    if (c.user_profile) sandbox.set_env("USERPROFILE", c.user_profile);
    else sandbox.unset_env("USERPROFILE");
    // The same application sees a new password file in each round, so the home has to be looked up
    // again and not remembered from an earlier case.
    Sandbox::write(system.path() / "etc/passwd", c.passwd);
    const std::string create_cli = call(application, "create_cli_profile", R"({"name":"Work"})");
    const std::string create_desktop = call(application, "create_profile", R"({"name":"Work"})");
    if (!c.home) {
      EXPECT_EQ(create_cli, no_home);
      EXPECT_EQ(create_desktop, no_home);
      EXPECT_EQ(call(application, "delete_cli_profile", R"({"name":"Work","purge":true})"), no_home);
      EXPECT_EQ(call(application, "launch_profile", R"({"name":"Work"})"), no_home);
      // Without a home the listings are empty and not an error, while the commands that would
      // change or start something say what is missing.
      EXPECT_EQ(call(application, "list_cli_profiles"), ok("[]"));
      EXPECT_EQ(call(application, "list_profiles"), ok("[]"));
      continue;
    }
    EXPECT_EQ(create_cli, ok("null"));
    EXPECT_EQ(create_desktop, ok("null"));
    const stdfs::path data = *c.home / ".local/share";
    const stdfs::path cli = data / "lumivara/cli";
    // The launchers must carry the full path, since a relative one would be resolved against
    // whatever folder they are started from.
    EXPECT_NE(Sandbox::read(cli / "launchers/work.sh").find("export CLAUDE_CONFIG_DIR=\"" + (cli / "work").string() + "\"\n"),
              std::string::npos);
    EXPECT_NE(Sandbox::read(paths::launcher_path(data, "work")).find(
                  "export CLAUDE_USER_DATA_DIR=\"" + paths::data_dir(data, "work").string() + "\"\n"),
              std::string::npos);
  }
  // Looks through the project folder at full depth after all four rounds, so a file or folder
  // created there by one of them is found here.
  std::vector<stdfs::path> left;
  for (const auto& entry : stdfs::recursive_directory_iterator(project)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<stdfs::path>{});
}
