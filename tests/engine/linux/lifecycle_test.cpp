// The Desktop profiles' lifecycle on disk: create, recolour, delete and purge, on a full disk too.
#include "engine/linux/linux.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "engine/common/fs.h"
#include "engine/deeplink_linux.h"
#include "engine/desktop_prefs.h"
#include "eventually.h"
#include "linux_fixture.h"
#include "small_disk.h"
#include "turn_waits.h"

namespace linux_test {

// Most cases carry several faults at once, so the one message returned shows which check comes
// first: forbidden characters, then an empty slug, then an existing profile, then the executable,
// and the colour last. "WORK" with the colour "nope" and no Claude Desktop, for instance, must
// still answer that the profile exists.
TEST_F(Profiles, CreateChecksRunInOrderAndWriteNothingOnFailure) {
  struct Case {
    const char* label;
    std::string name;
    std::optional<std::string> color;
    bool claude;
    const char* error;
  };
  const Case cases[] = {
      {"control character before everything", "\n", "nope", false,
       "A profile name cannot contain line breaks or control characters."},
      {"C1 control character", "Work\u0085", std::nullopt, true,
       "A profile name cannot contain line breaks or control characters."},
      {"empty slug", "!!! ", "nope", false, "Name must contain letters or numbers."},
      {"other capitals", "WORK", "nope", false, "Profile already exists: WORK"},
      {"trailing space", "work ", std::nullopt, true, "Profile already exists: work "},
      {"no Claude Desktop before the colour", "Home", "nope", false,
       "Claude Desktop not found. Install it, or set its location in Settings."},
      {"bad colour", "Home", "#12345", true, "Unrecognized color '#12345'."},
      {"unknown colour name", "Home", "mauve", true, "Unrecognized color 'mauve'."},
  };
  install_claude();
  // The duplicate cases need a profile to collide with, and making it takes an installed
  // executable; the loop takes the executable away again where a case asks for that.
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  const auto before = linux().slugs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The executable's location is remembered between calls. Without forgetting it, a case would
    // be answered from the lookup of the case before.
    engine::linux::forget_bin();
    if (c.claude) install_claude();
    else stdfs::remove(system / "usr/bin/claude-desktop");
    // The view points into the case's own string, which outlives the call; no colour at all is
    // passed on as an empty optional.
    std::optional<std::string_view> color;
    if (c.color) color = *c.color;
    auto created = linux().create(c.name, color, "flag");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.error);
    EXPECT_EQ(linux().slugs(), before);
    // "Home" is the one valid new name among the cases, so its data directory is the one that a
    // check made too late could leave behind.
    EXPECT_FALSE(stdfs::exists(data_dir("home")));
  }
}

// The count of profiles picks the colour and wraps round at the palette's end: with eleven
// profiles the choice is "#C2714F" again, as with none.
TEST_F(Profiles, DefaultColourIsThePaletteEntryAtTheNumberOfProfiles) {
  install_claude();
  const std::pair<size_t, const char*> cases[] = {{0, "#C2714F"}, {1, "#3B82F6"}, {3, "#8B5CF6"}, {11, "#C2714F"}};
  for (const auto& [existing, tint] : cases) {
    SCOPED_TRACE(existing);
    // Each case starts from no profiles. Otherwise the count would be off, and "New" would be
    // refused as already there from the case before.
    stdfs::remove_all(data / "lumivara");
    // A launcher alone counts as a profile, so these stubs need no data directory, name or tint
    // file. For 3 they are p0, p1 and p2, and none has the slug "new".
    for (size_t i = 0; i < existing; ++i) Sandbox::write(launcher("p" + std::to_string(i)), "#!/bin/bash\n");
    ASSERT_TRUE(linux().create("New", std::nullopt, "flag"));
    EXPECT_EQ(linux().tint_of("new"), tint);
  }
  // A colour name is matched whatever its capitals and stored as its hex value, so the tint file
  // does not hold the word.
  ASSERT_TRUE(linux().create("Teal one", "Teal", "flag"));
  EXPECT_EQ(Sandbox::read(paths::tint_path(data, "teal-one")), "#14B8A6");
}

