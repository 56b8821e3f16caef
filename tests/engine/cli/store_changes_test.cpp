// CLI accounts: resolving, creating, renaming, deleting and purging accounts, on a full disk and
// many at once too.
#include "engine/cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "engine/cli/imp_linux.h"
#include "engine/ide.h"
#include "engine/common/process.h"
#include "engine/platform.h"
#include "sandbox.h"
#include "store_fixture.h"
#include "turn_waits.h"

using namespace engine::cli;
using cli_test::CliTest;
using engine::json::Json;
using support::Sandbox;
namespace stdfs = std::filesystem;
namespace imp = engine::cli::imp_linux;

// ---- Resolving, creating, renaming, deleting ----

TEST_F(CliTest, ResolveSlug) {
  ASSERT_TRUE(create("Work Stuff").has_value());
  EXPECT_EQ(resolve_slug("Work Stuff"), "work-stuff");
  EXPECT_EQ(resolve_slug("work-stuff"), "work-stuff");
  ASSERT_TRUE(engine::cli::rename("Work Stuff", "Job").has_value());
  EXPECT_EQ(resolve_slug("Job"), "work-stuff");
  EXPECT_EQ(resolve_slug(" Job"), "job");  // the input is not trimmed
  EXPECT_EQ(resolve_slug("job"), "job");   // nor case-folded against the name file
  EXPECT_EQ(resolve_slug("Nobody"), "nobody");
  EXPECT_EQ(resolve_slug("!!!"), "");
  // An account left by an earlier version under the slug another one's name makes: the name
  // stays with the account shown under it.
  plant("job", "Other");
  EXPECT_EQ(resolve_slug("Job"), "work-stuff");
  EXPECT_EQ(resolve_slug("job"), "job");
  EXPECT_EQ(resolve_slug("Other"), "job");
}

TEST_F(CliTest, CreateWritesAccountAndRefuses) {
  ASSERT_TRUE(create("  Work  ").has_value());
  EXPECT_TRUE(stdfs::is_directory(dir("work")));
  EXPECT_EQ(Sandbox::read(name_file("work")), "  Work  ");  // as passed; a listing trims it

  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"!!!", "Name must contain letters or numbers."},
      {"", "Name must contain letters or numbers."},
      {"Work", "CLI account already exists: Work"},
      {"WORK!", "CLI account already exists: WORK!"},
      {"Launchers", "CLI account already exists: Launchers"},
      {"tab\there", "A profile name cannot contain line breaks or control characters."},
      {"line\nbreak", "A profile name cannot contain line breaks or control characters."},
      {"del\x7f", "A profile name cannot contain line breaks or control characters."},
      {"c1\u0085", "A profile name cannot contain line breaks or control characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Sandbox::read(name_file("work"));
    auto created = create(c.name);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.error);
    EXPECT_EQ(Sandbox::read(name_file("work")), before);
  }
  // Nothing was written for the refused names.
  EXPECT_FALSE(stdfs::exists(dir("tab-here")));
  EXPECT_FALSE(stdfs::exists(dir("line-break")));
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"launchers", "work"}));
}

