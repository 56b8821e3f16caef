// Lumivara's window with its own page against a bare WebKitGTK window of our own on a tiny page,
// and the shell alone on that tiny page between them: the time from starting the program to its
// page's first load-finished; the memory of the whole process tree (the program, its web and
// network processes) 8 s after that load, as PSS and as private memory (USS), and where it goes;
// and the processor time and context switches of the idle tree over the next 30 s. Lumivara runs
// in a sandbox of three Desktop profiles and three CLI accounts with fake outside programs.
//
// Each program runs alone: PSS splits a shared library's pages among every process that maps
// them, so a second window at the same time would move the figures. Rounds start the programs
// one after another, in an order that turns each round, so a change in the machine's load touches
// them alike; the lines after Google Benchmark's table are medians over the rounds.
//
// Needs a display and a session bus: `tests/support/with_display build/bench/shell_bench`, with
// `--rounds=N` for other than 5 rounds.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int k_settle_seconds = 8;
constexpr int k_idle_seconds = 30;
constexpr int k_profiles = 3;
constexpr int k_accounts = 3;
// A plan-usage history of some weeks of Claude Desktop's samples.
constexpr size_t k_history_bytes = 512 * 1024;

// ---- One process tree, seen through /proc ----

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis.
std::vector<std::string> stat_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return fields;
  std::istringstream rest(line.substr(close_paren + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The program and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    auto fields = stat_fields(read_text(entry.path() / "stat"));
    if (fields.size() > 1) children.emplace(std::atoi(fields[1].c_str()), pid);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (auto [it, end] = children.equal_range(out[i]); it != end; ++it) out.push_back(it->second);
  return out;
}

// What a mapping of /proc/<pid>/smaps holds, by its name.
enum Kind { Anonymous, SharedBuffers, SoftwareGl, Fonts, Code, k_kind_count };
constexpr const char* k_kind_names[] = {
    "anonymous memory: JavaScript, DOM, style, layout, allocators",
    "buffers shared between the processes (backing stores)",
    "software GL of the compositor (Mesa, LLVM)",
    "fonts and the font cache",
    "libraries and programs",
};

Kind kind_of(std::string_view name) {
  if (name.empty() || name.starts_with("[heap]") || name.starts_with("[anon") || name.starts_with("[stack"))
    return Anonymous;
  if (name.starts_with("/memfd:") || name.starts_with("/dev/shm/") || name.starts_with("/SYSV")) return SharedBuffers;
  for (std::string_view gl : {"libLLVM", "libgallium", "_dri.so", "/dri/", "mesa_shader_cache", "/dev/dri"})
    if (name.find(gl) != std::string_view::npos) return SoftwareGl;
  for (std::string_view font : {".ttf", ".otf", ".ttc", ".pcf", ".woff", "fontconfig"})
    if (name.find(font) != std::string_view::npos) return Fonts;
  return Code;
}

// Memory in KiB: proportional (PSS) and private (USS), in all and by kind.
struct Memory {
  double pss = 0;
  double uss = 0;
  std::array<double, k_kind_count> pss_by_kind{};
};

Memory memory_of(pid_t pid) {
  Memory memory;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  Kind kind = Anonymous;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line starts with its address range; its name, if any, is the sixth field.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields >> std::ws, name);
      kind = kind_of(name);
      continue;
    }
    double kib = 0;
    if (std::sscanf(line.c_str(), "Pss: %lf kB", &kib) == 1) {
      memory.pss += kib;
      memory.pss_by_kind[kind] += kib;
    } else if (std::sscanf(line.c_str(), "Private_Clean: %lf kB", &kib) == 1 ||
               std::sscanf(line.c_str(), "Private_Dirty: %lf kB", &kib) == 1) {
      memory.uss += kib;
    }
  }
  return memory;
}

// Processor time of each process in nanoseconds, every thread's that ever ran in it included (its
// processor-time clock, finer than the 10 ms ticks of /proc/<pid>/stat), the children it waited
// for in clock ticks, and context switches of each thread, by their ids.
struct Activity {
  std::map<pid_t, double> process_ns;
  std::map<pid_t, double> waited_ticks;
  std::map<pid_t, double> switches;
};

