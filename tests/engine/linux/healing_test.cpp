// What a listing of the Desktop profiles reports of each and heals of its files, a repair, and a
// listing behind another process's turn.
#include "engine/linux/linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/common/fs.h"
#include "engine/deeplink_linux.h"
#include "engine/desktop_prefs.h"
#include "eventually.h"
#include "linux_fixture.h"
#include "turn_waits.h"

namespace linux_test {

TEST_F(Profiles, ListingHealsDriftedFiles) {
  install_claude();
  install_icon_source();
  ASSERT_TRUE(linux().create("  Work  ", "teal", "flag"));
  // Created with the name as given; the listing trims it and rewrites launcher and entry.
  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("  Work  ", "work"));
  auto listed = linux().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Work");
  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("Work", "work"));
  EXPECT_EQ(Sandbox::read(entry("work")), entry_text("Work", "work"));

  // Hand-edited name and tint.
  Sandbox::write(paths::name_path(data, "work"), "Personal\n");
  Sandbox::write(paths::tint_path(data, "work"), "#10b981\n");
  listed = linux().list();
  EXPECT_EQ(listed[0].name, "Personal");
  EXPECT_EQ(listed[0].tint, "#10b981");
  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("Personal", "work"));
  EXPECT_EQ(Sandbox::read(entry("work")), entry_text("Personal", "work"));
  EXPECT_EQ(Sandbox::read(icon("work")), tinted("10b981"));
  EXPECT_EQ(Sandbox::read(stamp("work")), "10b981");

  // A matching stamp and an icon in place: the icon is left alone.
  Sandbox::write(icon("work"), "kept");
  linux().list();
  EXPECT_EQ(Sandbox::read(icon("work")), "kept");
  // A matching stamp without the icon: tinted again.
  stdfs::remove(icon("work"));
  Sandbox::write(entry("work"), "edited");
  linux().list();
  EXPECT_EQ(Sandbox::read(icon("work")), tinted("10b981"));
  EXPECT_EQ(Sandbox::read(entry("work")), entry_text("Personal", "work"));

  // A blank name file lists under the slug, and the files follow.
  Sandbox::write(paths::name_path(data, "work"), " \n");
  EXPECT_EQ(linux().list()[0].name, "work");
  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("work", "work"));
  EXPECT_EQ(Sandbox::read(entry("work")), entry_text("work", "work"));
  stdfs::remove(paths::name_path(data, "work"));
  EXPECT_EQ(linux().list()[0].name, "work");
}

TEST_F(Profiles, AListingRemovesOnlyItsOwnMenuEntriesWhoseLauncherIsGone) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  ASSERT_TRUE(linux().set_deeplink_broker(true));
  const stdfs::path applications = data / "applications";
  struct Case {
    const char* file;
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {"lumivara-gone.desktop", entry_text("Gone", "gone"), false},
      {"lumivara-gone-too.desktop", entry_text("Gone too", "gone-too", false), false},
      {"lumivara-other.desktop", "[Desktop Entry]\nExec=/usr/bin/other %U\n", true},
      {"lumivara-Not A Slug.desktop", entry_text("Not A Slug", "Not A Slug"), true},
      {"someone-else.desktop", entry_text("Else", "else"), true},
  };
  for (const Case& c : cases) Sandbox::write(applications / c.file, c.text);
  const std::string broker_entry = Sandbox::read(applications / "lumivara-link.desktop");

  ASSERT_EQ(linux().list().size(), 1u);
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(applications / c.file), c.kept) << c.file;
  EXPECT_EQ(Sandbox::read(applications / "lumivara-link.desktop"), broker_entry);
  EXPECT_EQ(Sandbox::read(entry("work")), entry_text("Work", "work", false));

  // Also when no profile is left at all.
  ASSERT_TRUE(linux().delete_profile("Work", Purge::Keep));
  Sandbox::write(entry("work"), entry_text("Work", "work", false));
  EXPECT_TRUE(linux().list().empty());
  EXPECT_FALSE(stdfs::exists(entry("work")));
  EXPECT_TRUE(stdfs::exists(applications / "lumivara-link.desktop"));
}

