// The /proc scan against `ps -eo pid=,args=` with about 2,000 extra sleeping processes, and a
// listing of 30 Desktop profiles whose plan-usage histories are 5 MB each against `jq` finding the
// newest sample of every file. Prints one line per result after Google Benchmark's own table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/desktop_prefs.h"
#include "engine/linux.h"
#include "engine/linux_paths.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

constexpr int kSleepers = 2000;
constexpr int kProfiles = 30;
constexpr size_t kHistoryBytes = 5 * 1024 * 1024;

stdfs::path g_root;
std::vector<pid_t> g_sleepers;
std::vector<stdfs::path> g_histories;

void write(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a program to its end with its output on the null device.
void run_quietly(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void start_sleepers() {
  char sleep[] = "sleep";
  char seconds[] = "900";
  char* argv[] = {sleep, seconds, nullptr};
  for (int i = 0; i < kSleepers; ++i) {
    pid_t pid;
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) g_sleepers.push_back(pid);
  }
}

void stop_sleepers() {
  for (pid_t pid : g_sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : g_sleepers) ::waitpid(pid, nullptr, 0);
}

void BM_ProcScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::linux::Linux::all_cmdlines());
}
BENCHMARK(BM_ProcScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Ps(benchmark::State& state) {
  for (auto _ : state) run_quietly({"ps", "-eo", "pid=,args="});
}
BENCHMARK(BM_Ps)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// About 110,000 samples of the shape Claude Desktop writes, times increasing with gaps.
std::string history(unsigned seed) {
  std::mt19937 rng(seed);
  std::string out = R"({"version":1,"samples":[)";
  uint64_t t = 1700000000000;
  while (out.size() < kHistoryBytes) {
    t += 1000 + rng() % 90000;
    out += R"({"t":)" + std::to_string(t) + R"(,"u":{"fh":)" + std::to_string(rng() % 1000 / 10.0) +
           R"(,"sd":)" + std::to_string(rng() % 101) + "}},";
  }
  out.back() = ']';
  out += "}";
  return out;
}

void set_up_profiles() {
  stdfs::path data = g_root / "data";
  setenv("HOME", (g_root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  stdfs::create_directories(g_root / "home");
  // A Claude Desktop of its own, so the listing also checks every profile's files.
  write(g_root / "opt/claude-desktop", "#!/bin/sh\n");
  ::chmod((g_root / "opt/claude-desktop").c_str(), 0755);
  if (!engine::desktop_prefs::set_custom_exe((g_root / "opt/claude-desktop").string())) std::abort();
  engine::linux::Linux linux = engine::platform::active();
  for (int i = 0; i < kProfiles; ++i) {
    std::string name = "Profile " + std::to_string(i);
    if (!linux.create(name, std::nullopt, "flag")) std::abort();
    stdfs::path file = engine::linux_paths::data_dir(data, engine::platform::slugify(name)) / "plan-usage-history.json";
    write(file, history(static_cast<unsigned>(i)));
    g_histories.push_back(file);
  }
}

void BM_ListProfiles(benchmark::State& state) {
  for (auto _ : state) {
    auto all = engine::platform::active().list();
    if (all.size() != kProfiles || !all[0].session_usage_pct) state.SkipWithError("expected 30 profiles with usage");
  }
}
BENCHMARK(BM_ListProfiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JqNewestSample(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& file : g_histories) run_quietly({"jq", ".samples | max_by(.t)", file.string()});
}
BENCHMARK(BM_JqNewestSample)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's time per iteration for the summary lines.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;  // milliseconds
};

void ratio_line(const char* what, double ours, const char* tool, double theirs) {
  if (ours > 0 && theirs > 0)
    std::printf("%s: %.2f ms against %.2f ms for %s (%.2fx as fast)\n", what, ours, theirs, tool, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/lumivara-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  g_root = pattern;
  set_up_profiles();
  start_sleepers();

  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  stop_sleepers();

  auto& t = recorder.times;
  ratio_line("/proc scan with 2,000 extra processes", t["BM_ProcScan/min_time:2.000"], "ps -eo pid=,args=",
             t["BM_Ps/min_time:2.000"]);
  ratio_line("listing 30 profiles with 5 MB usage histories", t["BM_ListProfiles/min_time:2.000"],
             "jq on the same 30 files", t["BM_JqNewestSample/min_time:2.000"]);
  std::error_code ec;
  stdfs::remove_all(g_root, ec);
  return 0;
}
