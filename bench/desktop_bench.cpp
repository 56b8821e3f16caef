// The /proc scan with about 2,000 extra sleeping processes, against `ps -eo pid=,args=` and the
// floor of opening and reading every cmdline file; listing 30 Desktop profiles whose plan-usage
// histories are 5 MB each, against `jq` finding the newest sample of every file and the floor of
// `cat` reading them; and `list_desktop_sessions`, whose profile look-up is such a listing.
// Prints one line per result after Google Benchmark's own table.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_application.h"
#include "bench_support.h"
#include "engine/linux.h"
#include "engine/platform.h"

using bench::run_quietly;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int k_sleepers = 2000;
constexpr int k_profiles = 30;
constexpr size_t k_history_bytes = 5 * 1024 * 1024;

stdfs::path g_root;
std::vector<pid_t> g_sleepers;
std::vector<stdfs::path> g_data_dirs;
std::vector<stdfs::path> g_histories;

// The extra processes are there for the scans only; the listings are measured without them, the
// scan having its own lines.
void start_sleepers(const benchmark::State&) {
  if (!g_sleepers.empty()) return;
  char sleep[] = "sleep";
  char seconds[] = "900";
  char* argv[] = {sleep, seconds, nullptr};
  for (int i = 0; i < k_sleepers; ++i) {
    pid_t pid;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) g_sleepers.push_back(pid);
  }
}

void stop_sleepers() {
  for (pid_t pid : g_sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : g_sleepers) ::waitpid(pid, nullptr, 0);
  g_sleepers.clear();
}

void without_sleepers(const benchmark::State&) { stop_sleepers(); }

void BM_ProcScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::linux::Linux::all_cmdlines());
}
BENCHMARK(BM_ProcScan)->Setup(start_sleepers)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_Ps(benchmark::State& state) {
  for (auto _ : state) run_quietly({"ps", "-eo", "pid=,args="});
}
BENCHMARK(BM_Ps)->Setup(start_sleepers)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The floor: opening and reading the cmdline file of every process, nothing else.
void BM_ReadEveryCmdline(benchmark::State& state) {
  for (auto _ : state) {
    size_t bytes = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir) state.SkipWithError("no /proc");
    char path[300];
    while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::snprintf(path, sizeof path, "%s/cmdline", e->d_name);
      int fd = ::openat(::dirfd(dir), path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes += static_cast<size_t>(n);
      ::close(fd);
    }
    if (dir) ::closedir(dir);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadEveryCmdline)->Setup(start_sleepers)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void set_up_profiles() {
  stdfs::path data = g_root / "data";
  setenv("HOME", (g_root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  stdfs::create_directories(g_root / "home");
  g_histories = bench::make_desktop_profiles(g_root, k_profiles, k_history_bytes);
  for (const auto& file : g_histories) g_data_dirs.push_back(file.parent_path());
}

// Gives every history a modification time it never had, so nothing read before counts as
// unchanged: the next listing reads each file as for the first time (from the page cache, as
// `cat` does).
Clock::time_point g_last_touch;
void touch_histories() {
  static int64_t generation = 0;
  ++generation;
  for (const auto& file : g_histories) {
    struct timespec times[2] = {{.tv_sec = 1700000000 - generation, .tv_nsec = 0},
                                {.tv_sec = 1700000000 - generation, .tv_nsec = 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
  g_last_touch = Clock::now();
}

// A history is only taken as unchanged once it has not been touched for two seconds.
void wait_until_settled(const benchmark::State&) {
  stop_sleepers();
  std::this_thread::sleep_until(g_last_touch + std::chrono::milliseconds(2100));
}

void check_listing(benchmark::State& state, const std::vector<engine::platform::Profile>& all) {
  if (all.size() != k_profiles || !all[0].session_usage_pct) state.SkipWithError("expected 30 profiles with usage");
}

void BM_ListProfilesUnchanged(benchmark::State& state) {
  for (auto _ : state) check_listing(state, engine::platform::active().list());
}
BENCHMARK(BM_ListProfilesUnchanged)->Setup(wait_until_settled)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Runs `work` once per iteration on histories that were all just touched.
template <class Work>
void first_reads(benchmark::State& state, Work work) {
  for (auto _ : state) {
    state.PauseTiming();
    touch_histories();
    state.ResumeTiming();
    work();
  }
}

void BM_ListProfilesFirstRead(benchmark::State& state) {
  first_reads(state, [&] { check_listing(state, engine::platform::active().list()); });
}
BENCHMARK(BM_ListProfilesFirstRead)->Setup(without_sleepers)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The readings alone, without the rest of the listing.
void BM_PlanReadingsFirstRead(benchmark::State& state) {
  first_reads(state, [] {
    for (const auto& dir : g_data_dirs) benchmark::DoNotOptimize(engine::platform::read_plan_reading(dir));
  });
}
BENCHMARK(BM_PlanReadingsFirstRead)->Setup(without_sleepers)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_JqNewestSample(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& file : g_histories) run_quietly({"jq", ".samples | max_by(.t)", file.string()});
}
BENCHMARK(BM_JqNewestSample)->Setup(without_sleepers)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The floor: the same bytes read once by `cat`.
void BM_CatHistories(benchmark::State& state) {
  std::vector<std::string> command{"cat"};
  for (const auto& file : g_histories) command.push_back(file.string());
  for (auto _ : state) run_quietly(command);
}
BENCHMARK(BM_CatHistories)->Setup(without_sleepers)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// A profile without Code-tab sessions: the reply is the empty list, and nearly all of the time
// is the look-up of the profile by its name. The histories are touched as for a first read.
void BM_ListDesktopSessions(benchmark::State& state) {
  app::HeadlessApplication application;
  first_reads(state, [&] {
    app::Reply reply = bench::call_command(application, "list_desktop_sessions", R"({"name":"Profile 7"})");
    if (!reply.ok || reply.body != "[]") state.SkipWithError(reply.body.c_str());
  });
}
BENCHMARK(BM_ListDesktopSessions)->Setup(without_sleepers)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::ScratchDir scratch("lumivara-bench");
  g_root = scratch.path();
  set_up_profiles();
  g_last_touch = Clock::now();

  benchmark::Initialize(&argc, argv);
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  stop_sleepers();

  const double cat = recorder.ms("BM_CatHistories"), jq = recorder.ms("BM_JqNewestSample");
  const char* cat_text = "cat of the 30 files";
  bench::ratio_line("/proc scan with 2,000 extra processes", recorder.ms("BM_ProcScan"), "ps -eo pid=,args=",
                    recorder.ms("BM_Ps"), "opening and reading every cmdline", recorder.ms("BM_ReadEveryCmdline"));
  bench::ratio_line("plan-usage readings of 30 profiles with 5 MB histories, first read",
                    recorder.ms("BM_PlanReadingsFirstRead"), "jq on the same 30 files", jq, cat_text, cat);
  bench::ratio_line("listing 30 profiles with 5 MB histories, first read", recorder.ms("BM_ListProfilesFirstRead"),
                    "jq on the same 30 files", jq, cat_text, cat);
  bench::ratio_line("listing 30 profiles with 5 MB histories, unchanged", recorder.ms("BM_ListProfilesUnchanged"),
                    "jq on the same 30 files", jq, cat_text, cat);
  bench::ratio_line("list_desktop_sessions, 30 profiles, no sessions", recorder.ms("BM_ListDesktopSessions"), "", 0,
                    cat_text, cat);
  benchmark::Shutdown();
  return 0;
}
