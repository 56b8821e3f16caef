// CLI accounts: the modes of the account folders and their state, and the folders above the
// accounts linked to another disk or made read-only by the user.
#include "engine/cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "engine/common/process.h"
#include "engine/platform.h"
#include "sandbox.h"
#include "store_fixture.h"

using namespace engine::cli;
using cli_test::CliTest;
using cli_test::mode_of;
using support::Sandbox;
namespace stdfs = std::filesystem;

TEST_F(CliTest, AccountFoldersAndTheirStateAreThisUsersAlone) {
  ASSERT_TRUE(create("Work").has_value());
  EXPECT_EQ(mode_of(sandbox.cli_root()), 0700u);
  EXPECT_EQ(mode_of(sandbox.cli_root() / "launchers"), 0700u);
  EXPECT_EQ(mode_of(dir("work")), 0700u);
  // A script to run, holding nothing secret, in a folder nobody else may enter.
  EXPECT_EQ(mode_of(launcher("work")), 0755u);
  // With credentials in place the account counts as signed in, and the listing then writes its
  // .claude.json. mode_of gives 0 for a missing file, so the check below also proves that it was
  // written.
  Sandbox::write(dir("work") / ".credentials.json", "{}");
  (void)list();
  EXPECT_EQ(mode_of(dir("work") / ".claude.json"), 0600u);
}

// A write tightens the folders it writes into and no others, so each case names the paths that
// must end up private; the rest must keep their open modes.
TEST_F(CliTest, FoldersAnEarlierVersionLeftOpenAreTightenedOnTheirNextWrite) {
  struct Case {
    const char* label;
    std::function<void()> write;
    std::vector<std::string> private_paths;  // relative to the CLI root
  };
  // These run later, once the loop has laid out the account anew. An ASSERT inside one leaves only
  // that function, and the checks after the write still run.
  const Case cases[] = {
      {"an onboarding mark", [&] { mark_onboarded_at(dir("work")); }, {"work", "work/.claude.json"}},
      {"a provider save",
       [&] { ASSERT_TRUE(set_provider_config("Work", {.auth_mode = "oauth"}).has_value()); }, {"work"}},
      {"a new account", [&] { ASSERT_TRUE(create("Other").has_value()); }, {".", "launchers", "other"}},
      {"a rename", [&] { ASSERT_TRUE(engine::cli::rename("Work", "Job").has_value()); }, {".", "launchers"}},
      {"a launch in a folder", [&] { push_launch_location("work", "/p"); }, {"."}},
      {"a saved model", [&] { ASSERT_TRUE(add_provider_model("Work", "m", std::nullopt).has_value()); }, {"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(sandbox.cli_root());
    plant("work", std::string("Work"));
    Sandbox::write(dir("work") / ".credentials.json", "{}");
    Sandbox::write(dir("work") / ".claude.json", "{}");
    // chmod ignores the umask, so the starting modes are exact whatever the umask was when the
    // folders were made.
    for (const char* open : {".", "launchers", "work"}) ::chmod((sandbox.cli_root() / open).c_str(), 0755);
    ::chmod((dir("work") / ".claude.json").c_str(), 0644);
    c.write();
    // Folders must end at 0700 and files at 0600: the onboarding mark takes work from 0755 to 0700
    // and work/.claude.json from 0644 to 0600.
    for (const auto& path : c.private_paths)
      EXPECT_EQ(mode_of(sandbox.cli_root() / path), stdfs::is_directory(sandbox.cli_root() / path) ? 0700u : 0600u)
          << path;
    // What the write did not touch stays as it was.
    for (const char* path : {".", "launchers", "work"}) {
      // A rename, for example, lists "." and "launchers", so "work" must still be 0755 after it.
      if (std::find(c.private_paths.begin(), c.private_paths.end(), path) == c.private_paths.end()) {
        EXPECT_EQ(mode_of(sandbox.cli_root() / path), 0755u) << path;
      }
    }
  }
}

TEST_F(CliTest, FoldersAboveTheAccountsMayBeLinksToAnotherDisk) {
  const stdfs::path disk = sandbox.root() / "disk";
  struct Case {
    const char* linked;    // below the data home: the folder moved to the disk and linked back
    const char* launcher;  // where the account's launcher then lies, below the disk's folder
    const char* kept_private;  // the folder below the disk's folder that is this user's alone
  };
  // What lies below the disk's folder depends on the level linked: with lumivara moved, the CLI
  // root is its subfolder cli; with lumivara/cli moved, the folder is the CLI root itself, hence
  // ".".
  const Case cases[] = {
      {"lumivara", "cli/launchers/work.sh", "cli"},
      {"lumivara/cli", "launchers/work.sh", "."},
      {"lumivara/cli/launchers", "work.sh", "."},
  };
  ProviderConfig key;
  key.auth_mode = "api_key";
  key.api_key = "k";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked);
    stdfs::remove_all(sandbox.data_home() / "lumivara");
    // Removing the tree above takes a link away but not what it points at, so the disk is cleared
    // on its own.
    stdfs::remove_all(disk);
    const stdfs::path at = sandbox.data_home() / c.linked;
    // Only the parents are made: the last part of the path must be free for the link.
    stdfs::create_directories(at.parent_path());
    stdfs::create_directories(disk / "folder");
    ::chmod((disk / "folder").c_str(), 0755);
    stdfs::create_symlink(disk / "folder", at);

    auto created = create("Work");
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_TRUE(engine::cli::rename("Work", "Job").has_value());
    ASSERT_TRUE(add_provider_model("Job", "opus", std::nullopt).has_value());
    ASSERT_TRUE(set_provider_config("Job", key).has_value());
    // The launch is stored under the slug and read back below by the display name, which works
    // because the rename to Job kept the slug work.
    push_launch_location("work", "/p");
    EXPECT_EQ(names(list()), std::vector<std::string>{"Job"});
    EXPECT_EQ(get_provider_config("Job"), key);
    EXPECT_EQ(list_provider_models("Job")->size(), 1u);
    EXPECT_EQ(get_launch_history("Job"), std::vector<std::string>{"/p"});
    // The writes must go through the link and not put a real folder in its place. The folder on
    // the disk started at 0755, so 0700 shows that the mode was changed at the link's target.
    EXPECT_TRUE(stdfs::is_symlink(at));
    EXPECT_TRUE(stdfs::is_regular_file(disk / "folder" / c.launcher));
    EXPECT_EQ(mode_of(disk / "folder" / c.kept_private), 0700u);
  }
  // A link at an account's folder stays refused.
  stdfs::create_directories(disk / "elsewhere");
  // The last case leaves lumivara/cli a real folder with only launchers linked, so this link
  // stands at the account's own folder.
  stdfs::create_symlink(disk / "elsewhere", dir("home"));
  EXPECT_EQ(create("Home").error(),
            "Could not create the CLI account Home: " + dir("home").string() + " is a symbolic link, not a folder.");
  EXPECT_FALSE(stdfs::exists(launcher("home")));
}

