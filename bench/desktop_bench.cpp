// The /proc scan with about 2,000 extra sleeping processes, against `ps -eo pid=,args=` and the
// floor of opening and reading every cmdline file; listing 30 Desktop profiles whose plan-usage
// histories are 5 MB each, in the shape Claude Desktop writes and with samples that carry other
// members too, against `jq` finding the newest sample of every file and the floor of `cat`
// reading them, in this process and as a new `lumivara-invoke list_profiles` for each listing;
// `list_desktop_sessions`, whose profile look-up is such a listing; and settled listings of 1 to
// 1,000 profiles among 700 other processes, interleaved round by round, their processor time per
// profile against the floor of looking at every profile's files, with the readings of their
// histories alone beside them.
// Prints one line per result after Google Benchmark's own table, and the machine's load average
// before and after the runs: a first read is as quick as the cores it gets.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_application.h"
#include "bench_support.h"
#include "engine/common/fs.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "engine/plan_usage.h"
#include "engine/platform.h"

using bench::run_quietly;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int k_sleepers = 2000;
constexpr int k_profiles = 30;
constexpr size_t k_history_bytes = 5 * 1024 * 1024;
// New processes are timed one by one, each listing right after its `cat`.
constexpr int k_process_rounds = 31;

std::vector<pid_t> g_sleepers;

// One data home of 30 profiles, its histories all of one shape.
struct Shape {
  const char* label;
  bench::HistoryShape shape;
  stdfs::path root;
  std::vector<stdfs::path> data_dirs;
  std::vector<stdfs::path> histories;
};
std::array<Shape, 2> g_shapes{{{"samples with only the keys read", bench::HistoryShape::Compact, {}, {}, {}},
                               {"samples with other keys too", bench::HistoryShape::WithOtherMembers, {}, {}, {}}}};
// Wall-clock times of the new processes, in milliseconds, by benchmark name.
std::map<std::string, std::vector<double>> g_process_ms;

