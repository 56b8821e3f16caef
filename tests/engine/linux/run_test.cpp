// Launching and quitting a profile's Claude Desktop, and the claude:// re-assert during a start.
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

#include "engine/desktop_prefs.h"
#include "eventually.h"
#include "linux_fixture.h"

namespace linux_test {

TEST_F(Profiles, LaunchStartsTheLauncherAndTheNextListingSeesIt) {
  install_claude(FakeSpec{.record_env = {"CLAUDE_USER_DATA_DIR"}, .stay = true});
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  ASSERT_TRUE(linux().create("Work 2", std::nullopt, "flag"));
  // Creating a profile leaves link routing on, as the re-assert test below asserts. It is switched
  // off here so that this launch is about starting the program alone.
  ASSERT_TRUE(linux().set_deeplink_broker(false));
  // This listing also fills the shared scan with a state in which nothing runs, which the listing
  // after the launch must not reuse.
  auto before = linux().list();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_FALSE(before[0].running);

  // The profile was created as "Work 2", so the lower-case name shows that profiles are found
  // whatever the case.
  launch_and_wait("work 2");
  auto call = sandbox.calls(bin)[0];
  EXPECT_EQ(call.argv, (std::vector<std::string>{bin.string(), user_data_arg("work-2")}));
  EXPECT_EQ(call.cwd, sandbox.home().string());
  EXPECT_EQ(call.env["CLAUDE_USER_DATA_DIR"], data_dir("work-2").string());
  // The whole file is compared, so it holds the bare path of the data directory with no newline
  // after it.
  EXPECT_EQ(Sandbox::read(data / "lumivara/.last-launched"), data_dir("work-2").string());

  // Listed again at once: the launch emptied the cache. The prefix "work" of "work-2" is not enough.
  auto after = linux().list();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].slug, "work");
  EXPECT_FALSE(after[0].running);
  EXPECT_EQ(after[1].slug, "work-2");
  EXPECT_TRUE(after[1].running);
  EXPECT_TRUE(linux().profile_pids("work", Processes::All).empty());
  EXPECT_EQ(linux().profile_pids("work-2", Processes::All), (std::vector<std::string>{std::to_string(call.pid)}));

  // An unknown name is an error that starts nothing: the program's log stays at the one call made
  // above.
  EXPECT_EQ(linux().launch("Nope").error(), "No such profile: Nope");
  EXPECT_EQ(sandbox.calls(bin).size(), 1u);
}

namespace {

// The pauses of the re-assert thread that a launch starts, each held until the test ends it.
class HeldPauses {
 public:
  HeldPauses() {
    std::lock_guard lock(engine::linux::SEAMS.mutex);
    // The hook captures the shared state and not this object, because the re-assert thread may
    // still be in a pause after the test has ended and the object is gone.
    engine::linux::SEAMS.reassert_pause = [state = m_state](std::chrono::milliseconds pause) {
      std::unique_lock lock(state->mutex);
      state->asked.push_back(pause);
      state->changed.notify_all();
      // The n-th pause ends once `ended` reaches n. With two pauses asked for and one ended, 1 >=
      // 2 is false and the thread waits; end_one() makes it 2 >= 2.
      state->changed.wait(lock, [&] { return state->ended >= state->asked.size(); });
    };
  }
  ~HeldPauses() {
    std::lock_guard lock(m_state->mutex);
    // The largest count satisfies the condition of the current pause and of later ones, so a
    // thread still running after the test is never stuck here.
    m_state->ended = std::numeric_limits<size_t>::max();
    m_state->changed.notify_all();
  }
  HeldPauses(const HeldPauses&) = delete;
  HeldPauses& operator=(const HeldPauses&) = delete;

