// The application's start against a bare WebKitGTK window of our own loading a tiny page: the
// time from starting the program to the page's first load-finished, and the proportional memory
// (PSS) of the whole process tree (the program and its web processes) after 5 s idle. Needs a
// display and a session bus: run it as `tests/support/with_display build/bench/shell_bench`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int k_idle_seconds = 5;

// One start of a probe program, which prints "loaded" once its page has loaded.
class Probe {
 public:
  explicit Probe(const char* program, const char* option = nullptr) {
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    m_started = Clock::now();
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(program, program, option, nullptr);
      _exit(127);
    }
    close(out[1]);
    m_out = out[0];
  }
  ~Probe() {
    for (pid_t pid : tree()) ::kill(pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    close(m_out);
  }

  // Milliseconds from the start to "loaded", or a negative number when it never came.
  double wait_loaded() {
    std::string seen;
    char buf[256];
    ssize_t n;
    while (seen.find("loaded\n") == std::string::npos && (n = read(m_out, buf, sizeof buf)) > 0) seen.append(buf, n);
    if (seen.find("loaded\n") == std::string::npos) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - m_started).count();
  }

  // The program and every process below it.
  std::vector<pid_t> tree() const {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      size_t close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    std::vector<pid_t> out{m_pid};
    for (size_t i = 0; i < out.size(); ++i)
      for (const auto& [pid, ppid] : parent)
        if (ppid == out[i]) out.push_back(pid);
    return out;
  }

  // The tree's proportional set size in MiB.
  double pss_mib() const {
    long kib = 0;
    for (pid_t pid : tree()) {
      std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
      std::string key;
      long value;
      std::string unit;
      while (rollup >> key) {
        if (key == "Pss:") {
          rollup >> value >> unit;
          kib += value;
          break;
        }
        rollup.ignore(1 << 12, '\n');
      }
    }
    return kib / 1024.0;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  Clock::time_point m_started;
};

// The three programs measured, the floor last.
struct Subject {
  const char* what;
  const char* program;
  const char* option;
};
const Subject k_subjects[] = {
    {"Lumivara", LUMIVARA_START_PROBE, nullptr},
    {"the shell alone (the bare window's tiny page)", LUMIVARA_START_PROBE, "--tiny-page"},
    {"a bare WebKitGTK window", LUMIVARA_BARE_PROBE, nullptr},
};
constexpr size_t k_subject_count = std::size(k_subjects);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double g_start_ms[k_subject_count];

// Each round starts every program once, in turn, so a change in the machine's load touches them
// alike; the medians are kept for the result lines.
void BM_StartToFirstLoad(benchmark::State& state) {
  std::vector<double> times[k_subject_count];
  for (auto _ : state) {
    double round = 0;
    for (size_t i = 0; i < k_subject_count; ++i) {
      Probe probe(k_subjects[i].program, k_subjects[i].option);
      double ms = probe.wait_loaded();
      if (ms < 0) {
        state.SkipWithError("a page never finished loading");
        return;
      }
      times[i].push_back(ms);
      round += ms;
    }
    state.SetIterationTime(round / 1000);
  }
  const char* names[] = {"lumivara_ms", "shell_ms", "bare_ms"};
  for (size_t i = 0; i < k_subject_count; ++i) {
    g_start_ms[i] = median(times[i]);
    state.counters[names[i]] = g_start_ms[i];
  }
}
BENCHMARK(BM_StartToFirstLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

double idle_pss(const char* program, const char* option = nullptr) {
  Probe probe(program, option);
  if (probe.wait_loaded() < 0) return -1;
  std::this_thread::sleep_for(std::chrono::seconds(k_idle_seconds));
  return probe.pss_mib();
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fputs("shell_bench needs a display: run it as tests/support/with_display build/bench/shell_bench\n", stderr);
    return 1;
  }
  // The application keeps its files in a data home of its own, never the user's.
  bench::ScratchDir home("lumivara-shell-bench");
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  double pss[k_subject_count];
  for (size_t i = 0; i < k_subject_count; ++i) pss[i] = idle_pss(k_subjects[i].program, k_subjects[i].option);
  const size_t floor = k_subject_count - 1;
  for (size_t i = 0; i < floor; ++i) {
    if (g_start_ms[i] > 0 && g_start_ms[floor] > 0)
      std::printf("%s, start to first load-finished (median): %.1f ms against %.1f ms for %s (%.2fx, %+.1f ms)\n",
                  k_subjects[i].what, g_start_ms[i], g_start_ms[floor], k_subjects[floor].what,
                  g_start_ms[i] / g_start_ms[floor], g_start_ms[i] - g_start_ms[floor]);
    if (pss[i] > 0 && pss[floor] > 0)
      std::printf("%s, PSS of the process tree after %d s idle: %.1f MiB against %.1f MiB for %s (%.2fx, %+.1f MiB)\n",
                  k_subjects[i].what, k_idle_seconds, pss[i], pss[floor], k_subjects[floor].what, pss[i] / pss[floor],
                  pss[i] - pss[floor]);
  }
  return 0;
}