void use_shape(const Shape& shape) {
  setenv("HOME", (shape.root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (shape.root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (shape.root / "config").c_str(), 1);
  // Each data home has a Claude Desktop of its own.
  engine::linux::forget_bin();
  engine::linux::invalidate_running_cache();
}

void set_up_shape(Shape& shape, const stdfs::path& root) {
  shape.root = root;
  use_shape(shape);
  stdfs::create_directories(root / "home");
  shape.histories = bench::make_desktop_profiles(root, k_profiles, k_history_bytes, shape.shape);
  for (const auto& file : shape.histories) shape.data_dirs.push_back(file.parent_path());
}

Shape& shape_of(const benchmark::State& state) { return g_shapes[static_cast<size_t>(state.range(0))]; }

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

// Before a benchmark of one shape: no extra processes, and that shape's data home.
void with_shape(const benchmark::State& state) {
  stop_sleepers();
  use_shape(shape_of(state));
}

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

// Waits until every file under `root` has settled as the listings judge it (`fs::settled`): only
// then may they keep what they read of it.
void wait_until_settled(const stdfs::path& root) {
  for (;;) {
    engine::fs::FileKey newest;
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
      const engine::fs::FileKey key = engine::fs::FileKey::at(entry.path());
      if (newest.is_absent() || key.changed() > newest.changed()) newest = key;
    }
    if (engine::fs::settled(newest, std::chrono::system_clock::now())) return;
    std::this_thread::sleep_until(newest.changed() + engine::fs::k_settled);
  }
}

// Gives every history a modification time it never had, so nothing read before counts as
// unchanged: the next listing reads each file as for the first time (from the page cache, as
// `cat` does).
void touch_histories(const Shape& shape) {
  static int64_t generation = 0;
  ++generation;
  for (const auto& file : shape.histories) {
    struct timespec times[2] = {{.tv_sec = 1700000000 - generation, .tv_nsec = 0},
                                {.tv_sec = 1700000000 - generation, .tv_nsec = 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
}

// A history is only taken as unchanged once it has settled.
void with_settled_shape(const benchmark::State& state) {
  with_shape(state);
  wait_until_settled(shape_of(state).root);
}

void check_listing(benchmark::State& state, const std::vector<engine::platform::Profile>& all) {
  if (all.size() != k_profiles || !all[0].session_usage_pct) state.SkipWithError("expected 30 profiles with usage");
}

void BM_ListProfilesUnchanged(benchmark::State& state) {
  for (auto _ : state) check_listing(state, engine::platform::active().list());
}
BENCHMARK(BM_ListProfilesUnchanged)->Arg(0)->Setup(with_settled_shape)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Runs `work` once per iteration on histories that were all just touched.
template <class Work>
void first_reads(benchmark::State& state, Work work) {
  for (auto _ : state) {
    state.PauseTiming();
    touch_histories(shape_of(state));
    state.ResumeTiming();
    work();
  }
}

void BM_ListProfilesFirstRead(benchmark::State& state) {
  first_reads(state, [&] { check_listing(state, engine::platform::active().list()); });
}
BENCHMARK(BM_ListProfilesFirstRead)->Arg(0)->Arg(1)->Setup(with_shape)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// A cold listing: every cache of the engine empty, as in a process that lists for the first
// time (the Claude Desktop look-up, the process scan, the profiles' files and every history read
// afresh), the page cache as warm as for `cat`.
void BM_ListProfilesCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    touch_histories(shape_of(state));
    engine::linux::forget_bin();
    engine::linux::invalidate_running_cache();
    engine::linux::forget_profile_records();
    state.ResumeTiming();
    check_listing(state, engine::platform::active().list());
  }
}
BENCHMARK(BM_ListProfilesCold)->Arg(0)->Arg(1)->Setup(with_shape)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The readings alone, without the rest of the listing.
void BM_PlanReadingsFirstRead(benchmark::State& state) {
  first_reads(state, [&] { benchmark::DoNotOptimize(engine::platform::read_plan_readings(shape_of(state).data_dirs)); });
}
BENCHMARK(BM_PlanReadingsFirstRead)->Arg(0)->Arg(1)->Setup(with_shape)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_JqNewestSample(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& file : shape_of(state).histories) run_quietly({"jq", ".samples | max_by(.t)", file.string()});
}
BENCHMARK(BM_JqNewestSample)->Arg(0)->Arg(1)->Setup(with_shape)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

std::vector<std::string> cat_command(const Shape& shape) {
  std::vector<std::string> command{"cat"};
  for (const auto& file : shape.histories) command.push_back(file.string());
  return command;
}

// The floor: the same bytes read once by `cat`.
void BM_CatHistories(benchmark::State& state) {
  const std::vector<std::string> command = cat_command(shape_of(state));
  for (auto _ : state) run_quietly(command);
}
BENCHMARK(BM_CatHistories)->Arg(0)->Arg(1)->Setup(with_shape)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

double wall_ms(const std::vector<std::string>& command) {
  const auto started = Clock::now();
  run_quietly(command);
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// A new `lumivara-invoke list_profiles` per iteration, which reads every history for the first
// time, each right after a `cat` of the same files, so both see the machine alike; the table
// shows the listing, the result line both medians.
void BM_NewProcessListing(benchmark::State& state) {
  const std::vector<std::string> cat = cat_command(shape_of(state));
  const std::vector<std::string> listing{LUMIVARA_INVOKE, "list_profiles"};
  std::vector<double>& listing_ms = g_process_ms["listing/" + std::to_string(state.range(0))];
  std::vector<double>& cat_ms = g_process_ms["cat/" + std::to_string(state.range(0))];
  for (auto _ : state) {
    cat_ms.push_back(wall_ms(cat));
    listing_ms.push_back(wall_ms(listing));
    state.SetIterationTime(listing_ms.back() / 1000);
  }
}
BENCHMARK(BM_NewProcessListing)->Arg(0)->Arg(1)->Setup(with_shape)->Unit(benchmark::kMillisecond)->Iterations(k_process_rounds)->UseManualTime();

// A profile without Code-tab sessions: the reply is the empty list, and nearly all of the time
// is the look-up of the profile by its name. The histories are touched as for a first read.
void BM_ListDesktopSessions(benchmark::State& state) {
  app::HeadlessApplication application;
  first_reads(state, [&] {
    app::Reply reply = bench::call_command(application, "list_desktop_sessions", R"({"name":"Profile 7"})");
    if (!reply.ok || reply.body != "[]") state.SkipWithError(reply.body.c_str());
  });
}
BENCHMARK(BM_ListDesktopSessions)->Arg(0)->Setup(with_shape)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// ---- Settled listings of many profiles among other processes ----

// The data homes of the settled listings, one per number of profiles, each history of 128 KB.
constexpr int k_settled_counts[] = {1, 5, 100, 250, 260, 1000};
constexpr int k_reading_counts[] = {1, 250, 260, 1000};
constexpr size_t k_small_history_bytes = 128 * 1024;
constexpr int k_other_processes = 700;
// Each round lists every data home in an order that turns from round to round.
constexpr int k_settled_rounds = 15;

struct Home {
  int profiles;
  stdfs::path root;
  std::vector<stdfs::path> data_dirs;
};
std::vector<Home> g_homes;
std::vector<pid_t> g_others;

void use_home(const Home& home) {
  setenv("HOME", (home.root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.root / "config").c_str(), 1);
}

// Made once, the first time a settled benchmark runs. Every home names the same Claude Desktop,
// so the process's one lookup serves them all.
void set_up_homes(const stdfs::path& scratch) {
  if (!g_homes.empty()) return;
  engine::linux::forget_bin();
  for (int count : k_settled_counts) {
    Home home{count, scratch / ("settled-" + std::to_string(count)), {}};
    use_home(home);
    stdfs::create_directories(home.root / "home");
    for (const auto& file : bench::make_desktop_profiles(scratch, count, k_small_history_bytes))
      home.data_dirs.push_back(file.parent_path());
    g_homes.push_back(std::move(home));
  }
  for (const Home& home : g_homes) wait_until_settled(home.root);
}

// Command lines of other programs, some of them Electron applications with data directories of
// their own and helpers, and Claude Desktop running with folders that are no profile's.
std::vector<std::string> other_command_line(int i) {
  const std::string n = std::to_string(i);
  switch (i % 7) {
    case 0: return {"/usr/lib/firefox/firefox", "-contentproc", "-childID", n, "-isForBrowser", "-prefsLen", "31536", "tab"};
    case 1: return {"/usr/share/code/code", "--type=renderer", "--user-data-dir=/home/user/.config/Code", "--lang=en-US", "--renderer-client-id=" + n};
    case 2: return {"/usr/lib/slack/slack", "--type=gpu-process", "--user-data-dir=/home/user/.config/Slack", "--gpu-preferences=UAAAAAAAAAAgAAAI"};
    case 3: return {"/usr/libexec/gvfsd-trash", "--spawner", ":1.14", "/org/gtk/gvfs/exec_spaw/" + n};
    case 4: return {"/usr/bin/python3", "/usr/bin/some-daemon", "--config", "/etc/some-daemon.conf"};
    case 5: return {"-bash"};
    default: {
      std::vector<std::string> line{"/usr/lib/claude-desktop/claude-desktop", "--user-data-dir=/home/user/.config/Claude-" + n};
      if (i % 2) line.emplace_back("--type=renderer");
      return line;
    }
  }
}

void start_others() {
  if (!g_others.empty()) return;
  for (int i = 0; i < k_other_processes; ++i) {
    std::vector<std::string> line = other_command_line(i);
    std::vector<char*> argv;
    for (auto& arg : line) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, LUMIVARA_SLEEPER, nullptr, nullptr, argv.data(), environ) == 0) g_others.push_back(pid);
  }
}

