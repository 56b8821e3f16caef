// A purge's trash: claimed by one rename that replaces nothing, put back, renamed to a name of no
// one's and erased, and found again only under the names it makes.
#include "engine/common/trash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox.h"

namespace stdfs = std::filesystem;
using support::Sandbox;

namespace {

class TrashTest : public support::SandboxTest {
 protected:
  stdfs::path parent() const { return sandbox.root() / "accounts"; }
};

}  // namespace

TEST_F(TrashTest, AClaimMovesTheFolderAsItIsAndNeverReplacesAnything) {
  Sandbox::write(parent() / "work" / ".credentials.json", "{}");
  ASSERT_TRUE(engine::trash::claim(parent() / "work", "work"));
  EXPECT_FALSE(stdfs::exists(parent() / "work"));
  EXPECT_EQ(Sandbox::read(parent() / ".purge-work" / ".credentials.json"), "{}");
  EXPECT_TRUE(engine::trash::is_claimed(parent(), "work"));

  // A folder made again meanwhile neither goes over the claim nor is replaced by it.
  Sandbox::write(parent() / "work" / "new", "n");
  auto again = engine::trash::claim(parent() / "work", "work");
  ASSERT_FALSE(again.has_value());
  auto back = engine::trash::restore(parent() / "work", "work");
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(Sandbox::read(parent() / "work" / "new"), "n");
  EXPECT_EQ(Sandbox::read(parent() / ".purge-work" / ".credentials.json"), "{}");

  stdfs::remove_all(parent() / "work");
  ASSERT_TRUE(engine::trash::restore(parent() / "work", "work"));
  EXPECT_EQ(Sandbox::read(parent() / "work" / ".credentials.json"), "{}");
  EXPECT_FALSE(engine::trash::is_claimed(parent(), "work"));

  // A folder that is gone leaves an empty claim, which marks the purge all the same.
  ASSERT_TRUE(engine::trash::claim(parent() / "bare", "bare"));
  EXPECT_TRUE(stdfs::is_empty(parent() / ".purge-bare"));
  ASSERT_TRUE(engine::trash::unclaim_and_erase(parent(), "bare"));
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(parent())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"work"});
}

TEST_F(TrashTest, OnlyTheNamesATrashTakesAreFound) {
  struct Case {
    const char* name;
    bool claimed;
    bool unclaimed;
  };
  const Case cases[] = {
      {".purge-work", true, false},
      {".purge-work-2", true, false},
      {".erase-4242-0", false, true},
      // A lock file beside a folder whose name begins with "purge-" or "erase-", and other names.
      {".purge-work.lock", false, false},
      {".erase-4242-0.lock", false, false},
      {".erase-x-0", false, false},
      {".purge-", false, false},
      {"purge-work", false, false},
      {".lumivara-tmp-4242-0", false, false},
  };
  for (const Case& c : cases) stdfs::create_directories(parent() / c.name);
  const engine::trash::Leftovers left = engine::trash::find(parent());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const bool claimed = name.size() > 7 &&
                         std::find(left.claimed.begin(), left.claimed.end(), name.substr(7)) != left.claimed.end();
    EXPECT_EQ(claimed, c.claimed);
    EXPECT_EQ(std::find(left.unclaimed.begin(), left.unclaimed.end(), parent() / c.name) != left.unclaimed.end(),
              c.unclaimed);
  }
}
