// The listing the process shares: one in which nothing changed answers from the last one, and
// every change a listing must see is seen by the very next one, as a listing made afresh sees it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include "engine/deeplink_linux.h"
#include "engine/desktop_prefs.h"
#include "linux_fixture.h"

namespace linux_test {

namespace {

using engine::platform::Profile;

const std::string k_invoke = std::string(LUMIVARA_BUILD_DIR) + "/lumivara-invoke";

// Gives a pointer into `listed` itself, or null when no profile has the slug, so the result is
// good only while that vector lives unchanged.
const Profile* find(const std::vector<Profile>& listed, const std::string& slug) {
  auto it = std::find_if(listed.begin(), listed.end(), [&](const Profile& p) { return p.slug == slug; });
  return it == listed.end() ? nullptr : &*it;
}

// Read under the cache's own mutex. The tests compare it with an earlier reading rather than with
// a fixed number, since SetUp and settle() make listings too.
uint64_t made() {
  std::lock_guard lock(engine::linux::LISTING_CACHE.mutex);
  return engine::linux::LISTING_CACHE.made;
}

uint64_t reused() {
  std::lock_guard lock(engine::linux::LISTING_CACHE.mutex);
  return engine::linux::LISTING_CACHE.reused;
}

// Rewrites a file through a temporary beside it and a rename, as editors and tools do.
void replace_by_rename(const stdfs::path& file, const std::string& text) {
  // Lying in the same folder, the temporary can be renamed over the file in one step. The name
  // then belongs to a new inode, so a watch held on the old file alone would miss the later text.
  const stdfs::path temporary = file.string() + ".new";
  Sandbox::write(temporary, text);
  stdfs::rename(temporary, file);
}

// Starts with two profiles on disk, `work` and `home`, and reads the counters of the process-wide
// cache to tell a reused listing from one made anew. Tests call settle() first, make a change,
// then list.
class Listing : public Profiles {
 protected:
  void SetUp() override {
    Profiles::SetUp();
    install_claude();
    install_icon_source();
    // Found by another process too, which looks at the real system's paths.
    ASSERT_TRUE(engine::desktop_prefs::set_custom_exe(bin.string()));
    engine::linux::forget_bin();
    ASSERT_TRUE(linux().create("Work", "teal", "flag"));
    ASSERT_TRUE(linux().create("Home", "red", "flag"));
  }

  // Lists until a listing answers from the last one, which it must within a few: the first after
  // a change writes what drifted, and the next reads that once more.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      // Taken anew in each round, so a rise can only come from the listing made in that round.
      const uint64_t before = reused();
      (void)linux().list();
      if (reused() > before) return;
    }
    // Not fatal: the test goes on after this, and its later counts may then fail as well.
    ADD_FAILURE() << "no listing answered from the last one";
  }

  // The listing made by looking at every profile, the last one put aside.
  std::vector<Profile> afresh() {
    {
      // The inner block lets go of the mutex before list() runs, leaving the listing free to lock
      // the cache itself.
      std::lock_guard lock(engine::linux::LISTING_CACHE.mutex);
      engine::linux::LISTING_CACHE.off = true;
    }
    auto listed = linux().list();
    std::lock_guard lock(engine::linux::LISTING_CACHE.mutex);
    // Put back before returning, or later listings would pass over the last one too and settle()
    // would never see a reuse.
    engine::linux::LISTING_CACHE.off = false;
    return listed;
  }

  // Runs the built `lumivara-invoke` as a process of its own, with the arguments as JSON. This
  // process's cache shares no memory with it, so the change has to be noticed from what it leaves
  // on disk.
  std::string invoke(const std::string& command, const std::string& args) {
    const support::Ran ran = support::run({k_invoke, command, args}, sandbox.tmp());
    EXPECT_EQ(ran.status, 0) << ran.output;
    return ran.output;
  }
};

}  // namespace