TEST_F(Profiles, NothingIsHealedWhileClaudeDesktopIsMissing) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  Sandbox::write(launcher("work"), "edited");
  stdfs::remove(bin);
  engine::linux::forget_bin();
  sandbox.fake("which", FakeSpec{.status = 1});
  auto listed = linux().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(Sandbox::read(launcher("work")), "edited");
  auto repaired = linux().repair();
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), "Claude Desktop not found.");
}

TEST_F(Profiles, RepairLooksTheExecutableUpAgainAndHeals) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  ASSERT_TRUE(linux().create("Home", std::nullopt, "flag"));
  const stdfs::path old_bin = bin;
  // A new custom executable is not seen until a repair.
  const stdfs::path custom = sandbox.fake_at(sandbox.root() / "opt/Claude/claude");
  ASSERT_TRUE(engine::desktop_prefs::set_custom_exe(custom.string()));
  Sandbox::write(launcher("home"), "#!/bin/bash\necho drifted\n");
  linux().list();
  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("Work", "work"));
  EXPECT_EQ(Sandbox::read(launcher("home")), launcher_text("Home", "home"));

  auto repaired = linux().repair();
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, 2u);
  bin = custom;
  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("Work", "work"));
  EXPECT_EQ(Sandbox::read(launcher("home")), launcher_text("Home", "home"));
  EXPECT_NE(old_bin, custom);

  stdfs::remove_all(data / "lumivara/desktop-launchers");
  EXPECT_EQ(linux().repair(), 0u);
}

TEST_F(Profiles, AClaudeDesktopThatIsThereButCannotRunIsNamedNotSentToBeInstalled) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  ASSERT_TRUE(linux().set_deeplink_broker(false));
  sandbox.fake("which", FakeSpec{.status = 1});
  const stdfs::path custom = sandbox.root() / "opt" / "claude-desktop";
  struct Case {
    const char* label;
    stdfs::path file;  // there, but without an execute bit
    bool chosen;       // the custom executable of the settings
  };
  const Case cases[] = {
      {"the installed one", system / "usr/bin/claude-desktop", false},
      {"the one chosen in the settings", custom, true},
      {"one on PATH", sandbox.bin() / "claude-desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove(system / "usr/bin/claude-desktop");
    Sandbox::write(c.file, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(c.file.c_str(), 0644), 0);
    ASSERT_TRUE(engine::desktop_prefs::set_custom_exe(c.chosen ? std::optional<std::string>(custom.string()) : std::nullopt));
    engine::linux::forget_bin();
    const std::string cannot_run = "Claude Desktop at " + c.file.string() + " cannot be run: the file is not executable.";
    EXPECT_EQ(linux().create("Home", std::nullopt, "flag").error(), cannot_run);
    EXPECT_EQ(linux().launch("Work").error(), cannot_run);
    EXPECT_EQ(linux().repair().error(), cannot_run);
    EXPECT_EQ(linux().set_claude_code_isolation("Work", true).error(), cannot_run);
    EXPECT_EQ(linux().set_deeplink_broker(true).error(), cannot_run);
    EXPECT_FALSE(linux().deeplink_status().enabled);
    EXPECT_FALSE(stdfs::exists(launcher("home")));
    stdfs::remove(c.file);
  }
  // With nothing there at all, the user is sent to install it.
  engine::linux::forget_bin();
  EXPECT_EQ(linux().create("Home", std::nullopt, "flag").error(),
            "Claude Desktop not found. Install it, or set its location in Settings.");
  EXPECT_EQ(linux().launch("Work").error(), "Claude Desktop not found.");
}