Activity activity_of(const std::vector<pid_t>& tree) {
  Activity activity;
  for (pid_t pid : tree) {
    clockid_t clock;
    timespec now{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &now) == 0)
      activity.process_ns[pid] = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    const stdfs::path dir = "/proc/" + std::to_string(pid);
    auto fields = stat_fields(read_text(dir / "stat"));
    // cutime and cstime are fields 16 and 17; `fields` starts at field 3.
    if (fields.size() > 14) activity.waited_ticks[pid] = std::atof(fields[13].c_str()) + std::atof(fields[14].c_str());
    std::error_code ec;
    for (const auto& task : stdfs::directory_iterator(dir / "task", ec)) {
      const pid_t tid = std::atoi(task.path().filename().c_str());
      std::istringstream status(read_text(task.path() / "status"));
      for (std::string line; std::getline(status, line);) {
        double count = 0;
        if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lf", &count) == 1 ||
            std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lf", &count) == 1)
          activity.switches[tid] += count;
      }
    }
  }
  return activity;
}

// What `after` added to `before`, entry by entry: one that started in between counts from zero,
// one that ended in between is not there to count.
double growth(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) {
  double sum = 0;
  for (const auto& [id, value] : after) {
    auto then = before.find(id);
    sum += value - (then == before.end() ? 0 : then->second);
  }
  return sum;
}

// The JavaScript engine's own account of the page's heap: JSC_logGC makes every process of the tree
// write a line per collection to the standard error they share, "[GC<vm>: ... => <live>kb, ...".
// The program has a small engine of its own for the page's messages, so the page's is the one
// whose last collection left the most alive.
double last_js_heap_kib(const stdfs::path& log) {
  std::map<std::string, double> last_by_engine;
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("[GC<")) continue;
    const size_t end = line.find('>');
    for (size_t at = line.find("=> "); at != std::string::npos && end != std::string::npos; at = line.find("=> ", at + 3)) {
      double kib = 0;
      if (std::sscanf(line.c_str() + at, "=> %lfkb", &kib) == 1) last_by_engine[line.substr(0, end)] = kib;
    }
  }
  double most = 0;
  for (const auto& [engine, kib] : last_by_engine) most = std::max(most, kib);
  return most;
}

// ---- One start of a probe program, which prints "loaded" once its page has loaded ----

struct Subject {
  const char* what;
  const char* column;  // its heading in the table
  const char* program;
  const char* option;
};
const Subject k_subjects[] = {
    {"Lumivara", "Lumivara", LUMIVARA_START_PROBE, nullptr},
    {"the shell alone on the tiny page", "shell alone", LUMIVARA_START_PROBE, "--tiny-page"},
    {"a bare WebKitGTK window", "bare window", LUMIVARA_BARE_PROBE, nullptr},
};
constexpr size_t k_subject_count = std::size(k_subjects);
constexpr size_t k_floor = k_subject_count - 1;

// The process roles of a tree, by the program's name.
enum Role { Program, WebProcess, NetworkProcess, k_role_count };
constexpr const char* k_role_names[] = {"the program", "its web process", "its network process"};

Role role_of(pid_t pid) {
  std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
  if (comm.starts_with("WebKitWebProces")) return WebProcess;
  if (comm.starts_with("WebKitNetworkPr")) return NetworkProcess;
  return Program;
}

struct Run {
  double load_ms = -1;
  Memory memory;
  std::array<double, k_role_count> pss_by_role{};
  std::array<double, k_role_count> anonymous_by_role{};
  double js_heap_kib = 0;
  double cpu_ms_per_minute = 0;
  std::array<double, k_role_count> cpu_by_role{};
  double switches_per_second = 0;
};

