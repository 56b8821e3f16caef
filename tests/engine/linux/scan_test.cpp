// The Claude Desktop process scan: what it reads of /proc, the scan listings share, a profile's processes.
#include <memory>
#include <mutex>

#include "engine/desktop_prefs.h"
#include "linux_fixture.h"

namespace linux_test {

TEST_F(Profiles, TheScanReadsTheCurrentUsersProcesses) {
  fake_proc({{"1", "init\0"s},
             {"42", "claude-desktop\0--user-data-dir=/w\0"s},
             {"self", "skipped\0"s},
             {"12a", "skipped\0"s},
             {"7", ""}});
  stdfs::create_directories(system / "proc/99");  // ended: no cmdline
  auto scan = Linux::all_cmdlines();
  std::sort(scan.begin(), scan.end(), [](const ScanEntry& a, const ScanEntry& b) { return a.pid < b.pid; });
  EXPECT_EQ(scan, (std::vector<ScanEntry>{{"1", "init\0"s}, {"42", "claude-desktop\0--user-data-dir=/w\0"s}, {"7", ""}}));

  if (geteuid() == 0) {
    // Another user's processes are neither listed nor signalled; as in the real /proc, the
    // directory and its files have the process's owner.
    ASSERT_EQ(chown((system / "proc/42").c_str(), 4321, 4321), 0);
    ASSERT_EQ(chown((system / "proc/42/cmdline").c_str(), 4321, 4321), 0);
    scan = Linux::all_cmdlines();
    EXPECT_TRUE(std::none_of(scan.begin(), scan.end(), [](const ScanEntry& e) { return e.pid == "42"; }));
    sandbox.fake("kill");
    engine::linux::signal({"42", "7", "1"}, "-KILL");
    ASSERT_EQ(sandbox.calls("kill").size(), 1u);
    EXPECT_EQ(sandbox.calls("kill")[0].args(), (std::vector<std::string>{"-KILL", "7", "1"}));
    engine::linux::signal({"42"}, "-TERM");
    EXPECT_EQ(sandbox.calls("kill").size(), 1u);
  }
  stdfs::remove_all(system / "proc");
  EXPECT_TRUE(Linux::all_cmdlines().empty());
}

TEST_F(Profiles, SignalWithNoProcessRunsNothing) {
  sandbox.fake("kill");
  engine::linux::signal({}, "-TERM");
  EXPECT_TRUE(sandbox.calls("kill").empty());
}

TEST_F(Profiles, ProfilePidsTellMainProcessesFromHelpers) {
  const std::string work = "--user-data-dir=" + data_dir("work").string() + "\0"s;
  const std::string work2 = "--user-data-dir=" + data_dir("work-2").string() + "\0"s;
  fake_proc({{"10", "/usr/bin/claude-desktop\0"s + work},
             {"11", "/usr/bin/claude-desktop\0--type=renderer\0"s + work},
             {"12", "/usr/bin/claude-desktop\0"s + work + "--type=gpu-process\0"s},
             {"13", "--type=zygote\0"s},
             {"20", "claude-desktop\0"s + work2},
             {"30", "/opt/other/claude-desktop-beta\0"s + work}});
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(linux().profile_pids("work", Processes::All)), (std::vector<std::string>{"10", "11", "12"}));
  EXPECT_EQ(linux().profile_pids("work", Processes::MainOnly), (std::vector<std::string>{"10"}));
  EXPECT_EQ(linux().profile_pids("work-2", Processes::All), (std::vector<std::string>{"20"}));
  EXPECT_TRUE(linux().profile_pids("home", Processes::All).empty());
}