TEST_F(Profiles, FoldersAboveTheProfilesMayBeLinksToAnotherDisk) {
  install_claude();
  const stdfs::path disk = sandbox.root() / "disk";
  struct Case {
    const char* linked;    // below the data home: the folder moved to the disk and linked back
    const char* launcher;  // where the profile's launcher then lies, below the disk's folder
    const char* data;      // and its data directory
  };
  const Case cases[] = {
      {"lumivara", "desktop-launchers/work.sh", "desktop/work"},
      {"lumivara/desktop", nullptr, "work"},
      {"lumivara/desktop-launchers", "work.sh", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked);
    stdfs::remove_all(data / "lumivara");
    stdfs::remove_all(disk);
    const stdfs::path at = data / c.linked;
    stdfs::create_directories(at.parent_path());
    stdfs::create_directories(disk / "folder");
    ::chmod((disk / "folder").c_str(), 0755);
    stdfs::create_symlink(disk / "folder", at);

    auto created = linux().create("Work", std::nullopt, "flag");
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(linux().set_deeplink_broker(false));
    auto routed = linux().set_deeplink_broker(true);
    ASSERT_TRUE(routed) << routed.error();
    EXPECT_TRUE(linux().deeplink_status().active);
    ASSERT_EQ(linux().list().size(), 1u);
    EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("Work", "work"));
    if (c.launcher) {
      EXPECT_TRUE(stdfs::is_regular_file(disk / "folder" / c.launcher));
    }
    if (c.data) {
      EXPECT_TRUE(stdfs::is_directory(disk / "folder" / c.data));
    }
    EXPECT_EQ(mode_of(disk / "folder"), 0700u);

    ASSERT_TRUE(linux().delete_profile("Work", Purge::Erase));
    EXPECT_FALSE(stdfs::exists(data_dir("work")));
    EXPECT_TRUE(stdfs::is_symlink(at));
    EXPECT_TRUE(stdfs::is_directory(disk / "folder"));
  }
  // A link at a profile's own data directory stays refused.
  stdfs::create_directories(disk / "elsewhere");
  stdfs::create_symlink(disk / "elsewhere", data_dir("home"));
  EXPECT_EQ(linux().create("Home", std::nullopt, "flag").error(),
            "Could not create the profile Home: " + data_dir("home").string() + " is a symbolic link, not a folder.");
  EXPECT_FALSE(stdfs::exists(launcher("home")));
}

TEST_F(Profiles, ListingWithoutProfilesDoesNoOtherWork) {
  // Routing is on and the handler is elsewhere, yet nothing is re-asserted or looked up.
  Sandbox::write(engine::deeplink_linux::enabled_marker_path(data), "1");
  Sandbox::write(sandbox.config_home() / "mimeapps.list",
                 "[Default Applications]\nx-scheme-handler/claude=other.desktop\n");
  sandbox.fake("which", FakeSpec{.status = 1});
  EXPECT_TRUE(linux().list().empty());
  stdfs::create_directories(data / "lumivara/desktop-launchers");
  Sandbox::write(data / "lumivara/desktop-launchers/work.SH", "");
  Sandbox::write(data / "lumivara/desktop-launchers/work.sh.4242-0.tmp", "");
  EXPECT_TRUE(linux().list().empty());
  EXPECT_TRUE(sandbox.calls("which").empty());
  EXPECT_TRUE(sandbox.calls("xdg-mime").empty());
  // The lookup was never made, so an executable installed now is found.
  install_claude();
  EXPECT_TRUE(linux().claude_found());
}