TEST_F(Profiles, CreateWritesEveryFileAndSwitchesRoutingOnOnce) {
  install_claude();
  install_icon_source("128x128");
  install_icon_source("512x512");
  // The largest icon is the source: a broken smaller one is never read.
  Sandbox::write(system / "usr/share/icons/hicolor/128x128/apps/claude-desktop.png", "not a png");
  // The colour is given without "#" and in lower case. The tint file gets the normal form
  // "#0EA5E9", while the icon's stamp holds the same digits without the "#".
  ASSERT_TRUE(linux().create("Work", "0ea5e9", "flag"));

  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("Work", "work"));
  EXPECT_EQ(mode_of(launcher("work")), 0700u);
  EXPECT_EQ(Sandbox::read(paths::name_path(data, "work")), "Work");
  EXPECT_EQ(Sandbox::read(paths::tint_path(data, "work")), "#0EA5E9");
  EXPECT_EQ(Sandbox::read(icon("work")), tinted("0EA5E9"));
  EXPECT_EQ(Sandbox::read(stamp("work")), "0EA5E9");
  EXPECT_EQ(Sandbox::read(entry("work")), entry_text("Work", "work"));
  EXPECT_EQ(mode_of(entry("work")), 0644u);
  for (const auto& dir : {data_dir("work"), data / "lumivara/desktop", data / "lumivara/desktop-launchers"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  // No leftovers of the atomic writes.
  for (const auto& dir : {data / "lumivara/desktop-launchers", data / "applications"})
    for (const auto& e : stdfs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".lumivara-tmp-")) << e.path();

  // The first creation turned link routing on. Once the user has switched it off, a later creation
  // must respect that, which is why a second profile is made after the switch.
  EXPECT_TRUE(linux().deeplink_status().enabled);
  ASSERT_TRUE(linux().set_deeplink_broker(false));
  ASSERT_TRUE(linux().create("Home", std::nullopt, "flag"));
  EXPECT_FALSE(linux().deeplink_status().enabled);
}

// With no icon to tint, neither an icon nor a stamp may be left, or the stamp would vouch for an
// icon that is not there. The last argument of entry_text asks for the entry without an icon of
// the profile's own.
TEST_F(Profiles, CreateWithoutAnIconSourceUsesTheStockIcon) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  EXPECT_FALSE(stdfs::exists(icon("work")));
  EXPECT_FALSE(stdfs::exists(stamp("work")));
  EXPECT_EQ(Sandbox::read(entry("work")), entry_text("Work", "work", false));
}

// The menu entry is the write made to fail, so the files belonging to the profile elsewhere have
// to be taken back. What was there before the attempt, the kept data of a deleted profile above
// all, has to survive.
TEST_F(Profiles, AFailedCreateTakesAwayWhatItMadeAndKeepsAnEarlierDataDirectory) {
  install_claude();
  install_icon_source();
  // The menu entry cannot be written: its directory is a file.
  Sandbox::write(data / "applications", "");
  struct Case {
    const char* label;
    bool earlier_data;  // a profile of the slug was deleted before, its data kept
  };
  for (const Case& c : {Case{"new data directory", false}, Case{"earlier data directory", true}}) {
    SCOPED_TRACE(c.label);
    // Only the data side is reset between the cases; the launchers' folder stays, with the lock
    // file the first attempt made in it.
    stdfs::remove_all(data / "lumivara/desktop");
    if (c.earlier_data) Sandbox::write(data_dir("work") / "Preferences", "kept");
    auto created = linux().create("Work", std::nullopt, "flag");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Could not create the profile Work: Not a directory");
    for (const auto& path : paths::profile_files(data, "work")) {
      // The data directory is the one path whose fate depends on the case, so it is checked by
      // itself below.
      if (path == data_dir("work")) continue;
      EXPECT_FALSE(stdfs::exists(path)) << path;
    }
    EXPECT_EQ(stdfs::exists(data_dir("work")), c.earlier_data);
    // The folder above the data directory goes too if the creation had to make it, and stays if it
    // held earlier data.
    EXPECT_EQ(stdfs::exists(data / "lumivara/desktop"), c.earlier_data);
    if (c.earlier_data) {
      EXPECT_EQ(Sandbox::read(data_dir("work") / "Preferences"), "kept");
    }
    // The lock file of the profiles' turn is the one thing allowed to remain among the launchers.
    EXPECT_EQ(names_in(paths::launchers_dir(data)), std::vector<std::string>{".profiles.lock"});
  }
  // Routing is switched on by a creation that succeeded; a failed one must leave it off.
  EXPECT_FALSE(linux().deeplink_status().enabled);
}