TEST_F(Profiles, AListingTellsTheRunningProfilesByTheScansRules) {
  install_claude();
  // A custom executable of another name: its processes count as Claude Desktop too.
  const stdfs::path custom = sandbox.fake_at(sandbox.root() / "opt/Claude/claude", FakeSpec{.stay = true});
  ASSERT_TRUE(engine::desktop_prefs::set_custom_exe(custom.string()));
  for (const char* name : {"Work", "Work 2", "Home", "Away", "Idle"}) ASSERT_TRUE(linux().create(name, "red", "flag"));
  const std::string work = user_data_arg("work") + "\0"s;
  fake_proc({{"1", ""},
             // A helper alone makes its profile run, under the usual name or the custom one.
             {"10", "/usr/bin/claude-desktop\0--type=renderer\0"s + work},
             {"11", custom.string() + "\0"s + user_data_arg("work-2") + "\0"s},
             // Neither another program, nor the folder in another form, nor the argument first.
             {"20", "/opt/x/claude-desktop-beta\0"s + user_data_arg("home") + "\0"s},
             {"21", "claude\0"s + user_data_arg("home") + "/\0"s},
             {"22", user_data_arg("away") + "\0claude-desktop\0"s},
             {"23", "claude-desktop\0--user-data-dir\0"s + data_dir("away").string() + "\0"s}});
  std::vector<std::string> running;
  for (const auto& p : linux().list())
    if (p.running) running.push_back(p.slug);
  EXPECT_EQ(running, (std::vector<std::string>{"work", "work-2"}));
  EXPECT_EQ(linux().running_names(), (std::vector<std::string>{"Work", "Work 2"}));
}

namespace {

// The scan cache's clock, moved by hand.
class ScanClock {
 public:
  ScanClock() {
    std::lock_guard lock(engine::linux::RUNNING_CACHE.mutex);
    engine::linux::RUNNING_CACHE.clock = [now = m_now] { return *now; };
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(engine::linux::RUNNING_CACHE.mutex);
    *m_now += by;
  }

 private:
  std::shared_ptr<std::chrono::steady_clock::time_point> m_now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
};

}  // namespace

TEST_F(Profiles, TheCachedScanIsReusedForLessThanOneAndAHalfSeconds) {
  ScanClock clock;
  fake_proc({{"1", "a\0"s}});
  EXPECT_EQ(Linux::cached_cmdlines().size(), 1u);
  Sandbox::write(system / "proc/2/cmdline", "b\0"s);
  EXPECT_EQ(Linux::cached_cmdlines().size(), 1u);
  // The profile scan never takes the cache and never fills it.
  EXPECT_EQ(Linux::all_cmdlines().size(), 2u);
  EXPECT_EQ(Linux::cached_cmdlines().size(), 1u);
  clock.advance(1499ms);
  EXPECT_EQ(Linux::cached_cmdlines().size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(Linux::cached_cmdlines().size(), 2u);
  Sandbox::write(system / "proc/3/cmdline", "c\0"s);
  engine::linux::invalidate_running_cache();
  EXPECT_EQ(Linux::cached_cmdlines().size(), 3u);
}

TEST_F(Profiles, RunningNamesTakeTheSharedScanAsOldAsTheCallerAllows) {
  ScanClock clock;
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  ASSERT_TRUE(linux().create("Home", std::nullopt, "flag"));
  fake_proc({{"10", "/usr/bin/claude-desktop\0"s + user_data_arg("work") + "\0"s}});
  engine::linux::invalidate_running_cache();
  EXPECT_EQ(linux().running_names(), (std::vector<std::string>{"Work"}));
  // Work has quit since; the scan the listing made is five seconds old.
  fake_proc({});
  clock.advance(5s);
  EXPECT_EQ(linux().running_names(7s), (std::vector<std::string>{"Work"}));
  EXPECT_TRUE(linux().running_names().empty());
  // Once forgotten, as a launch or a quit forgets it, the scan is made afresh whatever age is allowed.
  fake_proc({{"11", "/usr/bin/claude-desktop\0"s + user_data_arg("home") + "\0"s}});
  engine::linux::invalidate_running_cache();
  EXPECT_EQ(linux().running_names(7s), (std::vector<std::string>{"Home"}));
}

}  // namespace linux_test