TEST_F(CliTest, ANameWhoseFilesWouldNotFitIsRefusedByCreateAndRenameAlike) {
  // The longest name made from a slug is the lock file of its name file, ".<slug>.name.lock": 11
  // bytes besides the slug, so a slug of 244 bytes is the longest that fits in 255. A rename keeps
  // the slug, but takes the same limit: a name of any length would go into the launcher three
  // times and into every listing.
  const char* too_long = "Name is too long: use at most 244 letters, numbers and spaces.";
  std::string spaced;  // "a-" 122 times and "b": 245 bytes of slug
  for (int i = 0; i < 122; ++i) spaced += "A  ";
  spaced += "B";
  struct Case {
    const char* label;
    std::string name;
    const char* error;  // none: created, and a rename to it succeeds
  };
  const Case cases[] = {
      {"a slug at the limit", std::string(244, 'a'), nullptr},
      {"one byte over", std::string(245, 'a'), too_long},
      {"a slug as long as a whole file name", std::string(255, 'w'), too_long},
      {"a slug longer than any file name", std::string(256, 'w'), too_long},
      {"separators as the slug counts them", spaced, too_long},
      {"ten megabytes", std::string(10 << 20, 'x'), too_long},
  };
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(sandbox.data_home()))
      out.push_back(stdfs::relative(entry.path(), sandbox.data_home()));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(sandbox.data_home() / "lumivara");
    auto created = create(c.name);
    const std::string slug = engine::platform::slugify(c.name);
    if (c.error) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), c.error);
      EXPECT_EQ(entries(), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(created.has_value()) << created.error();
      ASSERT_EQ(names(list()), std::vector<std::string>{c.name});
      ASSERT_TRUE(delete_account(c.name, Purge::Erase).has_value());
      EXPECT_FALSE(stdfs::exists(dir(slug)));
    }

    ASSERT_TRUE(create("Work").has_value());
    const auto before = entries();
    const std::string launcher_before = Sandbox::read(launcher("work"));
    auto renamed = engine::cli::rename("Work", c.name);
    if (c.error) {
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(renamed.error(), c.error);
      EXPECT_EQ(Sandbox::read(name_file("work")), "Work");
      EXPECT_EQ(Sandbox::read(launcher("work")), launcher_before);
      EXPECT_EQ(names(list()), std::vector<std::string>{"Work"});
    } else {
      ASSERT_TRUE(renamed.has_value()) << renamed.error();
      EXPECT_EQ(Sandbox::read(name_file("work")), c.name);
      EXPECT_EQ(names(list()), std::vector<std::string>{c.name});
      EXPECT_EQ(resolve_slug(c.name), "work");
    }
    EXPECT_EQ(entries(), before);
  }
}

TEST_F(CliTest, CreateReusesALeftOverDirectory) {
  Sandbox::write(dir("work") / ".credentials.json", "{}");
  ASSERT_TRUE(create("Work").has_value());
  EXPECT_EQ(Sandbox::read(dir("work") / ".credentials.json"), "{}");
}

TEST_F(CliTest, RenameKeepsTheSlugAndRefuses) {
  ASSERT_TRUE(create("Work").has_value());
  ASSERT_TRUE(create("Home").has_value());
  ASSERT_TRUE(engine::cli::rename("Work", "  Job  ").has_value());
  EXPECT_EQ(Sandbox::read(name_file("work")), "Job");
  EXPECT_NE(Sandbox::read(launcher("work")).find("launcher for \"Job\""), std::string::npos);
  ASSERT_TRUE(engine::cli::rename("Job", "!!!").has_value());
  ASSERT_TRUE(engine::cli::rename("work", "WORK").has_value());  // its own slug is no clash

  struct Case {
    const char* old_name;
    const char* new_name;
    const char* error;
  };
  const Case cases[] = {
      {"Nobody", "X", "No such CLI account: Nobody"},
      {"WORK", "   ", "Name must contain letters or numbers."},
      {"WORK", "", "Name must contain letters or numbers."},
      {"WORK", "a\nb", "A profile name cannot contain line breaks or control characters."},
      {"WORK", "  home ", "CLI account already exists:   home "},
      {"WORK", "HOME!", "CLI account already exists: HOME!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_name);
    auto renamed = engine::cli::rename(c.old_name, c.new_name);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), c.error);
    EXPECT_EQ(Sandbox::read(name_file("work")), "WORK");
  }
  EXPECT_EQ(resolve_slug("Home"), "home");
}

TEST_F(CliTest, ADisplayNameAnotherAccountShowsIsRefused) {
  // Two accounts under one name would leave one unreachable: a delete by that name could then
  // purge the other one's sign-in.
  ASSERT_TRUE(create("Work").has_value());
  ASSERT_TRUE(create("Home").has_value());
  ASSERT_TRUE(engine::cli::rename("Work", "Job").has_value());
  auto created = create(" Job ");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "CLI account already exists:  Job ");
  EXPECT_FALSE(stdfs::exists(dir("job")));
  auto renamed = engine::cli::rename("Home", "Job");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), "CLI account already exists: Job");
  EXPECT_EQ(resolve_slug("Job"), "work");
  ASSERT_TRUE(engine::cli::rename("Job", " Job ").has_value());  // its own name is no clash
}