TEST_F(Profiles, ALinkPlantedAsASideFileIsReplacedNeverWrittenThrough) {
  // The listing refuses a link among the profile's files; the writes must not follow one either,
  // or a name or a colour would land in whatever file the link names.
  install_claude();
  install_icon_source();
  using Path = stdfs::path (*)(const stdfs::path&, std::string_view);
  struct Case {
    const char* label;
    Path file;
    // Whether set_color writes this file. It leaves the name file alone, so a link planted there
    // is still a link after the recolour.
    bool recolour_writes;
  };
  const Case cases[] = {
      {"name", paths::name_path, false},
      {"tint", paths::tint_path, true},
      {"icon", paths::icon_path, true},
      {"icon stamp", paths::icon_stamp_path, true},
      {"menu entry", paths::desktop_entry_path, true},
  };
  const stdfs::path victim = sandbox.root() / "victim";
  // Puts a link to the victim where a profile's file belongs. The parent folders may not exist yet
  // before the first creation, and the removal takes away a file or an old link itself, not what
  // the link names.
  auto plant = [&](const stdfs::path& at) {
    stdfs::create_directories(at.parent_path());
    stdfs::remove(at);
    stdfs::create_symlink(victim, at);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const stdfs::path file = c.file(data, "work");
    // Written anew for each case, so damage done in one case is not blamed on the next.
    Sandbox::write(victim, "precious");
    plant(file);
    ASSERT_TRUE(linux().create("Work", "red", "flag"));
    EXPECT_FALSE(stdfs::is_symlink(file));
    EXPECT_EQ(Sandbox::read(victim), "precious");
    auto listed = linux().list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Work");
    EXPECT_EQ(listed[0].tint, "#EF4444");

    // Planted a second time, now over the real file the creation wrote, to put the recolour to the
    // same test.
    plant(file);
    ASSERT_TRUE(linux().set_color("Work", "blue"));
    EXPECT_EQ(stdfs::is_symlink(file), !c.recolour_writes);
    EXPECT_EQ(Sandbox::read(victim), "precious");
    EXPECT_EQ(linux().tint_of("work"), "#3B82F6");
    // Also clears the way for the next case, whose creation would otherwise be refused because
    // "Work" exists.
    ASSERT_TRUE(linux().delete_profile("Work", Purge::Erase));
  }
}

namespace {

// Everything under `dir` but the filler of a small disk: each entry's kind, mode, and its bytes or
// where it links to.
std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
  // Keyed by path relative to the folder, so two snapshots compare equal exactly when names,
  // kinds, modes and contents agree. Times are left out: a write that was undone may change a
  // folder's time without leaving anything behind.
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    const std::string name = stdfs::relative(entry.path(), dir).string();
    if (name == ".filler") continue;
    // The entry's own status, not that of a link's target, so a link is recorded as a link even
    // when it points at a file or nowhere.
    const auto status = entry.symlink_status();
    // The mode is printed in decimal: a folder of mode 0700 shows as "folder 448".
    const std::string mode = std::to_string(static_cast<unsigned>(status.permissions()));
    if (stdfs::is_symlink(status)) out[name] = "link to " + stdfs::read_symlink(entry.path()).string();
    else if (stdfs::is_directory(status)) out[name] = "folder " + mode;
    else out[name] = "file " + mode + " " + Sandbox::read(entry.path());
  }
  return out;
}

// A data home on a small file system that a test fills to the last page.
class ProfilesOnAFullDisk : public Profiles {
 protected:
  // The base comes first because it sets the data home that the disk is laid on. A skip here
  // returns from SetUp, and the test's body is then not run.
  void SetUp() override {
    Profiles::SetUp();
    disk.emplace(data, size_t{4} << 20);
    if (disk->refused()) GTEST_SKIP() << "no small file system to fill: " << *disk->refused();
    install_claude();
    install_icon_source();
  }

  // Empty until SetUp knows the data home. As a member of the derived fixture it is destroyed
  // before anything the base holds.
  std::optional<support::SmallDisk> disk;
};

}  // namespace

