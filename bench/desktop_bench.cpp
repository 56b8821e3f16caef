// The /proc scan against `ps -eo pid=,args=` with about 2,000 extra sleeping processes, and a
// listing of 30 Desktop profiles whose plan-usage histories are 5 MB each against `jq` finding the
// newest sample of every file. Prints one line per result after Google Benchmark's own table.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/linux.h"

using bench::run_quietly;

namespace {

namespace stdfs = std::filesystem;

constexpr int k_sleepers = 2000;
constexpr int k_profiles = 30;
constexpr size_t k_history_bytes = 5 * 1024 * 1024;

stdfs::path g_root;
std::vector<pid_t> g_sleepers;
std::vector<stdfs::path> g_histories;

void start_sleepers() {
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
}

void BM_ProcScan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::linux::Linux::all_cmdlines());
}
BENCHMARK(BM_ProcScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Ps(benchmark::State& state) {
  for (auto _ : state) run_quietly({"ps", "-eo", "pid=,args="});
}
BENCHMARK(BM_Ps)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void set_up_profiles() {
  stdfs::path data = g_root / "data";
  setenv("HOME", (g_root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  stdfs::create_directories(g_root / "home");
  g_histories = bench::make_desktop_profiles(g_root, k_profiles, k_history_bytes);
}

void BM_ListProfiles(benchmark::State& state) {
  for (auto _ : state) {
    auto all = engine::platform::active().list();
    if (all.size() != k_profiles || !all[0].session_usage_pct) state.SkipWithError("expected 30 profiles with usage");
  }
}
BENCHMARK(BM_ListProfiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JqNewestSample(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& file : g_histories) run_quietly({"jq", ".samples | max_by(.t)", file.string()});
}
BENCHMARK(BM_JqNewestSample)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  bench::ScratchDir scratch("lumivara-bench");
  g_root = scratch.path();
  set_up_profiles();
  start_sleepers();

  benchmark::Initialize(&argc, argv);
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  stop_sleepers();

  bench::ratio_line("/proc scan with 2,000 extra processes", recorder.ms("BM_ProcScan"), "ps -eo pid=,args=",
                    recorder.ms("BM_Ps"));
  bench::ratio_line("listing 30 profiles with 5 MB usage histories", recorder.ms("BM_ListProfiles"),
                    "jq on the same 30 files", recorder.ms("BM_JqNewestSample"));
  return 0;
}