TEST_F(CliTest, DeleteWithAndWithoutPurge) {
  ASSERT_TRUE(create("Keep").has_value());
  Sandbox::write(dir("keep") / ".credentials.json", "{}");
  ASSERT_TRUE(delete_account("Keep", Purge::Keep).has_value());
  EXPECT_FALSE(stdfs::exists(launcher("keep")));
  EXPECT_FALSE(stdfs::exists(name_file("keep")));
  EXPECT_TRUE(stdfs::exists(dir("keep") / ".credentials.json"));
  auto again = delete_account("Keep", Purge::Erase);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "No such CLI account: Keep");

  // Purge removes links as links: what they point at stays.
  ASSERT_TRUE(create("Gone").has_value());
  Sandbox::write(sandbox.root() / "outside" / "precious", "keep me");
  Sandbox::write(dir("gone") / "projects" / "p" / "t.jsonl", "{}");
  stdfs::create_symlink(sandbox.root() / "outside", dir("gone") / "projects" / "link-dir");
  stdfs::create_symlink(sandbox.root() / "outside" / "precious", dir("gone") / "link-file");
  ASSERT_TRUE(engine::cli::rename("Gone", "Renamed").has_value());
  ASSERT_TRUE(delete_account("Renamed", Purge::Erase).has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir("gone"))));
  EXPECT_FALSE(stdfs::exists(launcher("gone")));
  EXPECT_EQ(Sandbox::read(sandbox.root() / "outside" / "precious"), "keep me");

  // An account directory that is itself a link: the link goes, its target stays.
  ASSERT_TRUE(create("Linked").has_value());
  stdfs::remove(dir("linked"));
  stdfs::create_symlink(sandbox.root() / "outside", dir("linked"));
  ASSERT_TRUE(delete_account("linked", Purge::Erase).has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir("linked"))));
  EXPECT_EQ(Sandbox::read(sandbox.root() / "outside" / "precious"), "keep me");

  // A directory that is already gone is no failure.
  ASSERT_TRUE(create("Bare").has_value());
  stdfs::remove(dir("bare"));
  EXPECT_TRUE(delete_account("Bare", Purge::Erase).has_value());
  EXPECT_FALSE(stdfs::exists(launcher("bare")));
}