// The room left grows by one page per attempt, so the disk runs full at a later point of the
// creation each time. Every refused attempt must leave the tree as it was, and the first one that
// succeeds ends the walk.
TEST_F(ProfilesOnAFullDisk, ACreationRefusedForWantOfRoomLeavesNothingBehind) {
  struct Case {
    const char* label;
    bool beside_another;
  };
  for (const Case& c : {Case{"the first profile", false}, Case{"beside another profile", true}}) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(data / "lumivara");
    stdfs::remove_all(data / "applications");
    if (c.beside_another) {
      // Here the shared folders and files already exist and belong to "Home", so a clean-up that
      // removes too much shows up as well.
      ASSERT_TRUE(linux().create("Home", std::nullopt, "flag"));
    } else {
      // The profiles' turn is taken in a lock file among the launchers, which stays once made.
      ASSERT_TRUE(engine::fs::private_dir(paths::launchers_dir(data)));
      Sandbox::write(paths::launchers_dir(data) / ".profiles.lock", "");
    }
    const auto before = tree_of(data);
    for (size_t pages = 0;; ++pages) {
      SCOPED_TRACE(pages);
      // The loop has no end of its own; this bound stops it if the creation fails for a reason
      // that more room does not cure.
      ASSERT_LT(pages, 200u) << "never created";
      disk->fill_leaving(pages);
      auto created = linux().create("Work", "teal", "flag");
      // The filler goes before anything is checked, since the listing below may itself need room
      // to write.
      disk->unfill();
      if (created) {
        // A success with no page left would mean that the disk was not really full and the walk
        // had tested nothing.
        ASSERT_GT(pages, 0u);
        EXPECT_EQ(linux().list().size(), c.beside_another ? 2u : 1u);
        EXPECT_EQ(Sandbox::read(entry("work")), entry_text("Work", "work"));
        break;
      }
      EXPECT_EQ(created.error(), "Could not create the profile Work: No space left on device");
      EXPECT_EQ(tree_of(data), before);
      // After one mismatch the tree no longer equals the snapshot, and every further page count
      // would report the same failure again.
      if (HasFailure()) break;
    }
  }
}

// The same walk by pages for a recolour, which replaces several existing files. Comparing whole
// trees catches a mixture, such as a new tint beside the old icon, that checking the tint alone
// would miss.
TEST_F(ProfilesOnAFullDisk, ARecolourRefusedForWantOfRoomKeepsTheOldColourWhole) {
  ASSERT_TRUE(linux().create("Work", "red", "flag"));
  const auto before = tree_of(data);
  for (size_t pages = 0;; ++pages) {
    SCOPED_TRACE(pages);
    ASSERT_LT(pages, 200u) << "never recoloured";
    disk->fill_leaving(pages);
    auto recoloured = linux().set_color("Work", "blue");
    disk->unfill();
    if (recoloured) {
      ASSERT_GT(pages, 0u);
      EXPECT_EQ(linux().list()[0].tint, "#3B82F6");
      // The stamp and the icon must both have followed the tint: a stamp of the new colour beside
      // an old icon would keep listings from tinting it again.
      EXPECT_EQ(Sandbox::read(stamp("work")), "3B82F6");
      EXPECT_EQ(Sandbox::read(icon("work")), tinted("3B82F6"));
      break;
    }
    EXPECT_EQ(recoloured.error(), "Could not change the colour of Work: No space left on device");
    EXPECT_EQ(tree_of(data), before);
    if (HasFailure()) break;
  }
}