  // Waits until the thread has begun its `count`-th pause, so everything before it is done; the
  // pauses it has asked for.
  std::vector<std::chrono::milliseconds> wait_for(size_t count) {
    // A timeout is recorded as a failure but does not throw; the caller still gets a copy of the
    // pauses so far, and its comparison shows how far the thread came.
    std::unique_lock lock(m_state->mutex);
    if (!m_state->changed.wait_for(lock, support::k_hang_guard, [&] { return m_state->asked.size() >= count; }))
      ADD_FAILURE() << support::still_waiting("pause " + std::to_string(count) + " of the re-assert thread").message();
    return m_state->asked;
  }
  // Ends the pause under way.
  void end_one() {
    // Call this after wait_for() has seen the pause begin. An early call is counted too, and the
    // next pause would then pass without being held.
    std::lock_guard lock(m_state->mutex);
    ++m_state->ended;
    m_state->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> asked;
    size_t ended = 0;
  };
  // Shared with the hook, which keeps the mutex and the condition alive for as long as the thread
  // may use them.
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace

TEST_F(Profiles, LaunchReassertsTheLinkHandlerWhileRoutingIsOn) {
  // Installed before the first launch, so that no re-assert thread can start with real pauses.
  HeldPauses pauses;
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  ASSERT_TRUE(linux().deeplink_status().active);
  const size_t calls_before = sandbox.calls("xdg-mime").size();
  // Runs are counted from here, leaving out those made while the profile was set up.
  auto xdg_mime_runs = [&] { return sandbox.calls("xdg-mime").size() - calls_before; };
  const auto mimeapps = sandbox.config_home() / "mimeapps.list";
  const std::string taken = "[Default Applications]\nx-scheme-handler/claude=com.anthropic.Claude.desktop\n";

  // The background tick takes the handler back; no launch has started a re-assert yet.
  Sandbox::write(mimeapps, "[Default Applications]\nx-scheme-handler/claude=other.desktop\n");
  linux().tick_background();
  EXPECT_EQ(xdg_mime_runs(), 1u);
  EXPECT_TRUE(linux().deeplink_status().active);

  // A launch takes it back before the start; then its thread pauses 2, 4 and 8 seconds, each
  // time re-asserting the handler: taken by the starting Claude Desktop, then still ours, then
  // taken again.
  Sandbox::write(mimeapps, taken);
  launch_and_wait("Work");
  EXPECT_EQ(xdg_mime_runs(), 2u);
  EXPECT_TRUE(linux().deeplink_status().active);
  // Once the first pause has begun, the work before the start is done, so the file can be
  // overwritten without racing it.
  EXPECT_EQ(pauses.wait_for(1), (std::vector<std::chrono::milliseconds>{2s}));
  Sandbox::write(mimeapps, taken);
  pauses.end_one();
  EXPECT_EQ(pauses.wait_for(2), (std::vector<std::chrono::milliseconds>{2s, 4s}));
  EXPECT_EQ(xdg_mime_runs(), 3u);
  EXPECT_TRUE(linux().deeplink_status().active);
  pauses.end_one();
  EXPECT_EQ(pauses.wait_for(3), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
  // The handler was still ours after the second pause, so xdg-mime was not run: the count stays at
  // 3.
  EXPECT_EQ(xdg_mime_runs(), 3u);
  Sandbox::write(mimeapps, taken);
  pauses.end_one();
  // No fourth pause follows that could be waited for, so the test waits for the run itself. The
  // four are the tick, the launch, and the rounds after the 2 and 8 second pauses.
  EXPECT_EQ(sandbox.wait_for_calls("xdg-mime", calls_before + 4).size(), calls_before + 4);
}

TEST_F(Profiles, ALaunchLooksAfreshForClaudeDesktop) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  ASSERT_TRUE(linux().set_deeplink_broker(false));
  // This leaves a found program in the kept lookup, which the launch after the removal must not
  // rely on.
  ASSERT_TRUE(linux().claude_found());
  const stdfs::path first = bin;

  // Uninstalled while Lumivara runs: the launch says so and starts nothing, and so the page can
  // tell, since the lookup now finds nothing.
  sandbox.fake("which", FakeSpec{.status = 1});
  stdfs::remove(first);
  EXPECT_EQ(linux().launch("Work").error(), "Claude Desktop not found.");
  EXPECT_FALSE(linux().claude_found());
  EXPECT_TRUE(sandbox.calls(first).empty());

  // Installed elsewhere since: the next launch finds it, and the launcher, whose recorded program
  // is gone, starts the one on the PATH.
  const stdfs::path on_path = sandbox.fake("claude-desktop", FakeSpec{});
  sandbox.fake("which", FakeSpec{.stdout_text = on_path.string() + "\n"});
  // Nothing forgets the kept miss here, so the launch itself has to search again.
  ASSERT_TRUE(linux().launch("Work"));
  EXPECT_TRUE(linux().claude_found());
  // The launch returns without waiting for the program to log its call, hence the wait.
  auto calls = sandbox.wait_for_calls(on_path, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{user_data_arg("work")}));