TEST_F(CliTest, APurgeTakesTheAccountsSavedModelsWorkspacesAndLaunchHistoryAlong) {
  // Kept under the slug, they would go to the next account of the same name. A delete without
  // purge keeps them for it, as it keeps the folder; another account keeps its own either way.
  for (const char* name : {"Work", "Home"}) {
    ASSERT_TRUE(create(name).has_value());
    const std::string slug = engine::platform::slugify(name);
    ASSERT_TRUE(add_provider_model(name, "m", std::nullopt).has_value());
    push_launch_location(slug, "/p");
    ASSERT_TRUE(engine::ide::save_workspace(slug, name, "terminal", "Terminal", "/p", 1).has_value());
  }
  // Entries of Work's that do not read go with the rest of its own.
  auto add_unread = [&](const char* file, const std::function<void(Json&)>& add) {
    Json document = Json::parse(Sandbox::read(sandbox.cli_root() / file));
    add(document);
    Sandbox::write(sandbox.cli_root() / file, document.dump());
  };
  add_unread("models.json", [](Json& d) { d["work"].push_back(Json{{"id", "bad"}, {"label", 5}}); });
  add_unread("launch-history.json", [](Json& d) { d["work"].push_back(nullptr); });
  add_unread("workspaces.json", [](Json& d) { d.push_back(Json{{"id", 5}, {"account_slug", "work"}}); });
  // Saved models, launch folders and workspaces of a slug, as read and as kept in the files.
  auto kept = [&](const std::string& slug) {
    size_t count = load_models_at(sandbox.cli_root() / "models.json")[slug].size() + get_launch_history(slug).size();
    for (const auto& w : engine::ide::list_workspaces()) count += w.account_slug == slug;
    return count;
  };
  auto unread_of_work = [&] {
    const Json models = Json::parse(Sandbox::read(sandbox.cli_root() / "models.json"));
    const Json history = Json::parse(Sandbox::read(sandbox.cli_root() / "launch-history.json"));
    size_t count = models.contains("work") + history.contains("work");
    for (const Json& w : Json::parse(Sandbox::read(sandbox.cli_root() / "workspaces.json")))
      count += w.value("account_slug", "") == "work";
    return count;
  };
  struct Case {
    const char* label;
    Purge purge;
    size_t left;         // of Work's, for its next account
    size_t left_in_files;  // its lists and workspaces in the files, those that do not read included
  };
  const Case cases[] = {{"a delete without purge", Purge::Keep, 3, 4}, {"a purge", Purge::Erase, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(delete_account("Work", c.purge).has_value());
    ASSERT_TRUE(create("Work").has_value());
    EXPECT_EQ(kept("work"), c.left);
    EXPECT_EQ(unread_of_work(), c.left_in_files);
    EXPECT_EQ(list_provider_models("Work")->size(), c.left == 0 ? 0u : 1u);
    EXPECT_EQ(kept("home"), 3u);
  }
}

TEST_F(CliTest, APurgeThatFailsPartWayLeavesTheAccountDeletedAndSaysWhatIsLeft) {
  ASSERT_TRUE(create("Stuck").has_value());
  Sandbox::write(dir("stuck") / ".credentials.json", "{}");
  stdfs::path pinned = dir("stuck") / "projects" / "pinned";
  Sandbox::write(pinned, "x");
  // An immutable file cannot be removed, not even by root.
  sandbox.use_real("chattr");
  if (std::system(("chattr +i '" + pinned.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system does not take the immutable flag (chattr +i)";
  struct Unpin {
    stdfs::path path;
    ~Unpin() { (void)std::system(("chattr -i '" + path.string() + "'").c_str()); }
  } unpin{pinned};
  auto deleted = delete_account("Stuck", Purge::Erase);
  ASSERT_FALSE(deleted.has_value());
  // The folder left view before anything else went, and waits to be erased under a name of no one's.
  std::vector<stdfs::path> waiting;
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root()))
    if (entry.path().filename().string().starts_with(".erase-")) waiting.push_back(entry.path());
  ASSERT_EQ(waiting.size(), 1u);
  unpin.path = waiting[0] / "projects" / "pinned";
  EXPECT_EQ(deleted.error(), "Stuck is deleted, but not all of its folder could be erased. Could not erase " +
                                 unpin.path.string() + ": Operation not permitted");
  EXPECT_FALSE(stdfs::exists(launcher("stuck")));
  EXPECT_FALSE(stdfs::exists(name_file("stuck")));
  EXPECT_TRUE(list().empty());
  // Nothing reaches the old folder again: an account of the same name starts signed out.
  ASSERT_TRUE(create("Stuck").has_value());
  EXPECT_FALSE(stdfs::exists(dir("stuck") / ".credentials.json"));
  // Once the file may go, the next listing erases the rest.
  (void)std::system(("chattr -i '" + unpin.path.string() + "'").c_str());
  EXPECT_EQ(names(list()), std::vector<std::string>{"Stuck"});
  EXPECT_FALSE(stdfs::exists(waiting[0]));

  // A launcher that cannot be removed keeps the account listed under its own name, its data whole.
  ASSERT_TRUE(create("Held").has_value());
  ASSERT_TRUE(engine::cli::rename("Held", "Still Held").has_value());
  Sandbox::write(dir("held") / ".credentials.json", "{}");
  ASSERT_EQ(std::system(("chattr +i '" + launcher("held").string() + "'").c_str()), 0);
  Unpin unpin_launcher{launcher("held")};
  auto refused = delete_account("Still Held", Purge::Erase);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Could not delete Still Held: Operation not permitted");
  EXPECT_TRUE(stdfs::exists(dir("held") / ".credentials.json"));
  auto listed = list();
  const CliProfile* held = find(listed, "held");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->name, "Still Held");
  EXPECT_TRUE(held->logged_in);
}

TEST_F(CliTest, RefreshLauncherOnlyForExistingAccounts) {
  refresh_launcher("Ghost", "ghost");
  EXPECT_FALSE(stdfs::exists(launcher("ghost")));
  plant("real");
  refresh_launcher("Real Name", "real");
  EXPECT_EQ(Sandbox::read(name_file("real")), "Real Name");
  EXPECT_NE(Sandbox::read(launcher("real")).find("Lumivara account: Real Name"), std::string::npos);
}

TEST_F(CliTest, CredentialsText) {
  EXPECT_EQ(read_credentials_json("work"), std::nullopt);
  Sandbox::write(dir("work") / ".credentials.json", R"({"claudeAiOauth":{}})");
  EXPECT_EQ(read_credentials_json("work"), R"({"claudeAiOauth":{}})");
  EXPECT_TRUE(imp::login_present("work"));
  stdfs::create_directories(dir("dir") / ".credentials.json");
  EXPECT_FALSE(imp::login_present("dir"));
}

// The requests of one process, however many come at once, queue for the accounts' turn: none of
// them is told that another process is busy, even with no time at all allowed for waiting.
TEST_F(CliTest, ManyCreatesOfOneProcessAllHaveTheirTurn) {
  ASSERT_TRUE(create("First").has_value());
  support::LockWaitLimit limit(std::chrono::milliseconds(0));
  constexpr size_t k_creates = 32;
  support::TurnWaits waits(sandbox.cli_root() / "launchers" / "accounts");
  std::vector<std::string> outcomes(k_creates);
  std::vector<std::thread> creates;
  {
    // Held until every create waits behind it.
    auto turn = hold_accounts();
    ASSERT_TRUE(turn.has_value());
    for (size_t i = 0; i < k_creates; ++i)
      creates.emplace_back([&outcomes, i] {
        auto made = create("Account " + std::to_string(i));
        outcomes[i] = made ? "made" : made.error();
      });
    EXPECT_TRUE(waits.wait_until(k_creates));
  }
  for (auto& thread : creates) thread.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(k_creates, "made"));
  EXPECT_EQ(list().size(), k_creates + 1);
}