TEST_F(Profiles, RecolourAndIsolationRewriteTheirFiles) {
  install_claude();
  install_icon_source();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  // The launcher does not depend on the colour, so a recolour must leave it as it is, byte for
  // byte.
  const std::string launcher_before = Sandbox::read(launcher("work"));

  ASSERT_TRUE(linux().set_color("Work", "#ef4444"));
  EXPECT_EQ(Sandbox::read(paths::tint_path(data, "work")), "#EF4444");
  EXPECT_EQ(Sandbox::read(icon("work")), tinted("EF4444"));
  EXPECT_EQ(Sandbox::read(stamp("work")), "EF4444");
  EXPECT_EQ(Sandbox::read(entry("work")), entry_text("Work", "work"));
  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_before);
  EXPECT_EQ(linux().set_color("Work", "ef444").error(), "Unrecognized color 'ef444'.");
  EXPECT_EQ(linux().set_color("Nope", "red").error(), "No such profile: Nope");

  // The profile is named by its slug here and by its name further down; both are accepted.
  ASSERT_TRUE(linux().set_claude_code_isolation("work", true));
  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("Work", "work", true));
  EXPECT_TRUE(stdfs::is_directory(data_dir("work") / "claude-config"));
  EXPECT_EQ(linux().list()[0].claude_config_path, (data_dir("work") / "claude-config").string());
  // Switching isolation off must bring back the very launcher of a profile that never had it, and
  // the listing then reports no configuration path.
  ASSERT_TRUE(linux().set_claude_code_isolation("Work", false));
  EXPECT_EQ(Sandbox::read(launcher("work")), launcher_text("Work", "work"));
  EXPECT_EQ(linux().list()[0].claude_config_path, std::nullopt);
  EXPECT_EQ(linux().set_claude_code_isolation("Nope", true).error(), "No such profile: Nope");

  // Every way to the executable is closed: the file is removed, the remembered location dropped,
  // and the lookup on PATH made to fail. The launcher cannot be rewritten without it, so the
  // change is refused.
  stdfs::remove(bin);
  engine::linux::forget_bin();
  sandbox.fake("which", FakeSpec{.status = 1});
  EXPECT_EQ(linux().set_claude_code_isolation("Work", true).error(), "Claude Desktop not found.");
}

TEST_F(Profiles, DeleteKeepsOrErasesTheData) {
  install_claude();
  install_icon_source();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  Sandbox::write(data_dir("work") / "Local Storage/kept", "x");

  ASSERT_TRUE(linux().delete_profile("Work", Purge::Keep));
  // The files are listed one by one because profile_files also names the data directory, which
  // Purge::Keep must leave.
  for (const auto& path : {launcher("work"), paths::name_path(data, "work"), paths::tint_path(data, "work"),
                           icon("work"), stamp("work"), entry("work")})
    EXPECT_FALSE(stdfs::exists(path)) << path;
  EXPECT_EQ(Sandbox::read(data_dir("work") / "Local Storage/kept"), "x");
  EXPECT_EQ(linux().delete_profile("Work", Purge::Keep).error(), "No such profile: Work");

  // A profile of the same name takes the old data over.
  ASSERT_TRUE(linux().create("work", std::nullopt, "flag"));
  EXPECT_EQ(Sandbox::read(data_dir("work") / "Local Storage/kept"), "x");

  ASSERT_TRUE(linux().delete_profile("work", Purge::Erase));
  EXPECT_FALSE(stdfs::exists(data_dir("work")));
  EXPECT_FALSE(stdfs::exists(launcher("work")));
  EXPECT_TRUE(linux().list().empty());
}