TEST_F(Listing, EveryChangeIsSeenByTheNextListing) {
  const stdfs::path moved_bin = system / "usr/lib/claude-desktop/claude-desktop";
  // Some `expect`s look at the listing, others at files the listing must have put right. A failed
  // ASSERT inside a `change` leaves only that lambda, so its `expect` still runs.
  struct Case {
    const char* label;
    std::function<void()> change;
    std::function<void(const std::vector<Profile>&)> expect;
  };
  // The cases share one data home and build on each other, so their order matters: `fourth` is
  // created, recoloured, and later loses its launcher, and `Third` is deleted after being created
  // in the first case.
  const Case cases[] = {
      {"a profile created", [&] { ASSERT_TRUE(linux().create("Third", "blue", "flag")); },
       [](const auto& listed) { EXPECT_TRUE(find(listed, "third")); }},
      {"a profile created by another process", [&] { invoke("create_profile", R"({"name":"Fourth"})"); },
       [](const auto& listed) { EXPECT_TRUE(find(listed, "fourth")); }},
      {"recoloured by another process",
       [&] { invoke("set_profile_color", R"({"name":"Fourth","color":"10B981"})"); },
       [](const auto& listed) { EXPECT_EQ(find(listed, "fourth")->tint, "#10B981"); }},
      {"recoloured", [&] { ASSERT_TRUE(linux().set_color("Work", "3B82F6")); },
       [](const auto& listed) { EXPECT_EQ(find(listed, "work")->tint, "#3B82F6"); }},
      {"renamed by hand", [&] { Sandbox::write(paths::name_path(data, "work"), "Job"); },
       [](const auto& listed) { EXPECT_EQ(find(listed, "work")->name, "Job"); }},
      {"a name file replaced by a rename", [&] { replace_by_rename(paths::name_path(data, "work"), "Task"); },
       [](const auto& listed) { EXPECT_EQ(find(listed, "work")->name, "Task"); }},
      {"a tint file removed by hand", [&] { stdfs::remove(paths::tint_path(data, "home")); },
       [](const auto& listed) { EXPECT_EQ(find(listed, "home")->tint, std::nullopt); }},
      {"a tint file replaced by a rename", [&] { replace_by_rename(paths::tint_path(data, "home"), "#22C55E"); },
       [](const auto& listed) { EXPECT_EQ(find(listed, "home")->tint, "#22C55E"); }},
      {"a launcher edited by hand",
       [&] { Sandbox::write(launcher("home"), Sandbox::read(launcher("home")) + "# edited\n"); },
       [&](const auto&) { EXPECT_EQ(Sandbox::read(launcher("home")), linux().expected_launcher("Home", "home", bin)); }},
      {"an icon removed by hand", [&] { stdfs::remove(icon("work")); },
       [&](const auto&) { EXPECT_EQ(Sandbox::read(icon("work")), tinted("3B82F6")); }},
      {"a menu entry removed by hand", [&] { stdfs::remove(entry("home")); },
       [&](const auto&) { EXPECT_TRUE(stdfs::exists(entry("home"))); }},
      {"a plan-usage history written",
       [&] {
         // Of the two readings in the sample, the 42.5 is the one expected back, rounded up to 43.
         Sandbox::write(data_dir("home") / "plan-usage-history.json",
                        R"({"samples":[{"t":1700000000000,"u":{"fh":42.5,"sd":7}}]})");
       },
       [](const auto& listed) { EXPECT_EQ(find(listed, "home")->session_usage_pct, 43u); }},
      {"isolation switched on by hand", [&] { Sandbox::write(data_dir("home") / ".claude-code-isolated", ""); },
       [&](const auto& listed) {
         EXPECT_EQ(find(listed, "home")->claude_config_path, (data_dir("home") / "claude-config").string());
       }},
      {"a profile deleted", [&] { ASSERT_TRUE(linux().delete_profile("Third", Purge::Erase)); },
       [](const auto& listed) { EXPECT_FALSE(find(listed, "third")); }},
      {"a launcher removed by hand", [&] { stdfs::remove(launcher("fourth")); },
       [](const auto& listed) { EXPECT_FALSE(find(listed, "fourth")); }},
      {"a data directory replaced by a link",
       [&] {
         // The path stays the same while what stands there turns from a folder into a link to it,
         // so the profile must still be listed.
         stdfs::rename(data_dir("work"), sandbox.root() / "elsewhere");
         stdfs::create_directory_symlink(sandbox.root() / "elsewhere", data_dir("work"));
       },
       [](const auto& listed) { EXPECT_TRUE(find(listed, "work")); }},
      {"the launchers folder replaced by a link",
       [&] {
         // Two remain by now, `work` and `home`: `third` was deleted and `fourth` lost its
         // launcher. The cases after this one reach the launchers through the link.
         stdfs::rename(paths::launchers_dir(data), sandbox.root() / "launchers");
         stdfs::create_directory_symlink(sandbox.root() / "launchers", paths::launchers_dir(data));
       },
       [](const auto& listed) { EXPECT_EQ(listed.size(), 2u); }},
      {"a profile starting",
       [&] {
         // The `s` suffix keeps the NUL bytes that end each argument in a cmdline; a plain literal
         // would be cut at the first one and lose the data directory that ties pid 42 to `home`.
         fake_proc({{"1", "init\0"s}, {"42", "claude-desktop\0"s + user_data_arg("home") + "\0"s}});
         engine::linux::invalidate_running_cache();
       },
       [](const auto& listed) { EXPECT_TRUE(find(listed, "home")->running); }},
      {"a profile ending",
       [&] {
         fake_proc({{"1", "init\0"s}});
         engine::linux::invalidate_running_cache();
       },
       [](const auto& listed) { EXPECT_FALSE(find(listed, "home")->running); }},
      {"Claude Desktop moving",
       [&] {
         stdfs::create_directories(moved_bin.parent_path());
         stdfs::rename(bin, moved_bin);
       },
       [&](const auto&) {
         // `bin` still holds the old path, so the launcher can only contain the new one if the
         // listing found the moved program and rewrote it.
         EXPECT_NE(Sandbox::read(launcher("home")).find(moved_bin.string()), std::string::npos);
       }},
      {"Claude Desktop going", [&] { stdfs::remove(moved_bin); },
       [](const auto& listed) { EXPECT_EQ(listed.size(), 2u); }},
      {"Claude Desktop appearing", [&] { sandbox.fake_at(moved_bin); },
       [](const auto& listed) { EXPECT_EQ(listed.size(), 2u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without a listing ready for reuse, the next one would be made anew anyway, and the case
    // would pass even if the change went unnoticed.
    settle();
    c.change();
    const auto seen = linux().list();
    // Comes before afresh(), which looks at the profiles again and could itself mend a launcher or
    // icon that the first listing had left wrong.
    c.expect(seen);
    // Covers the fields and profiles the case's own `expect` does not look at.
    EXPECT_EQ(seen, afresh());
  }
}

TEST_F(Listing, ListingsThatComeTogetherMakeOne) {
  settle();
  const uint64_t before = made();
  auto first = linux().list();
  auto usage_skipped = linux().list(engine::linux::PlanUsage::Skip);
  auto shared = linux().shared_list();
  // Three calls that want different things, and none of them made a listing: the settled one
  // served them.
  EXPECT_EQ(made(), before);
  ASSERT_TRUE(shared->readings);
  ASSERT_EQ(shared->readings->size(), 2u);
  EXPECT_EQ(shared->profiles, first);
  // Names and paths alone, as a caller that skips the plan usage asks.
  for (const auto& profile : usage_skipped) EXPECT_EQ(profile.session_usage_pct, std::nullopt);
}

TEST_F(Listing, AChangeThatDoesNotCountLeavesTheListingAsItWas) {
  // The page's storage and the CLI accounts live beside the profiles' folders; a turn's lock file
  // is opened by whoever takes it.
  settle();
  const uint64_t before = made();
  Sandbox::write(data / "lumivara" / "webview" / "storage", "x");
  Sandbox::write(data / "lumivara" / "unrelated", "x");
  // Unlike the two files above, this one lands in the launchers folder, where other changes do
  // count, so the folder alone cannot decide.
  Sandbox::write(paths::launchers_dir(data) / ".other.lock", "");
  EXPECT_EQ(linux().list(), afresh());
  // The one allowed is afresh()'s own, so the plain list() must have added none.
  EXPECT_EQ(made(), before + 1) << "only the listing made afresh on purpose";
}

TEST_F(Listing, AnOverflowedQueueMakesTheListingAfresh) {
  // Notices of files that do not count, so many that the kernel drops the rest and says so.
  unsigned queued = 0;
  // Stays 0 if the file cannot be read, which skips the test; the upper bound keeps the loop below
  // from running too long.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued == 0 || queued > 200000) GTEST_SKIP() << "the kernel's queue of notices holds " << queued;
  settle();
  const uint64_t before = made();
  const stdfs::path beside = data / "lumivara";
  for (unsigned i = 0; i < queued; ++i) {
    // A new name each time, because inotify merges a notice identical to the last one still
    // unread, and the queue would then not fill.
    const stdfs::path file = beside / ("x" + std::to_string(i));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(file.c_str());
  }
  (void)linux().list();
  // These names alone call for no new listing, so the one made comes from the overflow: a change
  // that counts could be among the dropped notices.
  EXPECT_EQ(made(), before + 1);
}

TEST_F(Listing, TicksAndListingsRunXdgMimeOncePerChange) {
  // An xdg-mime that succeeds and writes nothing, as where the desktop keeps its handlers
  // elsewhere: the files read back never name the broker.
  sandbox.fake("xdg-mime");
  stdfs::remove(sandbox.config_home() / "mimeapps.list");
  // Link handling must be on, or the counts below would prove nothing.
  ASSERT_TRUE(engine::deeplink_linux::status(data).enabled);
  const size_t before = sandbox.calls("xdg-mime").size();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) {
    linux().tick_background();
    (void)linux().list();
  }
  const std::string said = testing::internal::GetCapturedStderr();
  // One run across ten ticks and ten listings: a try that left no trace in the files is not
  // repeated while they stay the same.
  EXPECT_EQ(sandbox.calls("xdg-mime").size() - before, 1u);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // Naming another handler for the scheme is a real change to the file, so one more try is due.
  Sandbox::write(sandbox.config_home() / "mimeapps.list", "[Default Applications]\nx-scheme-handler/claude=x.desktop\n");
  for (int i = 0; i < 10; ++i) {
    linux().tick_background();
    (void)linux().list();
  }
  // Counted from the same start as before: one run for the missing file and one for the new text.
  EXPECT_EQ(sandbox.calls("xdg-mime").size() - before, 2u);
}

}  // namespace linux_test