namespace {

// The data home on a small tmpfs of its own, so that a test can fill it up.
class FullDiskTest : public CliTest {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", sandbox.data_home().c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs on the data home here: " << std::strerror(errno);
    m_mounted = true;
  }
  void TearDown() override {
    if (m_mounted) ::umount2(sandbox.data_home().c_str(), MNT_DETACH);
  }
  // Fills the file system up, then frees `pages` pages of 4 KiB again.
  void fill_leaving(size_t pages) {
    stdfs::path filler = sandbox.data_home() / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    off_t size = 0;
    while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) size += 4096;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(4096 * pages)), 0);
    ::close(fd);
  }
  // Every path below the data home, the filler aside.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(sandbox.data_home()))
      if (entry.path().filename() != "filler") out.push_back(stdfs::relative(entry.path(), sandbox.data_home()));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  bool m_mounted = false;
};

}  // namespace

TEST_F(FullDiskTest, ARefusedCreateChangesNothingAndLeavesNothing) {
  // One page free takes the launcher but not the name file after it.
  for (size_t free_pages : {0, 1}) {
    SCOPED_TRACE(free_pages);
    stdfs::remove_all(sandbox.cli_root());
    stdfs::remove(sandbox.data_home() / "filler");
    ASSERT_TRUE(create("Home").has_value());
    fill_leaving(free_pages);
    const auto before = entries();
    auto created = create("Work");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "Could not create the CLI account Work: No space left on device");
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(names(list()), std::vector<std::string>{"Home"});
  }
}