namespace {

// A file that not even root may remove while the flag is set; cleared again at the end.
class Immutable {
 public:
  // Reads the file's flags first and adds one bit, so the others are kept. If the open or either
  // ioctl is refused, m_set stays false; tests ask set() and skip themselves.
  explicit Immutable(const stdfs::path& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    m_set = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Reads the flags afresh and clears the bit only if this object set it. Without this the sandbox
  // could not be removed after the test.
  ~Immutable() {
    int flags = 0;
    if (m_set && ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
    }
    if (m_fd >= 0) ::close(m_fd);
  }
  // A copy would close the same descriptor a second time, by then perhaps another file's.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return m_set; }

 private:
  int m_fd;
  // Starts false because the constructor may return before it gets to the assignment.
  bool m_set = false;
};

}  // namespace

TEST_F(Profiles, APurgeThatCannotEraseEverythingDeletesTheProfileAndTheNextListingErasesTheRest) {
  install_claude();
  install_icon_source();
  ASSERT_TRUE(linux().create("Work", "teal", "flag"));
  Sandbox::write(data_dir("work") / "Preferences", "{}");
  // The flag holds the file itself, not the folders well above it. The data directory can thus
  // still be renamed out of view, while erasing it gets stuck at this file and the folders that
  // contain it.
  const stdfs::path pinned = data_dir("work") / "Local Storage" / "leveldb" / "LOCK";
  Sandbox::write(pinned, "");
  // Outlives the block below, as the path is looked at again once the flag is cleared.
  stdfs::path waiting;
  {
    Immutable immutable(pinned);
    if (!immutable.set()) GTEST_SKIP() << "this file system cannot make a file immutable, or this user may not";
    auto deleted = linux().delete_profile("Work", Purge::Erase);
    ASSERT_FALSE(deleted);
    // The data left view before anything else went, and waits to be erased under a name of no one's.
    for (const auto& entry : stdfs::directory_iterator(data / "lumivara" / "desktop"))
      if (entry.path().filename().string().starts_with(".erase-")) waiting = entry.path();
    ASSERT_FALSE(waiting.empty());
    // The error names the file where it lies now, under the waiting folder, and says first that
    // the profile itself is gone.
    EXPECT_EQ(deleted.error(), "Work is deleted, but not all of its data could be erased. Could not erase " +
                                   (waiting / "Local Storage" / "leveldb" / "LOCK").string() +
                                   ": Operation not permitted");
    EXPECT_TRUE(linux().list().empty());
    // These paths include the data directory, so its old place is free for the profile created
    // next.
    for (const auto& path : paths::profile_files(data, "work")) EXPECT_FALSE(stdfs::exists(path)) << path;
    // Nothing reaches the old data again: a profile of the same name starts afresh.
    ASSERT_TRUE(linux().create("Work", "teal", "flag"));
    EXPECT_FALSE(stdfs::exists(data_dir("work") / "Preferences"));
  }
  // Once the file may go, the next listing erases the rest.
  ASSERT_EQ(linux().list().size(), 1u);
  // The new "Work" is listed while the old one's remains go: the erasing goes by the waiting
  // folder and not by the slug.
  EXPECT_FALSE(stdfs::exists(waiting));
}

TEST_F(Profiles, ADeleteTheFileSystemRefusesNamesTheProfile) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  {
    // The launcher is what a listing finds a profile by. As long as it cannot be removed the
    // profile still exists, and the listing after the block must show it.
    Immutable immutable(launcher("work"));
    if (!immutable.set()) GTEST_SKIP() << "this file system cannot make a file immutable, or this user may not";
    EXPECT_EQ(linux().delete_profile("Work", Purge::Keep).error(), "Could not delete Work: Operation not permitted");
  }
  EXPECT_EQ(linux().list().size(), 1u);
}

TEST_F(Profiles, PurgeNeverFollowsALink) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  ASSERT_TRUE(linux().create("Home", std::nullopt, "flag"));
  const stdfs::path outside = sandbox.root() / "outside";
  Sandbox::write(outside / "precious", "keep me");
  // Two ways out of the data directory, a linked folder that a recursive removal might descend
  // into and a linked file. Only the links themselves may go.
  stdfs::create_directory_symlink(outside, data_dir("work") / "linked-dir");
  stdfs::create_symlink(outside / "precious", data_dir("work") / "linked-file");
  Sandbox::write(data_dir("work") / "nested/deeper/file", "x");

  ASSERT_TRUE(linux().delete_profile("Work", Purge::Erase));
  // Asked of the path itself: a plain exists() follows links and would call a dangling one absent.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(data_dir("work"))));
  EXPECT_EQ(Sandbox::read(outside / "precious"), "keep me");

  // A data directory that is itself a link goes as a link.
  stdfs::remove_all(data_dir("home"));
  stdfs::create_directory_symlink(outside, data_dir("home"));
  ASSERT_TRUE(linux().delete_profile("Home", Purge::Erase));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(data_dir("home"))));
  EXPECT_EQ(Sandbox::read(outside / "precious"), "keep me");

  // Nothing to erase is no failure.
  ASSERT_TRUE(linux().create("Gone", std::nullopt, "flag"));
  stdfs::remove_all(data_dir("gone"));
  EXPECT_TRUE(linux().delete_profile("Gone", Purge::Erase));
}

