// A purge's trash: made with its proof and its record, the folder moved in by one rename that
// replaces nothing, put back, renamed to a name of no one's and erased; found again only with its
// proof, and finishing only what it claimed.
#include "engine/common/trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/common/keyed_tag.h"
#include "sandbox.h"

namespace stdfs = std::filesystem;
namespace trash = engine::trash;
using support::Sandbox;

namespace {

class TrashTest : public support::SandboxTest {
 protected:
  stdfs::path parent() const { return sandbox.root() / "accounts"; }
  stdfs::path folder(const std::string& slug) const { return parent() / slug; }
  stdfs::path launcher(const std::string& slug) const { return parent() / "launchers" / (slug + ".sh"); }
  stdfs::path name_file(const std::string& slug) const { return parent() / "launchers" / (slug + ".name"); }
  trash::Layout layout() const {
    return {.parent = parent(), .files_of = [this](std::string_view slug) {
              const std::string s(slug);
              return std::vector<stdfs::path>{folder(s), launcher(s), name_file(s)};
            }};
  }
  void make_account(const std::string& slug) {
    Sandbox::write(folder(slug) / ".credentials.json", "{}");
    Sandbox::write(launcher(slug), "#!/bin/bash\n");
    Sandbox::write(name_file(slug), slug);
  }
  // The names in the parent folder, but the launchers' folder.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(parent()))
      if (entry.path().filename() != "launchers") out.insert(entry.path().filename().string());
    return out;
  }
  // The one trash in the parent folder, found by its form alone.
  stdfs::path the_trash() const {
    stdfs::path found;
    for (const std::string& name : names())
      if (name.starts_with(".purge-")) found = parent() / name;
    return found;
  }
};

}  // namespace

TEST_F(TrashTest, AClaimMovesTheFolderAsItIsAndNeverReplacesAnything) {
  make_account("work");
  ASSERT_TRUE(trash::claim(layout(), "work"));
  EXPECT_FALSE(stdfs::exists(folder("work")));
  ASSERT_FALSE(the_trash().empty());
  EXPECT_EQ(Sandbox::read(the_trash() / "folder" / ".credentials.json"), "{}");
  EXPECT_TRUE(trash::is_claimed(layout(), "work"));
  // Claiming takes nothing but the folder: the rest goes as the purge finishes.
  EXPECT_TRUE(stdfs::exists(launcher("work")));
  EXPECT_FALSE(trash::is_claimed(layout(), "home"));

  // A folder made again meanwhile neither goes over the claim nor is replaced by it.
  Sandbox::write(folder("work") / "new", "n");
  ASSERT_FALSE(trash::claim(layout(), "work").has_value());
  auto found = trash::Claim::find(layout(), "work");
  ASSERT_TRUE(found.has_value());
  ASSERT_FALSE(found->restore().has_value());
  EXPECT_EQ(Sandbox::read(folder("work") / "new"), "n");
  EXPECT_EQ(Sandbox::read(the_trash() / "folder" / ".credentials.json"), "{}");

  stdfs::remove_all(folder("work"));
  ASSERT_TRUE(found->restore());
  EXPECT_EQ(Sandbox::read(folder("work") / ".credentials.json"), "{}");
  EXPECT_FALSE(trash::is_claimed(layout(), "work"));
  EXPECT_EQ(names(), std::set<std::string>{"work"});

  // A folder that is gone leaves a trash without one, which marks the purge all the same.
  ASSERT_TRUE(trash::claim(layout(), "bare"));
  EXPECT_TRUE(trash::is_claimed(layout(), "bare"));
  EXPECT_FALSE(stdfs::exists(the_trash() / "folder"));
  ASSERT_TRUE(trash::Claim::find(layout(), "bare")->erase());
  EXPECT_EQ(names(), std::set<std::string>{"work"});
}