// A folder open to others is tightened, but one without write permission is taken as the user's
// choice: the write is refused and the mode stays 0555. Root can write despite such a mode, so the
// refusal cannot rest on the system's own error.
TEST_F(CliTest, AFolderTheUserMadeReadOnlyIsRefusedAndStaysSo) {
  ASSERT_TRUE(create("Work").has_value());
  struct Case {
    const char* label;
    stdfs::path folder;
    std::function<engine::Status()> write;
    std::string error;
  };
  const Case cases[] = {
      {"a new account", sandbox.cli_root(), [] { return create("Home"); },
       "Could not create the CLI account Home: " + sandbox.cli_root().string() + " is read-only."},
      {"a rename", sandbox.cli_root() / "launchers", [] { return engine::cli::rename("Work", "Job"); },
       "Could not rename Work: " + (sandbox.cli_root() / "launchers").string() + " is read-only."},
      {"a saved model", sandbox.cli_root(), [] { return add_provider_model("Work", "m", std::nullopt); },
       "Could not save the models of Work: " + sandbox.cli_root().string() + " is read-only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(::chmod(c.folder.c_str(), 0555), 0);
    auto written = c.write();
    // A write that wrongly succeeds has no error to read, so it shows up as "(written)" in the
    // failed comparison.
    EXPECT_EQ(written ? std::string("(written)") : written.error(), c.error);
    EXPECT_EQ(mode_of(c.folder), 0555u);
    // Opened again so that the next case meets only its own folder closed.
    ASSERT_EQ(::chmod(c.folder.c_str(), 0700), 0);
  }
  // None of the refused writes left a part behind: no second account, no new name, no models file.
  EXPECT_EQ(names(list()), std::vector<std::string>{"Work"});
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "models.json"));
}

TEST_F(CliTest, AListingTightensNoFolderItDoesNotWriteInto) {
  plant("work", std::string("Work"));
  Sandbox::write(dir("work") / ".credentials.json", "{}");
  // The onboarding mark is already there, so the listing has nothing to write for this signed-in
  // account and must leave its folder at 0755.
  Sandbox::write(dir("work") / ".claude.json", R"({"hasCompletedOnboarding":true})");
  ::chmod(dir("work").c_str(), 0755);
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(mode_of(dir("work")), 0755u);
}
