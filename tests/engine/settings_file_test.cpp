// The system's own settings files as users keep them: linked into a dotfiles folder, damaged, and
// met by the steps of other actions.
#include "engine/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "engine/app_prefs.h"
#include "engine/browser.h"
#include "engine/cli/cli.h"
#include "engine/desktop_prefs.h"
#include "engine/ide.h"
#include "engine/terminal.h"
#include "sandbox.h"

namespace stdfs = std::filesystem;
using support::FakeSpec;
using support::Sandbox;

namespace {

class SettingsFileTest : public support::SandboxTest {
 protected:
  void SetUp() override { ASSERT_TRUE(engine::cli::create("Work")); }

  stdfs::path dotfiles() const { return sandbox.home() / "dotfiles"; }
  stdfs::path in_root(const std::string& name) const { return sandbox.cli_root() / name; }
  // The names in the CLI root that are kept copies of `name`.
  std::vector<std::string> kept_copies(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root()))
      if (entry.path().filename().string().starts_with(name + ".damaged-")) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string shown(const engine::cli::ModelLists& lists) {
  std::string out;
  for (const auto& [slug, models] : lists) {
    out += slug + ":";
    for (const auto& model : models) out += " " + model.id;
    out += ";";
  }
  return out;
}

}  // namespace

TEST_F(SettingsFileTest, LinkedFilesAreReadAndSavedWhereTheyLeadAndStayLinks) {
  // Each file kept in a dotfiles folder and linked into the CLI root: what reads of it, a save,
  // and what the dotfiles' copy then holds.
  struct Case {
    const char* name;
    std::string text;
    std::function<std::string()> read;
    std::string expected;
    std::function<engine::Status()> save;
    std::string saved;  // a part of the file after the save
  };
  const Case cases[] = {
      {"models.json", R"({"work":[{"id":"mine","label":"Mine"}],"other":[{"id":"theirs"}]})",
       [] { return shown(engine::cli::load_models_at(engine::cli::data_home() / "lumivara/cli/models.json")); },
       "other: theirs;work: mine;", [] { return engine::cli::add_provider_model("Work", "new", std::nullopt); },
       "\"theirs\""},
      {"app-settings.json", R"({"tray":false,"usage_alerts":false})",
       [] { return engine::json::compact(engine::app_prefs::to_json(engine::app_prefs::get())); },
       R"({"tray":false,"close_to_tray":null,"background_usage_check":false,"usage_alerts":false})",
       [] { return engine::app_prefs::set({.tray = false, .close_to_tray = true}); }, "\"close_to_tray\": true"},
      {"workspaces.json",
       R"([{"id":"i","account_slug":"other","account_name":"O","ide_id":"vscode","ide_name":"Code","project_path":"/o"}])",
       [] {
         std::string out;
         for (const auto& w : engine::ide::list_workspaces()) out += w.account_slug + ":" + w.project_path + ";";
         return out;
       },
       "other:/o;", [] { return engine::ide::save_workspace("work", "Work", "vscode", "Code", "/w", 1); },
       "\"/o\""},
      {"desktop-settings.json", R"({"custom_exe":"/opt/claude","reopen_profiles_after_update":false})",
       [] { return engine::desktop_prefs::get_custom_exe().value_or("(none)"); }, "/opt/claude",
       [] { return engine::desktop_prefs::set_reopen_after_update(true); }, "\"custom_exe\": \"/opt/claude\""},
      {"terminal-settings.json", R"({"default_terminal":"kitty","custom_path":"/opt/term"})",
       [] { return engine::terminal::get_default_terminal().value_or("(none)"); }, "kitty",
       [] { return engine::terminal::set_default_terminal("foot"); }, "\"custom_path\": \"/opt/term\""},
      {"browser-settings.json", R"({"browser_id":"firefox","account_profiles":{"other":"/p"}})",
       [] { return engine::browser::get_prefs().browser_id.value_or("(none)"); }, "firefox",
       [] { return engine::browser::set_account_profile("work", "/w"); }, "\"other\": \"/p\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path target = dotfiles() / c.name;
    Sandbox::write(target, c.text);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    stdfs::create_symlink(target, in_root(c.name));
    EXPECT_EQ(c.read(), c.expected);
    ASSERT_TRUE(c.save());
    EXPECT_TRUE(stdfs::is_symlink(in_root(c.name)));
    EXPECT_EQ(stdfs::read_symlink(in_root(c.name)), target);
    EXPECT_NE(Sandbox::read(target).find(c.saved), std::string::npos) << Sandbox::read(target);
    EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  }
}

TEST_F(SettingsFileTest, ALinkToNothingNamesWhereTheFileIsMadeAndALinkToALinkIsFollowed) {
  stdfs::create_directories(dotfiles());
  stdfs::create_symlink(dotfiles() / "models.json", in_root("models.json"));
  ASSERT_TRUE(engine::cli::add_provider_model("Work", "first", std::nullopt));
  EXPECT_TRUE(stdfs::is_symlink(in_root("models.json")));
  EXPECT_EQ(shown(engine::cli::load_models_at(dotfiles() / "models.json")), "work: first;");

  // A file linked from the dotfiles to another folder of the user's.
  const stdfs::path elsewhere = sandbox.home() / "elsewhere" / "launch-history.json";
  Sandbox::write(elsewhere, R"({"other":["/o"]})");
  stdfs::create_symlink(elsewhere, dotfiles() / "launch-history.json");
  stdfs::create_symlink(dotfiles() / "launch-history.json", in_root("launch-history.json"));
  engine::cli::push_launch_location("work", "/w");
  EXPECT_TRUE(stdfs::is_symlink(in_root("launch-history.json")));
  EXPECT_TRUE(stdfs::is_symlink(dotfiles() / "launch-history.json"));
  EXPECT_EQ(engine::cli::load_launch_history_at(elsewhere),
            (std::map<std::string, std::vector<std::string>>{{"other", {"/o"}}, {"work", {"/w"}}}));
}

TEST_F(SettingsFileTest, TheStepsOfOtherActionsLeaveAFileThatDoesNotReadAsItIs) {
  // A launch in a folder records it in the launch history and the workspaces, a listing of the
  // models seeds the one the account's settings name, a purge forgets the account's entries: none
  // of them may fail the action for a damaged file, nor write over it, nor keep copies of it.
  sandbox.fake("xterm");
  Sandbox::write(sandbox.cli_root() / "work" / "settings.json", R"({"model":"configured"})");
  const stdfs::path folder = sandbox.root() / "project";
  stdfs::create_directories(folder);
  const std::string damaged = R"({"work":[{"id":"w1"}],"other":[)";
  const std::vector<std::string> files = {"models.json", "launch-history.json", "workspaces.json"};
  struct Case {
    const char* label;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"a launch in a folder",
       [&] { ASSERT_TRUE(engine::cli::launch("Work", {.folder = folder.string()})); }},
      {"a listing of the models",
       [&] {
         EXPECT_EQ(engine::cli::list_provider_models("Work"),
                   (std::vector<engine::cli::ProviderModel>{{"configured", std::nullopt}}));
       }},
      {"a purge", [&] { ASSERT_TRUE(engine::cli::delete_account("Work", engine::cli::Purge::Erase)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& name : files) Sandbox::write(in_root(name), damaged);
    c.act();
    for (const auto& name : files) {
      EXPECT_EQ(Sandbox::read(in_root(name)), damaged) << name;
      EXPECT_EQ(kept_copies(name), std::vector<std::string>{}) << name;
    }
  }
}

TEST_F(SettingsFileTest, AKeptCopyIsNeverReplacedByALaterOne) {
  const std::string first = R"({"work":[{"id":"a"}],)";
  const std::string second = R"({"work":[{"id":"b"}]]})";
  Sandbox::write(in_root("models.json"), first);
  EXPECT_FALSE(engine::cli::add_provider_model("Work", "x", std::nullopt));
  ASSERT_TRUE(engine::cli::add_provider_model("Work", "x", std::nullopt));
  // The same bytes again, restored from a backup, are kept once: the copy there holds them.
  Sandbox::write(in_root("models.json"), first);
  ASSERT_TRUE(engine::cli::add_provider_model("Work", "y", std::nullopt));
  EXPECT_EQ(kept_copies("models.json"), std::vector<std::string>{"models.json.damaged-1"});
  Sandbox::write(in_root("models.json"), second);
  EXPECT_FALSE(engine::cli::add_provider_model("Work", "x", std::nullopt));
  EXPECT_EQ(kept_copies("models.json"), (std::vector<std::string>{"models.json.damaged-1", "models.json.damaged-2"}));
  EXPECT_EQ(Sandbox::read(in_root("models.json.damaged-1")), first);
  EXPECT_EQ(Sandbox::read(in_root("models.json.damaged-2")), second);
  // A copy is this user's alone, whatever the file held.
  EXPECT_EQ(stdfs::status(in_root("models.json.damaged-2")).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  // A name taken by something else is passed over, never written into.
  stdfs::create_directories(in_root("models.json.damaged-7"));
  Sandbox::write(in_root("models.json"), "[}");
  EXPECT_FALSE(engine::cli::add_provider_model("Work", "x", std::nullopt));
  EXPECT_EQ(Sandbox::read(in_root("models.json.damaged-8")), "[}");
}

TEST_F(SettingsFileTest, AFileThatCannotBeReadIsNeverWrittenOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  Sandbox::write(in_root("models.json"), R"({"work":[{"id":"a"}]})");
  ASSERT_EQ(::chmod(in_root("models.json").c_str(), 0), 0);
  EXPECT_EQ(engine::cli::add_provider_model("Work", "x", std::nullopt).error(),
            "Could not save the models of Work: " + in_root("models.json").string() +
                " cannot be read (Permission denied), so nothing was saved over it.");
  ASSERT_EQ(::chmod(in_root("models.json").c_str(), 0600), 0);
  EXPECT_EQ(Sandbox::read(in_root("models.json")), R"({"work":[{"id":"a"}]})");
}