TEST_F(TrashTest, AFinishingPurgeTakesOnlyWhatItClaimed) {
  using Paths = const std::vector<stdfs::path>&;  // the folder, the launcher, the name file
  struct Case {
    const char* label;
    std::function<void(Paths)> after_claim;  // what happened between the claim and its finish
    bool holds;
    bool folder_left, launcher_left, name_left;
  };
  auto anew = [](const stdfs::path& path, const std::string& text) {
    stdfs::remove(path);
    Sandbox::write(path, text);
  };
  const Case cases[] = {
      {"nothing", [](Paths) {}, true, false, false, false},
      {"the launcher gone already", [](Paths p) { stdfs::remove(p[1]); }, true, false, false, false},
      {"a later account's launcher in the old one's place", [&](Paths p) { anew(p[1], "#!/bin/bash\n# new\n"); },
       false, false, true, false},
      {"the launcher gone and a later account's name file there",
       [&](Paths p) {
         stdfs::remove(p[1]);
         anew(p[2], "New Work");
       },
       false, false, false, true},
      {"the launcher gone and a later account's folder there, as a delete without purge leaves it",
       [&](Paths p) {
         stdfs::remove(p[1]);
         stdfs::remove(p[2]);
         Sandbox::write(p[0] / "notes.txt", "kept");
       },
       false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(parent());
    make_account("work");
    ASSERT_TRUE(trash::claim(layout(), "work"));
    c.after_claim(layout().files_of("work"));
    auto claimed = trash::Claim::find(layout(), "work");
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->holds(), c.holds);
    EXPECT_EQ(trash::is_claimed(layout(), "work"), c.holds);
    // Asked to, a finish removes only what the purge claimed.
    ASSERT_TRUE(claimed->remove(launcher("work")));
    ASSERT_TRUE(claimed->remove(name_file("work")));
    ASSERT_TRUE(claimed->erase());
    EXPECT_EQ(stdfs::exists(folder("work")), c.folder_left);
    EXPECT_EQ(stdfs::exists(launcher("work")), c.launcher_left);
    EXPECT_EQ(stdfs::exists(name_file("work")), c.name_left);
    EXPECT_EQ(names(), c.folder_left ? std::set<std::string>{"work"} : std::set<std::string>{});
  }
}

TEST_F(TrashTest, APurgeCutShortBeforeItsFolderMovedTakesOnlyThatFolder) {
  make_account("work");
  ASSERT_TRUE(trash::claim(layout(), "work"));
  // As a purge killed between making its trash and moving the folder leaves it.
  stdfs::rename(the_trash() / "folder", folder("work"));
  auto claimed = trash::Claim::find(layout(), "work");
  ASSERT_TRUE(claimed->take_folder());
  EXPECT_FALSE(stdfs::exists(folder("work")));
  EXPECT_EQ(Sandbox::read(the_trash() / "folder" / ".credentials.json"), "{}");

  // Another folder at its place is not the one claimed.
  stdfs::rename(the_trash() / "folder", sandbox.root() / "moved-away");
  Sandbox::write(folder("work") / "notes.txt", "mine");
  ASSERT_TRUE(claimed->take_folder());
  EXPECT_EQ(Sandbox::read(folder("work") / "notes.txt"), "mine");
  EXPECT_FALSE(stdfs::exists(the_trash() / "folder"));
}

TEST_F(TrashTest, OnlyTrashWithItsProofIsFound) {
  make_account("work");
  ASSERT_TRUE(trash::claim(layout(), "work"));
  const stdfs::path real = the_trash();
  const std::string claimed = real.filename().string();
  const std::string digits = engine::fs::random_digits();
  const std::string unclaimed = ".erase-" + digits + "-" + engine::fs::keyed_tag(".erase-" + digits);
  // A record copied under a tag of another slug, or with no tag at all, proves nothing.
  const std::string home_tag = engine::fs::keyed_tag(".purge-home");
  struct Case {
    std::string name;
    bool record;  // a copy of the real trash's record inside
    bool found;
  };
  const Case cases[] = {
      {claimed, true, true},
      {unclaimed, false, true},
      // As earlier versions named their trash, as a user may name a folder, as a backup brings one back.
      {".purge-work", true, false},
      {".purge-home", false, false},
      {".purge-" + home_tag, true, false},
      {".purge-0123456789abcdef", true, false},
      {".erase-4242-0", false, false},
      {".erase-2024-01", false, false},
      {".erase-" + digits + "-0123456789abcdef", false, false},
      {".erase-" + digits + "-" + engine::fs::keyed_tag(".erase-" + digits + "x"), false, false},
  };
  for (const Case& c : cases) {
    if (c.name == claimed) continue;
    Sandbox::write(parent() / c.name / "notes.txt", "the user's");
    if (c.record) stdfs::copy_file(real / "claim", parent() / c.name / "claim");
  }
  const trash::Leftovers left = trash::find(parent());
  EXPECT_EQ(left.claimed, std::vector<std::string>{"work"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool found = c.name == claimed || std::find(left.unclaimed.begin(), left.unclaimed.end(),
                                                     parent() / c.name) != left.unclaimed.end();
    EXPECT_EQ(found, c.found);
  }

  // With another user's key (another data home), none of them verifies.
  sandbox.set_env("XDG_DATA_HOME", (sandbox.root() / "another-data-home").string());
  const trash::Leftovers elsewhere = trash::find(parent());
  EXPECT_TRUE(elsewhere.claimed.empty());
  EXPECT_TRUE(elsewhere.unclaimed.empty());
}