Run run_alone(const Subject& subject, const stdfs::path& log) {
  Run run;
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    FILE* err = std::fopen(log.c_str(), "w");
    if (err) dup2(fileno(err), 2);
    close(out[0]);
    close(out[1]);
    execl(subject.program, subject.program, subject.option, nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  char buf[256];
  ssize_t n;
  while (seen.find("loaded\n") == std::string::npos && (n = read(out[0], buf, sizeof buf)) > 0) seen.append(buf, n);
  if (seen.find("loaded\n") != std::string::npos) {
    run.load_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::seconds(k_settle_seconds));
    for (pid_t member : process_tree(pid)) {
      Memory memory = memory_of(member);
      Role role = role_of(member);
      run.memory.pss += memory.pss;
      run.memory.uss += memory.uss;
      for (size_t k = 0; k < k_kind_count; ++k) run.memory.pss_by_kind[k] += memory.pss_by_kind[k];
      run.pss_by_role[role] += memory.pss;
      run.anonymous_by_role[role] += memory.pss_by_kind[Anonymous];
    }
    run.js_heap_kib = last_js_heap_kib(log);
    const Activity before = activity_of(process_tree(pid));
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(k_idle_seconds));
    const std::vector<pid_t> tree = process_tree(pid);
    const Activity after = activity_of(tree);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    const double per_minute = 60 / seconds;
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (pid_t member : tree) {
      auto grew = [&](const std::map<pid_t, double>& then, const std::map<pid_t, double>& now) {
        return now.contains(member) ? now.at(member) - (then.contains(member) ? then.at(member) : 0) : 0;
      };
      const double ms = grew(before.process_ns, after.process_ns) / 1e6 +
                        grew(before.waited_ticks, after.waited_ticks) * tick_ms;
      run.cpu_by_role[role_of(member)] += ms * per_minute;
      run.cpu_ms_per_minute += ms * per_minute;
    }
    run.switches_per_second = growth(before.switches, after.switches) / seconds;
  }
  for (pid_t member : process_tree(pid)) ::kill(member, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  close(out[0]);
  return run;
}

// ---- Rounds and their medians ----

int g_rounds = 5;
stdfs::path g_logs;
std::vector<Run> g_runs[k_subject_count];
std::vector<double> g_load_averages;