  // Mode 0600 leaves the launcher without any execute bit, which even root needs to run a file.
  // The system's reason ends up in the message after the profile's name.
  chmod(launcher("work").c_str(), 0600);
  EXPECT_EQ(linux().launch("Work").error(), "Could not start Work: Permission denied");
}

TEST_F(Profiles, QuittingAProfileThatDoesNotRunSendsNothing) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  sandbox.fake("kill");
  // Fills the shared scan, so that the check below can tell whether quitting emptied it. With
  // nothing to signal, the scan is still valid and stays.
  linux().list();
  ASSERT_TRUE(linux().quit("Work"));
  EXPECT_TRUE(sandbox.calls("kill").empty());
  std::lock_guard lock(engine::linux::RUNNING_CACHE.mutex);
  EXPECT_TRUE(engine::linux::RUNNING_CACHE.slot.has_value());
  // The guard above still holds the cache's mutex during this call, so the unknown name has to be
  // refused without waiting for it.
  EXPECT_EQ(linux().quit("Nope").error(), "No such profile: Nope");
}

TEST_F(Profiles, QuitEndsAnObedientProfileWithOneTermToItsMainProcess) {
  // The fake starts a second process with --type=renderer, which stands for a helper; the launch
  // therefore waits for two calls.
  install_claude(FakeSpec{.stay = true, .child_arg = "--type=renderer"});
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  launch_and_wait("Work", 2);
  for (const char* file : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
    Sandbox::write(data_dir("work") / file, "");
  ASSERT_TRUE(linux().list()[0].running);
  const auto calls = sandbox.calls(bin);
  // Either process may log first, so the main one is told by its last argument: if calls[0] ends
  // in --type=renderer, calls[1] is the main process.
  const int main_pid = calls[0].args().back() == "--type=renderer" ? calls[1].pid : calls[0].pid;
  const int helper_pid = main_pid == calls[0].pid ? calls[1].pid : calls[0].pid;

  ASSERT_TRUE(linux().quit("Work"));
  EXPECT_TRUE(linux().profile_pids("work", Processes::All).empty());
  EXPECT_FALSE(linux().list()[0].running);
  const auto signals = sandbox.signals(bin);
  EXPECT_EQ(signal_names(signals, main_pid), (std::vector<std::string>{"TERM"}));
  // The helper is gone too, as the empty process list shows, though it got no signal: it ends
  // along with its main process.
  EXPECT_TRUE(signal_names(signals, helper_pid).empty());
  // Not killed: Claude Desktop's own files stay.
  for (const char* file : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
    EXPECT_TRUE(stdfs::exists(data_dir("work") / file)) << file;
}

TEST_F(Profiles, QuitKillsAProfileThatIgnoresTerm) {
  install_claude(FakeSpec{.stay = true, .ignore_term = true, .child_arg = "--type=renderer"});
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  launch_and_wait("Work", 2);
  const stdfs::path lock_target = sandbox.root() / "host-1234";
  Sandbox::write(lock_target, "");
  // The lock is a link to a file that exists, so the checks below can tell removing the link from
  // removing what it points to.
  stdfs::create_symlink(lock_target, data_dir("work") / "SingletonLock");
  Sandbox::write(data_dir("work") / "SingletonSocket", "");
  Sandbox::write(data_dir("work") / "SingletonCookie", "");
  Sandbox::write(data_dir("work") / "Preferences", "{}");
  const auto calls = sandbox.calls(bin);
  const int main_pid = calls[0].args().back() == "--type=renderer" ? calls[1].pid : calls[0].pid;
  const int helper_pid = main_pid == calls[0].pid ? calls[1].pid : calls[0].pid;

  ASSERT_TRUE(linux().quit("Work"));
  EXPECT_TRUE(linux().profile_pids("work", Processes::All).empty());
  const auto signals = sandbox.signals(bin);
  // TERM to the main process, TERM to both at about 1.5 s, then KILL, which logs nothing.
  EXPECT_EQ(signal_names(signals, main_pid), (std::vector<std::string>{"TERM", "TERM"}));
  EXPECT_EQ(signal_names(signals, helper_pid), (std::vector<std::string>{"TERM"}));
  ASSERT_FALSE(signals.empty());
  // The order matters as well as the counts: the main process gets the first TERM, so it has a
  // chance to end its helper itself.
  EXPECT_EQ(signals[0].pid, main_pid);
  // symlink_status looks at the link itself; exists() on the path would follow it and report a
  // dangling link as gone. After a kill all three files must go, while the profile's other data
  // stays.
  for (const char* file : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(data_dir("work") / file))) << file;
  EXPECT_TRUE(stdfs::exists(lock_target));
  EXPECT_TRUE(stdfs::exists(data_dir("work") / "Preferences"));
}

TEST_F(Profiles, PurgeIsRefusedWhileTheProfileRuns) {
  install_claude();
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  launch_and_wait("Work");
  // The refusal comes before anything is deleted, so the launcher, the entry and the data are all
  // still there.
  EXPECT_EQ(linux().delete_profile("Work", Purge::Erase).error(), "Quit Work before erasing its data.");
  EXPECT_TRUE(stdfs::exists(launcher("work")));
  EXPECT_TRUE(stdfs::exists(entry("work")));
  EXPECT_TRUE(stdfs::is_directory(data_dir("work")));
}

TEST_F(Profiles, ACustomExecutableUnderAnotherNameIsSeenRunning) {
  // Assigned to the fixture's `bin`, so that its launch helper watches this program. Its file name
  // is "claude", so a scan that knew only "claude-desktop" would miss it, and the profile could be
  // erased while running.
  bin = sandbox.fake_at(sandbox.root() / "opt/Claude/claude", FakeSpec{.stay = true});
  ASSERT_TRUE(engine::desktop_prefs::set_custom_exe(bin.string()));
  ASSERT_TRUE(linux().create("Work", std::nullopt, "flag"));
  launch_and_wait("Work");
  EXPECT_EQ(sandbox.calls(bin)[0].argv[0], bin.string());
  EXPECT_TRUE(linux().list()[0].running);
  EXPECT_EQ(linux().delete_profile("Work", Purge::Erase).error(), "Quit Work before erasing its data.");
  ASSERT_TRUE(linux().quit("Work"));
  EXPECT_EQ(signal_names(sandbox.signals(bin), sandbox.calls(bin)[0].pid), (std::vector<std::string>{"TERM"}));
  EXPECT_FALSE(linux().list()[0].running);
  // The same request that was refused above succeeds once the process has ended.
  ASSERT_TRUE(linux().delete_profile("Work", Purge::Erase));
  EXPECT_FALSE(stdfs::exists(data_dir("work")));
}

}  // namespace linux_test
