#pragma once
// A program killed with SIGKILL at each point where it changes what others can see of the file
// system, one run per point: a first run traced by strace names every call that makes, renames,
// removes or re-moderates a file or folder, and then strace sends the signal just before each of
// them in a run of its own. strace counts the calls of each kind per thread, which is exact for a
// program that does such work on one thread, as the invoker does with one command.
#include <signal.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace support {

// Writing into a temporary is not among them: nothing sees a temporary before it is renamed.
inline constexpr const char* k_changing_calls =
    "mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,chmod,fchmod,fchmodat,link,linkat,symlink,symlinkat";

// Why programs cannot be killed so here; none when they can. Puts the real strace on PATH.
inline std::optional<std::string> kill_points_unavailable(Sandbox& sandbox) {
  sandbox.use_real("strace");
  Ran probe = run({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, sandbox.root());
  if (probe.status == 127) return "strace is not installed";
  if (probe.status != 0) return "strace cannot trace a program here: " + probe.output;
  return std::nullopt;
}

// The `nth` call of the system call `call` in a thread.
struct KillPoint {
  std::string call;
  size_t nth;
};

// Every changing call that `argv` (found on PATH) makes when it runs to its end, in strace's log
// `log`; the most of one kind that one thread made.
inline std::vector<KillPoint> kill_points_of(const std::vector<std::string>& argv, const stdfs::path& cwd,
                                             const stdfs::path& log) {
  std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", log.string(), "-e",
                                     std::string("trace=") + k_changing_calls};
  traced.insert(traced.end(), argv.begin(), argv.end());
  (void)run(traced, cwd);
  std::map<std::pair<std::string, std::string>, size_t> per_thread;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string thread, rest;
    words >> thread >> rest;
    const size_t paren = rest.find('(');
    if (paren != std::string::npos && paren > 0 && rest[0] != '<') ++per_thread[{rest.substr(0, paren), thread}];
  }
  std::map<std::string, size_t> most;
  for (const auto& [key, count] : per_thread) most[key.first] = std::max(most[key.first], count);
  std::vector<KillPoint> points;
  for (const auto& [call, count] : most)
    for (size_t nth = 1; nth <= count; ++nth) points.push_back({call, nth});
  return points;
}

// Whether `argv` was killed at the point, rather than ending first.
inline bool run_killed_at(const KillPoint& point, const std::vector<std::string>& argv, const stdfs::path& cwd) {
  std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                     "trace=" + point.call, "-e",
                                     "inject=" + point.call + ":signal=KILL:when=" + std::to_string(point.nth)};
  traced.insert(traced.end(), argv.begin(), argv.end());
  return run(traced, cwd).signal == SIGKILL;
}

// For each kill point of `argv`: `before()`, the run killed there, then `after(point)`; `before()`
// also comes ahead of the first run, which finds the points. Returns how many runs were killed.
inline size_t for_each_kill_point(const std::vector<std::string>& argv, const stdfs::path& cwd,
                                  const std::function<void()>& before,
                                  const std::function<void(const KillPoint&)>& after) {
  before();
  if (::testing::Test::HasFatalFailure()) return 0;
  const std::vector<KillPoint> points = kill_points_of(argv, cwd, cwd / "kill-points.log");
  size_t killed = 0;
  for (const KillPoint& point : points) {
    before();
    if (::testing::Test::HasFatalFailure()) break;
    if (!run_killed_at(point, argv, cwd)) {
      ADD_FAILURE() << "not killed at " << point.call << " #" << point.nth;
      continue;
    }
    ++killed;
    SCOPED_TRACE("killed at " + point.call + " #" + std::to_string(point.nth));
    after(point);
    if (::testing::Test::HasFatalFailure()) break;
  }
  return killed;
}

}  // namespace support