TEST_F(Profiles, APurgeLooksForTheProfilesProcessesOutsideTheProfilesTurn) {
  // Reading every process's command line can take a while on a busy machine; listings and repairs
  // wait for the turn, so the scan is made before it is taken.
  install_claude();
  ASSERT_TRUE(linux().create("Gone", std::nullopt, "flag"));
  // A process table with one harmless process, to which the test adds a second whose command line
  // it controls.
  fake_proc({{"1", "init\0"s}});
  // A command line that is read only once the test lets it be.
  const stdfs::path cmdline = system / "proc" / "77" / "cmdline";
  stdfs::create_directories(cmdline.parent_path());
  // Opening a pipe for reading blocks until someone opens it for writing, which holds the scan at
  // a known point.
  ASSERT_EQ(::mkfifo(cmdline.c_str(), 0600), 0);
  std::thread deleting([&] { EXPECT_TRUE(linux().delete_profile("Gone", Purge::Erase)); });
  // The pipe opens for writing once the scan has opened it for reading.
  int writer = -1;
  (void)support::eventually(
      [&] { return (writer = ::open(cmdline.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
      "the delete's scan reading the command line");
  // Stays false if the lock file cannot be opened or is held, so only a lock really taken counts
  // as a free turn.
  bool turn_free = false;
  if (writer >= 0) {
    int lock = ::open(stdfs::path(paths::launchers_dir(data) / ".profiles.lock").c_str(), O_RDWR | O_CLOEXEC);
    // Must not wait: the delete is itself waiting for this test to let the pipe go, so a blocking
    // lock could hang both. An flock belongs to the open file, so one held by another thread of
    // this process refuses it too.
    turn_free = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    if (lock >= 0) ::close(lock);
    ::close(writer);  // an empty command line: the scan goes on
  }
  // Joined before any ASSERT may return from the test, since destroying a thread that is still
  // joinable ends the program.
  deleting.join();
  ASSERT_GE(writer, 0) << "the delete never read the processes";
  EXPECT_TRUE(turn_free);
  for (const auto& path : paths::profile_files(data, "gone")) EXPECT_FALSE(stdfs::exists(path)) << path;
}

TEST_F(Profiles, ANameWhoseFilesWouldNotFitIsRefusedBeforeAnythingIsWritten) {
  // The longest name made from a slug is the lock file a menu entry would have,
  // ".lumivara-<slug>.desktop.lock": 23 bytes besides the slug, so a slug of 232 bytes is the
  // longest that fits in 255.
  install_claude();
  // Needed for the names that fit: an icon and its stamp are among the files expected to exist
  // after the creation.
  install_icon_source();
  const char* too_long = "Name is too long: use at most 232 letters, numbers and spaces.";
  std::string punctuated;  // "ab-" 78 times and "c": 235 bytes of slug
  // Each ", " counts as one separator, so "Ab, " adds three bytes, "ab-", to the slug: 78 times 3
  // and the last "c" make 235, three over the limit.
  for (int i = 0; i < 78; ++i) punctuated += "Ab, ";
  punctuated += "C";
  std::string mostly_greek = "Work";  // 600 bytes of name, 4 of slug
  for (int i = 0; i < 300; ++i) mostly_greek += "\u03a9";
  struct Case {
    const char* label;
    std::string name;
    const char* error;  // none: created
  };
  const Case cases[] = {
      {"a slug at the limit", std::string(232, 'a'), nullptr},
      {"one byte over", std::string(233, 'a'), too_long},
      {"a slug as long as a whole file name", std::string(255, 'w'), too_long},
      {"a slug longer than any file name", std::string(256, 'w'), too_long},
      {"separators and punctuation as the slug counts them", punctuated, too_long},
      {"a long name of a short slug", mostly_greek, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both folders go, so that after a refusal the data home can be expected to be entirely empty.
    stdfs::remove_all(data / "lumivara");
    stdfs::remove_all(data / "applications");
    auto created = linux().create(c.name, std::nullopt, "flag");
    const std::string slug = engine::platform::slugify(c.name);
    if (c.error) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), c.error);
      // The message is evaluated only when the check fails, and then there is an entry to name; on
      // an empty folder the iterator could not be dereferenced.
      EXPECT_TRUE(stdfs::is_empty(data)) << stdfs::directory_iterator(data)->path();
      continue;
    }
    ASSERT_TRUE(created) << created.error();
    for (const auto& path : paths::profile_files(data, slug)) EXPECT_TRUE(stdfs::exists(path)) << path;
    auto listed = linux().list();
    ASSERT_EQ(listed.size(), 1u);
    // The name comes back whole, however short its slug: the limit is on the file names made from
    // the slug, not on the name.
    EXPECT_EQ(listed[0].name, c.name);
    // Deleting by the full name shows that a profile at the limit can also be found and removed
    // again with all its files.
    ASSERT_TRUE(linux().delete_profile(c.name, Purge::Erase));
    for (const auto& path : paths::profile_files(data, slug)) EXPECT_FALSE(stdfs::exists(path)) << path;
  }
}

}  // namespace linux_test
