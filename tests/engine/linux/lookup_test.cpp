// The Desktop profile platform's object and its Claude Desktop lookup: where the system's paths and
// the data home lie, the order the executable is looked for in, and how long a look-up is kept.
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
#include "threads.h"

namespace linux_test {

// The expected value joins a relative path because std::filesystem drops the left side when the
// right side is absolute: system / "/usr/bin/x" would be plain "/usr/bin/x". So system_path has to
// shed the leading slash itself, and with "/" as the root the path comes back as it went in.
TEST_F(LinuxPlatform, SystemPathsSitUnderTheSystemRoot) {
  EXPECT_EQ(engine::linux::system_path("/usr/bin/claude-desktop"), system / "usr/bin/claude-desktop");
  engine::linux::set_system_root("/");
  EXPECT_EQ(engine::linux::system_path("/usr/bin/claude-desktop"), "/usr/bin/claude-desktop");
  EXPECT_EQ(engine::linux::system_root(), "/");
}

TEST_F(LinuxPlatform, DataHomeComesFromTheEnvironment) {
  EXPECT_EQ(Linux::from_environment().data_home(), sandbox.data_home());
  EXPECT_EQ(engine::platform::active().data_home(), sandbox.data_home());
  // A relative XDG_DATA_HOME counts as unset and gives the same fallback under the home. The
  // variable changes between calls with no reset, so the data home has to follow the environment
  // of the moment.
  sandbox.set_env("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(engine::platform::active().data_home(), sandbox.home() / ".local/share");
  sandbox.unset_env("XDG_DATA_HOME");
  EXPECT_EQ(engine::platform::active().data_home(), sandbox.home() / ".local/share");
}

// The order is the custom choice, /usr/bin, /usr/lib, then what `which` prints. A candidate that
// is missing, a directory or not executable is passed over for the next one and does not end the
// search.
TEST_F(LinuxPlatform, ExecutableLookupOrder) {
  struct Case {
    const char* label;
    std::optional<std::string> custom;  // relative to the sandbox root
    bool usr_bin;
    bool usr_lib;
    bool on_path;                             // a claude-desktop on PATH
    std::optional<std::string> which_output;  // a fake `which` prints this; none: the real one
    std::optional<std::string> expected;      // relative to the sandbox root
  };
  // Rows that plant two candidates settle the order between them: "custom missing" has both system
  // paths and gets /usr/bin, "empty custom" has /usr/lib and a program on PATH and gets /usr/lib.
  const Case cases[] = {
      {"custom first", "opt/claude", true, true, false, std::nullopt, "opt/claude"},
      {"custom through a link is resolved", "links/claude", true, false, false, std::nullopt, "opt/claude"},
      {"custom missing", "opt/gone", true, true, false, std::nullopt, "system/usr/bin/claude-desktop"},
      {"custom a directory", "opt", false, true, false, std::nullopt, "system/usr/lib/claude-desktop/claude-desktop"},
      {"custom cannot run", "opt/notes", true, false, false, std::nullopt, "system/usr/bin/claude-desktop"},
      {"empty custom", "", false, true, true, std::nullopt, "system/usr/lib/claude-desktop/claude-desktop"},
      {"found on PATH", std::nullopt, false, false, true, std::nullopt, "bin/claude-desktop"},
      {"which: first line, trimmed", std::nullopt, false, false, false, "  {root}/opt/claude \r\n/other\n", "opt/claude"},
      {"which names no file", std::nullopt, false, false, false, "{root}/opt/gone\n", std::nullopt},
      {"which prints nothing", std::nullopt, false, false, false, "\n", std::nullopt},
      {"nothing anywhere", std::nullopt, false, false, false, std::nullopt, std::nullopt},
  };
  const stdfs::path root = sandbox.root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The lookup outlives a row, so without this each row would be answered with the result of the
    // one before it. The removals below likewise clear what earlier rows planted.
    engine::linux::forget_bin();
    stdfs::remove_all(system);
    stdfs::remove_all(root / "links");
    stdfs::remove(sandbox.bin() / "which");
    stdfs::remove(sandbox.bin() / "claude-desktop");
    // This program exists in every row, also in those that expect nothing, so it may be found only
    // when the custom choice or `which` names it.
    sandbox.fake_at(root / "opt" / "claude");
    Sandbox::write(root / "opt" / "notes", "not a program");
    stdfs::create_directories(root / "links");
    stdfs::create_symlink(root / "opt" / "claude", root / "links" / "claude");
    if (c.usr_bin) sandbox.fake_at(system / "usr/bin/claude-desktop");
    if (c.usr_lib) sandbox.fake_at(system / "usr/lib/claude-desktop/claude-desktop");
    if (c.on_path) sandbox.fake("claude-desktop");
    if (c.which_output) {
      std::string out = *c.which_output;
      // The table cannot know the sandbox root, so "{root}", 6 characters long, is replaced here:
      // "{root}/opt/gone\n" becomes the root followed by "/opt/gone\n".
      if (size_t at = out.find("{root}"); at != std::string::npos) out.replace(at, 6, root.string());
      sandbox.fake("which", FakeSpec{.stdout_text = out});
    }
    std::optional<std::string> custom;
    // An empty choice is passed on as it is, since root / "" would name the sandbox root, a
    // directory, and the row would no longer test an empty string. Rows without a choice pass
    // nullopt, which replaces the choice of the row before.
    if (c.custom) custom = c.custom->empty() ? "" : (root / *c.custom).string();
    ASSERT_TRUE(engine::desktop_prefs::set_custom_exe(custom));

    auto found = Linux::bin();
    EXPECT_EQ(found, c.expected ? std::optional<stdfs::path>(root / *c.expected) : std::nullopt);
    EXPECT_EQ(Linux::from_environment().claude_found(), c.expected.has_value());
  }
}

TEST_F(LinuxPlatform, TheLookupIsKeptUntilForgottenOrItsProgramGoes) {
  // With a `which` that fails, a Claude Desktop installed on the machine running the test cannot
  // turn up in the result.
  sandbox.fake("which", FakeSpec{.status = 1});
  EXPECT_EQ(Linux::bin(), std::nullopt);
  sandbox.fake_at(system / "usr/bin/claude-desktop");
  // No file is ever made at this path, so when the search does run again it passes the choice over
  // and reaches /usr/bin.
  ASSERT_TRUE(engine::desktop_prefs::set_custom_exe((sandbox.bin() / "x").string()));
  // A missing executable stays missing, and a new choice is not seen, until a repair forgets it
  // or a launch looks again.
  EXPECT_EQ(Linux::bin(), std::nullopt);
  EXPECT_FALSE(Linux::from_environment().claude_found());
  EXPECT_EQ(Linux::bin(Linux::Retry::IfNotFound), system / "usr/bin/claude-desktop");
  engine::linux::forget_bin();
  EXPECT_EQ(Linux::bin(), system / "usr/bin/claude-desktop");
  // A found program that can no longer run is looked for again, once.
  for (auto gone : {+[](const stdfs::path& p) { ::chmod(p.c_str(), 0644); }, +[](const stdfs::path& p) { stdfs::remove(p); }}) {
    // The log also holds the calls of earlier rounds, so the count is taken relative to this
    // point. The lookup just below ends at /usr/bin and adds none.
    const size_t lookups = sandbox.calls("which").size();
    sandbox.fake_at(system / "usr/bin/claude-desktop");
    engine::linux::forget_bin();
    ASSERT_EQ(Linux::bin(), system / "usr/bin/claude-desktop");
    gone(system / "usr/bin/claude-desktop");
    // The first call notices that the program is gone and searches down to `which`; the miss is
    // then kept and answers the other two. Three calls therefore add one run of `which`, not
    // three.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Linux::bin(), std::nullopt);
    EXPECT_FALSE(Linux::from_environment().claude_found());
    EXPECT_EQ(sandbox.calls("which").size(), lookups + 1);
  }
}

TEST_F(LinuxPlatform, ConcurrentFirstLookupsShareOneSearch) {
  // The first lookup's `which` waits at a named pipe until every other lookup waits for that
  // search; a lookup of its own would wait at the pipe too, and never on a lock.
  const stdfs::path release = sandbox.root() / "release";
  // Opening a named pipe for reading blocks until someone opens it for writing, which holds the
  // fake `which` without any sleep.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  sandbox.fake("which", FakeSpec{.script = "read -r _ < '" + release.string() + "'; exit 1"});
  std::vector<std::thread> threads;
  threads.emplace_back([] { EXPECT_EQ(Linux::bin(), std::nullopt); });
  // The first thread must be inside its search before the others start; otherwise one of them
  // could be the searcher.
  ASSERT_EQ(sandbox.wait_for_calls("which", 1).size(), 1u);
  // The size is fixed up front because atomics cannot be moved when a vector grows. Each starts at
  // 0, meaning its thread has not reported its id yet.
  std::vector<std::atomic<pid_t>> others(5);
  for (auto& tid : others)
    threads.emplace_back([&tid] {
      // Stored before the lookup, since the thread cannot report anything once it is blocked in
      // it.
      tid = ::gettid();
      EXPECT_EQ(Linux::bin(), std::nullopt);
    });
  EXPECT_TRUE(support::eventually(
      [&] { return std::ranges::all_of(others, [](const auto& tid) { return tid != 0 && support::waits_on_a_lock(tid); }); },
      "the other lookups waiting for the first one's search"));
  // One write is enough because a single `which` is reading; a second reader could be left waiting
  // and hang the joins.
  Sandbox::write(release, "\n");
  for (auto& t : threads) t.join();
  EXPECT_EQ(sandbox.calls("which").size(), 1u);
}

TEST_F(LinuxPlatform, LinkRoutingGoesThroughTheDataHomeAndTheLookup) {
  support::fake_desktop_programs(sandbox, {.xdg_mime = support::DesktopPrograms::XdgMime::SetsDefaults});
  // This object is made before Claude Desktop exists and is used again after it appears, so it
  // must not hold on to the first miss itself.
  Linux linux = engine::platform::active();
  EXPECT_EQ(linux.set_deeplink_broker(true).error(), "Claude Desktop not found.");
  EXPECT_FALSE(linux.deeplink_status().enabled);

  stdfs::path bin = sandbox.fake_at(system / "usr/bin/claude-desktop");
  // The refused attempt above left a kept miss, which would make the next attempt fail as well.
  engine::linux::forget_bin();
  ASSERT_TRUE(linux.set_deeplink_broker(true));
  auto status = engine::platform::active().deeplink_status();
  EXPECT_TRUE(status.active);
  EXPECT_TRUE(status.broker_installed);
  EXPECT_NE(Sandbox::read(sandbox.data_home() / "lumivara/lumivara-link.sh").find(bin.string()), std::string::npos);

  ASSERT_TRUE(engine::platform::active().set_deeplink_broker(false));
  status = engine::platform::active().deeplink_status();
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.current_handler, "com.anthropic.Claude.desktop");
}

}  // namespace linux_test