TEST_F(Profiles, ListingReportsEachProfile) {
  install_claude();
  for (const char* name : {"Zed", "\u00c9mile", "adam", "Work"}) ASSERT_TRUE(linux().create(name, "red", "flag"));
  Sandbox::write(data_dir("work") / "plan-usage-history.json",
                 R"({"samples":[{"t":1700000000000,"u":{"fh":42.5,"sd":7}}]})");
  // A launcher without a data directory.
  stdfs::remove_all(data_dir("adam"));

  auto listed = linux().list();
  std::vector<std::string> names;
  for (const auto& p : listed) names.push_back(p.name);
  // Lower-cased and compared byte by byte: "é" sorts after every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"adam", "Work", "Zed", "\u00c9mile"}));

  const auto& work = listed[1];
  struct stat st{};
  ASSERT_EQ(stat(data_dir("work").c_str(), &st), 0);
  EXPECT_EQ(work.slug, "work");
  EXPECT_EQ(work.app_path, launcher("work").string());
  EXPECT_EQ(work.data_path, data_dir("work").string());
  EXPECT_FALSE(work.running);
  EXPECT_EQ(work.data_size, "\u2014");
  EXPECT_EQ(work.tint, "#EF4444");
  EXPECT_EQ(work.last_active, static_cast<uint64_t>(st.st_mtime));
  if (work.created) {
    EXPECT_LE(*work.created, *work.last_active + 1);
  }
  EXPECT_EQ(work.session_usage_pct, 43u);
  EXPECT_EQ(work.weekly_usage_pct, 7u);
  EXPECT_EQ(work.claude_config_path, std::nullopt);

  const auto& adam = listed[0];
  EXPECT_EQ(adam.created, std::nullopt);
  EXPECT_EQ(adam.last_active, std::nullopt);
  EXPECT_EQ(adam.session_usage_pct, std::nullopt);

  EXPECT_EQ(linux().fetch_usage("Work"), (engine::linux::UsagePair{43u, 7u}));
  EXPECT_EQ(linux().fetch_usage("work"), (engine::linux::UsagePair{43u, 7u}));
  EXPECT_EQ(linux().fetch_usage("Nobody"), (engine::linux::UsagePair{}));
}

TEST_F(Profiles, ListingsNeverUndoADeleteOrARecolour) {
  // A listing heals every profile it found: one deleted after the listing read the launchers must
  // not come back, and one recoloured then must keep the new colour's icon.
  install_claude();
  install_icon_source();
  for (const char* other : {"Alpha", "Gone", "Kept", "Omega"}) ASSERT_TRUE(linux().create(other, "red", "flag"));
  std::vector<std::string> met;
  {
    std::lock_guard lock(engine::linux::SEAMS.mutex);
    engine::linux::SEAMS.before_heal = [&](std::string_view slug) {
      met.emplace_back(slug);
      if (slug == "gone") {
        EXPECT_TRUE(linux().delete_profile("Gone", Purge::Erase));
      } else if (slug == "kept") {
        EXPECT_TRUE(linux().set_color("Kept", "3B82F6"));
      }
    };
  }
  auto listed = linux().list();
  std::sort(met.begin(), met.end());
  ASSERT_EQ(met, (std::vector<std::string>{"alpha", "gone", "kept", "omega"}));
  std::vector<std::string> names;
  for (const auto& p : listed) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Kept", "Omega"}));
  for (const auto& path : paths::profile_files(data, "gone"))
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path))) << path;
  EXPECT_EQ(Sandbox::read(stamp("kept")), "3B82F6");
  EXPECT_EQ(Sandbox::read(icon("kept")), tinted("3B82F6"));
}

// Another process holding the profiles' turn: a listing of four profiles waits for it once, about
// one bound in all, and lists them all as they are, healing none of them without the turn.
TEST_F(Profiles, AListingBehindAnotherProcessWaitsForItOnceInAll) {
  install_claude();
  for (const char* name : {"One", "Two", "Three", "Four"}) ASSERT_TRUE(linux().create(name, std::nullopt, "flag"));
  Sandbox::write(launcher("one"), "#!/bin/bash\n# edited\n");
  engine::linux::forget_profile_records();
  support::LockWaitLimit limit(std::chrono::milliseconds(50));
  support::OutsideHolder holder(paths::launchers_dir(data) / "profiles");
  std::atomic<size_t> waits{0};
  engine::fs::set_lock_wait_observer([&](const stdfs::path&) { ++waits; });
  const auto listed = linux().list();
  engine::fs::set_lock_wait_observer(nullptr);
  // Once at the most: a listing that came to the turn only after its bound takes it at once or not at all.
  EXPECT_LE(waits.load(), 1u);
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(Sandbox::read(launcher("one")), "#!/bin/bash\n# edited\n");
  holder.let_go();
  EXPECT_EQ(linux().list().size(), 4u);
  EXPECT_EQ(Sandbox::read(launcher("one")), launcher_text("One", "one"));
}

}  // namespace linux_test