void stop_others(const benchmark::State&) {
  for (pid_t pid : g_others) ::kill(pid, SIGKILL);
  for (pid_t pid : g_others) ::waitpid(pid, nullptr, 0);
  g_others.clear();
  std::lock_guard lock(engine::linux::RUNNING_CACHE.mutex);
  engine::linux::RUNNING_CACHE.clock = std::chrono::steady_clock::now;
}

stdfs::path g_scratch;

// Before a settled benchmark: the homes, the other processes, and one listing of each home that
// records what it finds, now that the files have settled.
void settled_setup(const benchmark::State&) {
  stop_sleepers();
  set_up_homes(g_scratch);
  start_others();
  engine::linux::invalidate_running_cache();
  for (const Home& home : g_homes) {
    use_home(home);
    (void)engine::platform::active().list();
  }
}

// Processor time of the whole process, every thread included, in microseconds.
double cpu_us() {
  struct timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Microseconds of processor time per profile, by what was measured and by number of profiles,
// one sample per round.
std::map<std::string, std::map<int, std::vector<double>>> g_per_profile;

// Runs `work(home)` on each of the homes with those numbers of profiles in turn, each about
// `profiles_per_round` profiles' worth per round, so that every number meets the machine alike.
template <class Work>
void interleaved(benchmark::State& state, const std::string& what, std::span<const int> counts,
                 int profiles_per_round, Work work) {
  std::vector<const Home*> homes;
  for (const Home& home : g_homes)
    if (std::find(counts.begin(), counts.end(), home.profiles) != counts.end()) homes.push_back(&home);
  auto& samples = g_per_profile[what];
  size_t turn = 0;
  for (auto _ : state) {
    double round_us = 0;
    for (size_t k = 0; k < homes.size(); ++k) {
      const Home& home = *homes[(k + turn) % homes.size()];
      use_home(home);
      const int repeats = std::max(1, profiles_per_round / home.profiles);
      const double before = cpu_us();
      for (int r = 0; r < repeats; ++r) work(home);
      const double spent = cpu_us() - before;
      samples[home.profiles].push_back(spent / repeats / home.profiles);
      round_us += spent;
    }
    ++turn;
    state.SetIterationTime(round_us / 1e6);
  }
}

void check_settled(benchmark::State& state, const Home& home, const std::vector<engine::platform::Profile>& all) {
  if (static_cast<int>(all.size()) != home.profiles || !all[0].session_usage_pct)
    state.SkipWithError("expected every profile with its usage");
}

// Listings that come together share one /proc scan: the scan's clock stands still meanwhile, so
// each listing's work is that of its profiles alone.
void BM_SettledListingScanShared(benchmark::State& state) {
  {
    std::lock_guard lock(engine::linux::RUNNING_CACHE.mutex);
    const auto frozen = std::chrono::steady_clock::now();
    engine::linux::RUNNING_CACHE.clock = [frozen] { return frozen; };
  }
  interleaved(state, "listing, scan shared", k_settled_counts, 1000,
              [&](const Home& home) { check_settled(state, home, engine::platform::active().list()); });
}
BENCHMARK(BM_SettledListingScanShared)->Setup(settled_setup)->Teardown(stop_others)->Iterations(k_settled_rounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// As the window's refresh every 6 s lists: a new scan of /proc each time.
void BM_SettledListingOwnScan(benchmark::State& state) {
  // A scan costs as much as a listing of a few hundred profiles, so fewer listings of the small
  // homes make a round.
  interleaved(state, "listing, own scan", k_settled_counts, 100, [&](const Home& home) {
    engine::linux::invalidate_running_cache();
    check_settled(state, home, engine::platform::active().list());
  });
}
BENCHMARK(BM_SettledListingOwnScan)->Setup(settled_setup)->Teardown(stop_others)->Iterations(k_settled_rounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// The histories' readings alone, as a listing takes them: from memory when every one is kept.
void BM_SettledReadings(benchmark::State& state) {
  interleaved(state, "readings", k_reading_counts, 1000, [&](const Home& home) {
    auto kept = engine::platform::kept_plan_readings(home.data_dirs);
    if (!kept) benchmark::DoNotOptimize(engine::platform::read_plan_readings(home.data_dirs));
    else benchmark::DoNotOptimize(kept);
  });
}
BENCHMARK(BM_SettledReadings)->Setup(settled_setup)->Teardown(stop_others)->Iterations(k_settled_rounds)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: one look at each file of every profile that a settled listing cannot do without
// (its launcher, name, tint, icon, stamp, menu entry and history, and its data directory).
void BM_SettledFloor(benchmark::State& state) {
  interleaved(state, "floor", k_settled_counts, 1000, [](const Home& home) {
    const stdfs::path data = home.root / "data";
    struct stat st;
    for (const auto& dir : home.data_dirs) {
      const std::string slug = dir.filename().string();
      namespace paths = engine::linux_paths;
      for (const auto& file : {paths::launcher_path(data, slug), paths::name_path(data, slug), paths::tint_path(data, slug),
                               paths::icon_path(data, slug), paths::icon_stamp_path(data, slug),
                               paths::desktop_entry_path(data, slug), dir / "plan-usage-history.json"})
        ::lstat(file.c_str(), &st);
      ::stat(dir.c_str(), &st);
    }
  });
}
BENCHMARK(BM_SettledFloor)->Setup(settled_setup)->Teardown(stop_others)->Iterations(k_settled_rounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_load(const char* when) {
  double load[3];
  if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

// One line of per-profile figures: each number's median, then the ratios asked for.
void settled_line(const std::string& what, const std::string& label,
                  const std::vector<std::pair<int, int>>& ratios) {
  auto found = g_per_profile.find(what);
  if (found == g_per_profile.end()) return;
  std::map<int, double> medians;
  for (const auto& [count, samples] : found->second) medians[count] = median(samples);
  std::printf("%s, processor time per profile:", label.c_str());
  for (const auto& [count, us] : medians) std::printf(" %d: %.2f us;", count, us);
  for (const auto& [over, under] : ratios)
    if (medians.contains(over) && medians.contains(under))
      std::printf(" %d against %d: %.2fx;", over, under, medians[over] / medians[under]);
  if (auto floor = g_per_profile.find("floor"); floor != g_per_profile.end() && what != "floor" && floor->second.contains(1000))
    if (medians.contains(1000))
      std::printf(" 1000 against the floor (a look at each of its files): %.2fx;", medians[1000] / median(floor->second.at(1000)));
  std::printf("\n");
}

int main(int argc, char** argv) {
  bench::ScratchDir scratch("lumivara-bench");
  g_scratch = scratch.path();
  set_up_shape(g_shapes[0], scratch.path() / "compact");
  set_up_shape(g_shapes[1], scratch.path() / "other-keys");

  benchmark::Initialize(&argc, argv);
  print_load("before");
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  stop_sleepers();
  print_load("after");

  const char* cat_text = "cat of the 30 files";
  bench::ratio_line("/proc scan with 2,000 extra processes", recorder.ms("BM_ProcScan"), "ps -eo pid=,args=",
                    recorder.ms("BM_Ps"), "opening and reading every cmdline", recorder.ms("BM_ReadEveryCmdline"));
  for (size_t i = 0; i < g_shapes.size(); ++i) {
    const std::string arg = "/" + std::to_string(i), of = std::string(", ") + g_shapes[i].label;
    const double cat = recorder.ms("BM_CatHistories" + arg), jq = recorder.ms("BM_JqNewestSample" + arg);
    bench::ratio_line("plan-usage readings of 30 profiles with 5 MB histories, first read" + of,
                      recorder.ms("BM_PlanReadingsFirstRead" + arg), "jq on the same 30 files", jq, cat_text, cat);
    bench::ratio_line("listing 30 profiles with 5 MB histories, first read" + of,
                      recorder.ms("BM_ListProfilesFirstRead" + arg), "jq on the same 30 files", jq, cat_text, cat);
    bench::ratio_line("listing 30 profiles with 5 MB histories, cold (every cache of the engine empty)" + of,
                      recorder.ms("BM_ListProfilesCold" + arg), "jq on the same 30 files", jq, cat_text, cat);
    if (i == 0)
      bench::ratio_line("listing 30 profiles with 5 MB histories, unchanged" + of,
                        recorder.ms("BM_ListProfilesUnchanged" + arg), "jq on the same 30 files", jq, cat_text, cat);
    bench::ratio_line("a new lumivara-invoke list_profiles, 30 profiles with 5 MB histories (median wall clock)" + of,
                      median(g_process_ms["listing" + arg]), "", 0, "a new cat of the 30 files, median",
                      median(g_process_ms["cat" + arg]));
  }
  bench::ratio_line("list_desktop_sessions, 30 profiles, no sessions", recorder.ms("BM_ListDesktopSessions/0"), "", 0,
                    cat_text, recorder.ms("BM_CatHistories/0"));
  const std::vector<std::pair<int, int>> listing_ratios{{1000, 5}, {260, 250}, {1000, 1}};
  settled_line("listing, scan shared", "settled listing among 700 other processes, the /proc scan shared", listing_ratios);
  settled_line("listing, own scan", "settled listing among 700 other processes, a /proc scan each", listing_ratios);
  settled_line("readings", "plan-usage readings of settled histories", {{260, 250}, {1000, 1}});
  settled_line("floor", "the floor: a look at each file of every profile", {{1000, 5}});
  benchmark::Shutdown();
  return 0;
}
