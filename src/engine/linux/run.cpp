// Starting and stopping a profile's Claude Desktop, and claiming the claude:// links back meanwhile.
#include "engine/linux/linux.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/common/format.h"
#include "engine/common/process.h"
#include "engine/common/text.h"
#include "engine/common/thread_name.h"
#include "engine/deeplink_linux.h"
#include "engine/linux/linux_paths.h"
#include "engine/platform.h"

namespace engine::linux {

namespace {

namespace paths = linux_paths;
using namespace std::chrono_literals;

// Whether the re-assert threads may still go on. Never destroyed: it must outlive every static
// object the exit takes down, as the threads are detached.
struct ReclaimGate {
  std::mutex mutex;
  bool ended = false;
};

ReclaimGate& reclaim_gate() {
  static ReclaimGate* const gate = [] {
    auto* made = new ReclaimGate;
    // Registered once the process's own statics are made, so it runs before they go.
    std::atexit([] { Linux::end_reclaims(); });
    return made;
  }();
  return *gate;
}

}  // namespace

void Linux::end_reclaims() {
  ReclaimGate& gate = reclaim_gate();
  std::lock_guard lock(gate.mutex);
  gate.ended = true;
}

void Linux::reclaim_scheme_after_launch(std::filesystem::path data_home, std::optional<std::filesystem::path> bin) {
  std::function<void(std::chrono::milliseconds)> wait;
  {
    std::lock_guard lock(SEAMS.mutex);
    wait = SEAMS.reassert_pause;
  }
  if (!wait) wait = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  ReclaimGate& gate = reclaim_gate();
  try {
    std::thread([&gate, data_home = std::move(data_home), bin = std::move(bin), wait = std::move(wait)] {
      name_this_thread("lumivara-claim");
      for (auto pause : deeplink_linux::k_reassert_delays) {
        wait(pause);
        std::lock_guard lock(gate.mutex);
        if (gate.ended) return;
        deeplink_linux::reassert(data_home, bin);
      }
    }).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "lumivara: link re-assert thread: %s\n", error.what());
  }
}

Status Linux::launch(std::string_view name) const {
  const std::string slug = TRY(existing_slug(name));
  // Checked afresh: a launcher whose program has gone would start nothing and report no failure.
  const auto executable = TRY(bin_or_refusal("Claude Desktop not found.", Retry::IfNotFound));
  deeplink_linux::reassert(m_data_home, executable);
  TRY(could_not(fmt("start {}", text::bounded(name)),
                platform::spawn_detached_in(paths::launcher_path(m_data_home, slug), {}, platform::home())));
  invalidate_running_cache();
  if (fs::is_regular_file(deeplink_linux::enabled_marker_path(m_data_home)))
    reclaim_scheme_after_launch(m_data_home, executable);
  return {};
}

Status Linux::quit(std::string_view name) const {
  const std::string slug = TRY(existing_slug(name));
  if (profile_pids(slug, Processes::All).empty()) return {};
  // The helpers normally end with their main process; they are signalled only if they linger.
  signal(profile_pids(slug, Processes::MainOnly), "-TERM");
  bool killed = false;
  for (int poll = 0; poll < 12; ++poll) {
    std::this_thread::sleep_for(250ms);
    const auto left = profile_pids(slug, Processes::All);
    if (left.empty()) break;
    if (poll == 5) signal(left, "-TERM");
    if (poll == 10) {
      signal(left, "-KILL");
      killed = true;
    }
  }
  invalidate_running_cache();
  // A killed Claude Desktop leaves its single-instance files behind, and they would stop the
  // next start; a gentle quit removes them itself.
  if (killed && profile_pids(slug, Processes::All).empty()) {
    const auto data_dir = paths::data_dir(m_data_home, slug);
    for (const char* file : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
      (void)fs::remove_file(data_dir / file);
  }
  return {};
}

void Linux::tick_background() const { deeplink_linux::reassert(m_data_home, bin()); }

}  // namespace engine::linux
