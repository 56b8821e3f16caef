// Starting a child from a process with a large resident set, as the window has: the process
// runner's run to the end and detached start of `/bin/true`, against the floor of a bare
// posix_spawn and waitpid and against a bare fork, exec and waitpid, each from this process with
// nothing and with 512 MiB touched. Prints one line per result after Google Benchmark's table:
// the wall-clock time of a start, and this process's own processor time per start (what a start
// costs the window itself, and what a busy machine disturbs least), with the machine's load
// average.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/common/process.h"

namespace {

constexpr const char* k_program = "/bin/true";
constexpr long k_sizes_mib[] = {0, 512};

// The resident set: anonymous memory in pages of the base size, as a web view's heaps mostly are,
// every page written.
struct Ballast {
  void* data = nullptr;
  size_t size = 0;
};
Ballast g_ballast;

void set_ballast(const benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  if (g_ballast.size == size) return;
  if (g_ballast.data) ::munmap(g_ballast.data, g_ballast.size);
  g_ballast = {};
  if (size == 0) return;
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) {
    std::perror("ballast");
    std::exit(1);
  }
  ::madvise(data, size, MADV_NOHUGEPAGE);
  std::memset(data, 1, size);
  g_ballast = {data, size};
}

// This process's processor time per iteration, in milliseconds, by benchmark and size, one for
// each repetition.
std::map<std::string, std::vector<double>> g_cpu_ms;

double median_cpu_ms(const std::string& key) {
  std::vector<double> values = g_cpu_ms[key];
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double cpu_ms() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs `start` once per iteration and keeps this process's processor time per start.
template <class Start>
void timed_starts(benchmark::State& state, const char* name, Start start) {
  const double before = cpu_ms();
  for (auto _ : state) start();
  g_cpu_ms[std::string(name) + "/" + std::to_string(state.range(0))].push_back(
      (cpu_ms() - before) / static_cast<double>(state.iterations()));
}

// Reaps the programs the detached starts left to this process, which is their subreaper.
void reap_orphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void BM_Run(benchmark::State& state) {
  timed_starts(state, "run", [&] {
    if (!engine::platform::run(k_program, {}).success) state.SkipWithError("run failed");
  });
}
BENCHMARK(BM_Run)->ArgsProduct({{k_sizes_mib[0], k_sizes_mib[1]}})->Setup(set_ballast)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_SpawnDetached(benchmark::State& state) {
  timed_starts(state, "detached", [&] {
    if (!engine::platform::spawn_detached_in(k_program, {}, "/")) state.SkipWithError("start failed");
    reap_orphans();
  });
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}
BENCHMARK(BM_SpawnDetached)->ArgsProduct({{k_sizes_mib[0], k_sizes_mib[1]}})->Setup(set_ballast)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The floor: a bare posix_spawn with standard input from the null device, and the wait.
void BM_PosixSpawn(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>(k_program), nullptr};
  timed_starts(state, "floor", [&] {
    pid_t pid;
    if (::posix_spawn(&pid, k_program, &actions, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
    ::waitpid(pid, nullptr, 0);
  });
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PosixSpawn)->ArgsProduct({{k_sizes_mib[0], k_sizes_mib[1]}})->Setup(set_ballast)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// A start by fork: the least a runner that forks does, which copies the page tables of all of
// this process's memory and write-protects it for the child's copy-on-write.
void BM_ForkExec(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(k_program), nullptr};
  timed_starts(state, "fork", [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(k_program, argv, environ);
      ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
  });
}
BENCHMARK(BM_ForkExec)->ArgsProduct({{k_sizes_mib[0], k_sizes_mib[1]}})->Setup(set_ballast)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void print_load(const char* when) {
  double load[3];
  if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  benchmark::Initialize(&argc, argv);
  print_load("before");
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  print_load("after");
  for (long mib : k_sizes_mib) {
    const std::string arg = "/" + std::to_string(mib);
    const std::string from = " from a process with " + std::to_string(mib) + " MiB resident";
    const double floor = recorder.ms("BM_PosixSpawn" + arg), fork = recorder.ms("BM_ForkExec" + arg);
    bench::ratio_line("running /bin/true to its end" + from, recorder.ms("BM_Run" + arg), "fork + exec + waitpid",
                      fork, "posix_spawn + waitpid", floor);
    bench::ratio_line("starting /bin/true detached" + from, recorder.ms("BM_SpawnDetached" + arg),
                      "fork + exec + waitpid", fork, "posix_spawn + waitpid", floor);
    bench::ratio_line("a bare fork + exec + waitpid" + from, fork, "", 0, "posix_spawn + waitpid", floor);
    const std::string size = "/" + std::to_string(mib);
    const double cpu_floor = median_cpu_ms("floor" + size), cpu_fork = median_cpu_ms("fork" + size);
    bench::ratio_line("this process's processor time to run /bin/true to its end" + from, median_cpu_ms("run" + size),
                      "fork + exec + waitpid", cpu_fork, "posix_spawn + waitpid", cpu_floor);
    bench::ratio_line("this process's processor time to start /bin/true detached" + from,
                      median_cpu_ms("detached" + size), "fork + exec + waitpid", cpu_fork, "posix_spawn + waitpid", cpu_floor);
    bench::ratio_line("this process's processor time for a bare fork + exec + waitpid" + from, cpu_fork, "", 0,
                      "posix_spawn + waitpid", cpu_floor);
  }
  benchmark::Shutdown();
  return 0;
}