double load_average() {
  double one = 0;
  std::sscanf(read_text("/proc/loadavg").c_str(), "%lf", &one);
  return one;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

template <class F>
double median_of(size_t subject, F&& field) {
  std::vector<double> values;
  for (const Run& run : g_runs[subject]) values.push_back(field(run));
  return median(std::move(values));
}

void BM_IdleWindow(benchmark::State& state) {
  size_t round = 0;
  for (auto _ : state) {
    g_load_averages.push_back(load_average());
    double loading = 0;
    for (size_t turn = 0; turn < k_subject_count; ++turn) {
      const size_t i = (round + turn) % k_subject_count;
      Run run = run_alone(k_subjects[i], g_logs / ("round-" + std::to_string(round) + "-" + std::to_string(i) + ".log"));
      if (run.load_ms < 0) {
        state.SkipWithError("a page never finished loading");
        return;
      }
      loading += run.load_ms;
      g_runs[i].push_back(run);
    }
    state.SetIterationTime(loading / 1000);
    ++round;
  }
  g_load_averages.push_back(load_average());
  const char* names[] = {"lumivara_ms", "shell_ms", "bare_ms"};
  for (size_t i = 0; i < k_subject_count; ++i) state.counters[names[i]] = median_of(i, [](const Run& r) { return r.load_ms; });
}

// ---- The sandbox Lumivara runs in ----

void fake_program(const stdfs::path& path, const std::string& script) {
  bench::write(path, "#!/bin/sh\n" + script);
  stdfs::permissions(path, stdfs::perms(0755));
}

void make_sandbox(const stdfs::path& root) {
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  unsetenv("CLAUDE_CLI_BIN");
  for (const char* dir : {"home", "data", "config", "cache", "tmp", "run"}) stdfs::create_directories(root / dir);
  ::chmod((root / "run").c_str(), 0700);
  // The command-line tool is found on PATH, as a user's would be.
  fake_program(root / "bin/claude", "echo '2.0.0 (Claude Code)'\n");
  setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  (void)bench::make_desktop_profiles(root, k_profiles, k_history_bytes);
  bench::make_cli_accounts(k_accounts);
}

// ---- The result lines ----

void against_floor(const char* what, size_t subject, double ours, double floor, const char* unit, bool difference) {
  std::printf("%s, %s: %.1f %s against %.1f %s for %s (", k_subjects[subject].what, what, ours, unit, floor, unit,
              k_subjects[k_floor].what);
  if (difference) std::printf("%+.1f %s, ", ours - floor, unit);
  std::printf("%.2fx)\n", floor > 0 ? ours / floor : 0.0);
}

void print_results() {
  if (g_runs[k_floor].empty()) return;
  const double mib = 1024;
  auto pss = [&](size_t i) { return median_of(i, [&](const Run& r) { return r.memory.pss / mib; }); };
  auto uss = [&](size_t i) { return median_of(i, [&](const Run& r) { return r.memory.uss / mib; }); };
  auto cpu = [&](size_t i) { return median_of(i, [](const Run& r) { return r.cpu_ms_per_minute; }); };
  auto switches = [&](size_t i) { return median_of(i, [](const Run& r) { return r.switches_per_second; }); };
  auto load = [&](size_t i) { return median_of(i, [](const Run& r) { return r.load_ms; }); };

  std::printf("\n%zu rounds, each program alone; machine load (1-minute average, %ld cores) from %.1f to %.1f, "
              "median %.1f\n",
              g_runs[k_floor].size(), sysconf(_SC_NPROCESSORS_ONLN),
              *std::min_element(g_load_averages.begin(), g_load_averages.end()),
              *std::max_element(g_load_averages.begin(), g_load_averages.end()), median(g_load_averages));
  for (size_t i = 0; i < k_floor; ++i) {
    char settled[64], idle[64];
    std::snprintf(settled, sizeof settled, "%d s after the first load", k_settle_seconds);
    std::snprintf(idle, sizeof idle, "over %d s idle", k_idle_seconds);
    against_floor((std::string("PSS of the process tree ") + settled).c_str(), i, pss(i), pss(k_floor), "MiB", true);
    against_floor((std::string("private memory (USS) of the process tree ") + settled).c_str(), i, uss(i),
                  uss(k_floor), "MiB", true);
    against_floor((std::string("processor time of the tree per minute ") + idle).c_str(), i, cpu(i), cpu(k_floor),
                  "ms", false);
    against_floor((std::string("context switches of the tree per second ") + idle).c_str(), i, switches(i),
                  switches(k_floor), "", false);
    against_floor("start to first load-finished", i, load(i), load(k_floor), "ms", true);
  }

  // Where the memory goes: PSS in MiB, medians, the difference to the bare window last.
  std::printf("\n  %-74s", "Where the memory goes (PSS in MiB, medians)");
  for (const Subject& subject : k_subjects) std::printf(" | %11s", subject.column);
  std::printf(" | Lumivara - bare\n");
  auto row = [&](const std::string& what, auto&& field) {
    std::printf("  %-74s", what.c_str());
    for (size_t i = 0; i < k_subject_count; ++i) std::printf(" | %11.1f", median_of(i, field));
    std::printf(" | %+15.1f\n", median_of(0, field) - median_of(k_floor, field));
  };
  for (size_t k = 0; k < k_kind_count; ++k)
    row(k_kind_names[k], [&](const Run& r) { return r.memory.pss_by_kind[k] / mib; });
  row("  of the anonymous memory, the JavaScript heap (live, JSC's last collection)",
      [&](const Run& r) { return r.js_heap_kib / mib; });
  for (size_t p = 0; p < k_role_count; ++p) {
    row(std::string("  of the anonymous memory, ") + k_role_names[p],
        [&](const Run& r) { return r.anonymous_by_role[p] / mib; });
  }
  for (size_t p = 0; p < k_role_count; ++p)
    row(std::string("the whole of ") + k_role_names[p], [&](const Run& r) { return r.pss_by_role[p] / mib; });
  row("the whole tree", [&](const Run& r) { return r.memory.pss / mib; });

  std::printf("\n  %-74s", "Where the idle processor time goes (ms per minute, medians)");
  for (const Subject& subject : k_subjects) std::printf(" | %11s", subject.column);
  std::printf(" | Lumivara - bare\n");
  for (size_t p = 0; p < k_role_count; ++p)
    row(k_role_names[p], [&](const Run& r) { return r.cpu_by_role[p]; });
  row("the whole tree", [&](const Run& r) { return r.cpu_ms_per_minute; });
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fputs("shell_bench needs a display: run it as tests/support/with_display build/bench/shell_bench\n", stderr);
    return 1;
  }
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
    else args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());

  // The application keeps its files in a data home of its own, never the user's.
  bench::ScratchDir root("lumivara-shell-bench");
  make_sandbox(root.path());
  g_logs = root.path() / "logs";
  stdfs::create_directories(g_logs);
  // Every JavaScript engine in the trees reports its collections; the bare window runs no script.
  setenv("JSC_logGC", "1", 1);

  benchmark::RegisterBenchmark("BM_IdleWindow", BM_IdleWindow)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_rounds);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_results();
  return 0;
}
