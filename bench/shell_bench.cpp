// Lumivara's window with its own page against two bare WebKitGTK windows of our own: one on a tiny
// page, the floor for memory and start-up, and one whose tiny page does the Desktop view's 6-second
// refresh through a script message handler, the floor for idle processor time. Between them the
// shell alone on the tiny page, and Lumivara hidden once its page has loaded, as closing to the
// tray hides it. For each: the time from starting the program to its page's first load-finished;
// the memory of the whole process tree (the program, its web and network processes) 8 s after
// that load, as PSS and as private memory (USS), and where it goes; and the processor time and
// context switches of the tree over the next 30 s, while the start-up settles, and over a minute
// idle from 75 s after the load, per process and per kind of thread.
// Lumivara runs in a sandbox of three Desktop profiles and three CLI accounts with fake outside
// programs.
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
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The memory is read this long after the first load, and the processor time counted over two
// windows: one right after, while the start-up settles (the page's first full collection, WebKit's
// own reading of its memory after a load, the compiler's last work; the program's first collection
// of its own script engine comes about a minute after the start), and one idle, well after that.
constexpr int k_settle_seconds = 8;
constexpr int k_settling_seconds = 30;
constexpr int k_idle_from_seconds = 75;
constexpr int k_idle_seconds = 60;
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
// for in clock ticks, and each thread's own processor time (schedstat, nanoseconds) and context
// switches, by their ids. A thread's switches end with it, so a window keeps each thread's last
// sample (see `watch_until`).
struct ThreadSample {
  pid_t pid = 0;
  std::string name;
  double ns = 0;
  double switches = 0;
};

struct Activity {
  std::map<pid_t, double> process_ns;
  std::map<pid_t, double> waited_ticks;
  std::map<pid_t, ThreadSample> threads;
};

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Threads by the name their process gives them. A thread left with its process's own name is one
// the program started without naming it (the background loop, the blocking pool's threads).
std::string thread_name(pid_t pid, pid_t tid, const std::string& comm, const std::string& process_comm) {
  if (tid == pid) return "main thread";
  if (comm == process_comm) return "threads without a name";
  return comm;
}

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
    const std::string process_comm = trimmed(read_text(dir / "comm"));
    std::error_code ec;
    for (const auto& task : stdfs::directory_iterator(dir / "task", ec)) {
      ThreadSample sample{.pid = pid};
      const pid_t tid = std::atoi(task.path().filename().c_str());
      sample.name = thread_name(pid, tid, trimmed(read_text(task.path() / "comm")), process_comm);
      sample.ns = std::atof(read_text(task.path() / "schedstat").c_str());
      std::istringstream status(read_text(task.path() / "status"));
      for (std::string line; std::getline(status, line);) {
        double count = 0;
        if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lf", &count) == 1 ||
            std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lf", &count) == 1)
          sample.switches += count;
      }
      activity.threads[tid] = std::move(sample);
    }
  }
  return activity;
}

// The tree's activity at `until`, with every thread that ended before it as it was last seen. The
// script engine starts a collection's marking helpers and its compiler's workers afresh and lets
// them go seconds later, so a window's switches would otherwise lose most of what a collection
// costs. Samples come often enough to see such a thread before it ends.
constexpr auto k_sample_period = std::chrono::milliseconds(250);

Activity watch_until(pid_t root, Clock::time_point until) {
  Activity seen = activity_of(process_tree(root));
  while (Clock::now() < until) {
    std::this_thread::sleep_until(std::min(Clock::now() + k_sample_period, until));
    Activity now = activity_of(process_tree(root));
    for (auto& [tid, thread] : now.threads) seen.threads[tid] = std::move(thread);
    seen.process_ns = std::move(now.process_ns);
    seen.waited_ticks = std::move(now.waited_ticks);
  }
  return seen;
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
  const char* column;  // its heading in the tables
  const char* program;
  const char* option;
};
enum SubjectId { Lumivara, LumivaraHidden, ShellAlone, RefreshFloor, BareWindow, k_subject_count };
const Subject k_subjects[k_subject_count] = {
    {"Lumivara", "Lumivara", LUMIVARA_START_PROBE, nullptr},
    {"Lumivara hidden as closing to the tray hides it", "hidden", LUMIVARA_START_PROBE, "--hidden"},
    {"the shell alone on the tiny page", "shell alone", LUMIVARA_START_PROBE, "--tiny-page"},
    {"the bare window doing the page's 6-second refresh", "refresh floor", LUMIVARA_REFRESH_PROBE, nullptr},
    {"a bare WebKitGTK window", "bare window", LUMIVARA_BARE_PROBE, nullptr},
};

// The process roles of a tree, by the program's name.
enum Role { Program, WebProcess, NetworkProcess, k_role_count };
constexpr const char* k_role_names[] = {"the program", "its web process", "its network process"};

Role role_of(pid_t pid) {
  std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
  if (comm.starts_with("WebKitWebProces")) return WebProcess;
  if (comm.starts_with("WebKitNetworkPr")) return NetworkProcess;
  return Program;
}

// What one process role, or one kind of thread in it, did while the tree was idle.
struct Idle {
  double cpu_ms_per_minute = 0;
  double switches_per_second = 0;
};
using ThreadKey = std::pair<Role, std::string>;

// What the tree did over one window. Threads of one name in one role are summed, those that ended
// within the window with what they did until their last sample; the rest of the process's clock
// is what threads did between a last sample and their end.
struct Window {
  Idle total;
  std::array<Idle, k_role_count> by_role{};
  std::map<ThreadKey, Idle> by_thread;
};

struct Run {
  double load_ms = -1;
  Memory memory;
  std::array<double, k_role_count> pss_by_role{};
  std::array<double, k_role_count> anonymous_by_role{};
  double js_heap_kib = 0;
  Window settling;
  Window idle;
};

// A window's figures from two samples of the same tree `seconds` apart.
void count_window(Window& window, const Activity& before, const Activity& after, double seconds) {
  const double per_minute = 60 / seconds;
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  auto grew = [](const std::map<pid_t, double>& then, const std::map<pid_t, double>& now, pid_t id) {
    auto later = now.find(id);
    if (later == now.end()) return 0.0;
    auto earlier = then.find(id);
    return later->second - (earlier == then.end() ? 0 : earlier->second);
  };
  std::map<pid_t, double> sampled_ms;
  for (const auto& [tid, thread] : after.threads) {
    auto earlier = before.threads.find(tid);
    const ThreadSample zero{};
    const ThreadSample& then = earlier == before.threads.end() ? zero : earlier->second;
    const double ms = (thread.ns - then.ns) / 1e6;
    const double switches = (thread.switches - then.switches) / seconds;
    sampled_ms[thread.pid] += ms;
    Idle& figures = window.by_thread[{role_of(thread.pid), thread.name}];
    figures.cpu_ms_per_minute += ms * per_minute;
    figures.switches_per_second += switches;
    window.by_role[role_of(thread.pid)].switches_per_second += switches;
    window.total.switches_per_second += switches;
  }
  for (const auto& [pid, ns] : after.process_ns) {
    const double ms = grew(before.process_ns, after.process_ns, pid) / 1e6;
    const double waited_ms = grew(before.waited_ticks, after.waited_ticks, pid) * tick_ms;
    const Role role = role_of(pid);
    window.by_role[role].cpu_ms_per_minute += (ms + waited_ms) * per_minute;
    window.total.cpu_ms_per_minute += (ms + waited_ms) * per_minute;
    const double unsampled_ms = std::max(0.0, ms - sampled_ms[pid]);
    window.by_thread[{role, "threads that ended between samples"}].cpu_ms_per_minute += unsampled_ms * per_minute;
    if (waited_ms > 0) window.by_thread[{role, "children it waited for"}].cpu_ms_per_minute += waited_ms * per_minute;
  }
}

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
    const auto loaded = Clock::now();
    run.load_ms = std::chrono::duration<double, std::milli>(loaded - started).count();
    std::this_thread::sleep_until(loaded + std::chrono::seconds(k_settle_seconds));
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
    auto count = [&](Window& window, int from_seconds, int seconds) {
      std::this_thread::sleep_until(loaded + std::chrono::seconds(from_seconds));
      const Activity before = activity_of(process_tree(pid));
      const auto from = Clock::now();
      const Activity after = watch_until(pid, from + std::chrono::seconds(seconds));
      count_window(window, before, after, std::chrono::duration<double>(Clock::now() - from).count());
    };
    count(run.settling, k_settle_seconds, k_settling_seconds);
    count(run.idle, k_idle_from_seconds, k_idle_seconds);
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
  const char* names[k_subject_count] = {"lumivara_ms", "hidden_ms", "shell_ms", "refresh_ms", "bare_ms"};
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

// One figure of a subject against the same figure of a floor, as a ratio and, where a difference
// says more, as a difference too.
enum class Shown { Ratio, RatioAndDifference };
enum class Taken { AtFirstLoad, Settled, Settling, Idle };
struct Measure {
  const char* what;
  Taken taken;
  const char* unit;
  Shown shown;
  double (*field)(const Run&);
};

constexpr double k_mib = 1024;
double pss_mib(const Run& r) { return r.memory.pss / k_mib; }

const Measure k_cpu{"processor time of the tree per minute", Taken::Idle, "ms", Shown::Ratio,
                    [](const Run& r) { return r.idle.total.cpu_ms_per_minute; }};
const Measure k_switches{"context switches of the tree per second", Taken::Idle, "", Shown::Ratio,
                         [](const Run& r) { return r.idle.total.switches_per_second; }};
const Measure k_settling_cpu{"processor time of the tree per minute", Taken::Settling, "ms", Shown::Ratio,
                             [](const Run& r) { return r.settling.total.cpu_ms_per_minute; }};
const Measure k_settling_switches{"context switches of the tree per second", Taken::Settling, "", Shown::Ratio,
                                  [](const Run& r) { return r.settling.total.switches_per_second; }};
const Measure k_pss{"PSS of the process tree", Taken::Settled, "MiB", Shown::RatioAndDifference, pss_mib};
const Measure k_uss{"private memory (USS) of the process tree", Taken::Settled, "MiB", Shown::RatioAndDifference,
                    [](const Run& r) { return r.memory.uss / k_mib; }};
const Measure k_load{"start to first load-finished", Taken::AtFirstLoad, "ms", Shown::RatioAndDifference,
                     [](const Run& r) { return r.load_ms; }};

struct Comparison {
  SubjectId subject;
  SubjectId floor;
  const Measure& measure;
};
const Comparison k_comparisons[] = {
    {Lumivara, RefreshFloor, k_cpu},         {Lumivara, RefreshFloor, k_switches},
    {Lumivara, RefreshFloor, k_settling_cpu}, {Lumivara, RefreshFloor, k_settling_switches},
    {Lumivara, BareWindow, k_pss},           {Lumivara, BareWindow, k_uss},
    {Lumivara, BareWindow, k_load},          {LumivaraHidden, BareWindow, k_cpu},
    {LumivaraHidden, BareWindow, k_switches}, {LumivaraHidden, BareWindow, k_settling_cpu},
    {LumivaraHidden, BareWindow, k_pss},
    {ShellAlone, BareWindow, k_cpu},         {ShellAlone, BareWindow, k_pss},
    {RefreshFloor, BareWindow, k_cpu},       {RefreshFloor, BareWindow, k_switches},
    {RefreshFloor, BareWindow, k_pss},
};

void print_comparison(const Comparison& c) {
  const Measure& m = c.measure;
  const double ours = median_of(c.subject, m.field);
  const double floor = median_of(c.floor, m.field);
  char when[64] = "";
  if (m.taken == Taken::Settled) std::snprintf(when, sizeof when, " %d s after the first load", k_settle_seconds);
  if (m.taken == Taken::Settling)
    std::snprintf(when, sizeof when, " over the %d s from %d s after the first load", k_settling_seconds,
                  k_settle_seconds);
  if (m.taken == Taken::Idle)
    std::snprintf(when, sizeof when, " over %d s idle from %d s after the first load", k_idle_seconds,
                  k_idle_from_seconds);
  std::printf("%s, %s%s: %.1f %s against %.1f %s for %s (", k_subjects[c.subject].what, m.what, when, ours, m.unit,
              floor, m.unit, k_subjects[c.floor].what);
  if (m.shown == Shown::RatioAndDifference) std::printf("%+.1f %s, ", ours - floor, m.unit);
  std::printf("%.2fx)\n", floor > 0 ? ours / floor : 0.0);
}

// A table of medians with a column per subject and, last, Lumivara less the given floor.
class Table {
 public:
  Table(const char* title, SubjectId floor, const char* format) : m_floor(floor), m_format(format) {
    std::printf("\n  %-60s", title);
    for (const Subject& subject : k_subjects) std::printf(" | %13s", subject.column);
    std::printf(" | Lumivara - %s\n", k_subjects[floor].column);
  }

  template <class F>
  void row(const std::string& what, F&& field) const {
    std::printf("  %-60s", what.c_str());
    for (size_t i = 0; i < k_subject_count; ++i) std::printf(m_format, median_of(i, field));
    std::printf(" | %+*.1f\n", static_cast<int>(std::strlen(k_subjects[m_floor].column)) + 11,
                median_of(Lumivara, field) - median_of(m_floor, field));
  }

 private:
  SubjectId m_floor;
  const char* m_format;
};

// Each role's figure, and below it those of its threads that come to something in any subject.
template <class F>
void idle_rows(const Table& table, double at_least, F&& figure) {
  std::set<ThreadKey> seen;
  for (const auto& runs : g_runs)
    for (const Run& run : runs)
      for (const auto& [key, idle] : run.idle.by_thread) seen.insert(key);
  auto of_thread = [&](const ThreadKey& key) {
    return [&figure, key](const Run& r) {
      auto it = r.idle.by_thread.find(key);
      return it == r.idle.by_thread.end() ? 0.0 : figure(it->second);
    };
  };
  for (size_t p = 0; p < k_role_count; ++p) {
    table.row(k_role_names[p], [&](const Run& r) { return figure(r.idle.by_role[p]); });
    std::vector<std::pair<double, ThreadKey>> threads;
    for (const ThreadKey& key : seen) {
      if (key.first != static_cast<Role>(p)) continue;
      double most = 0;
      for (size_t i = 0; i < k_subject_count; ++i) most = std::max(most, median_of(i, of_thread(key)));
      if (most >= at_least) threads.emplace_back(median_of(Lumivara, of_thread(key)), key);
    }
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [_, key] : threads) table.row("    " + key.second, of_thread(key));
  }
  table.row("the whole tree", [&](const Run& r) { return figure(r.idle.total); });
}

void print_results() {
  if (g_runs[BareWindow].empty()) return;
  std::printf("\n%zu rounds, each program alone; machine load (1-minute average, %ld cores) %.1f before and %.1f "
              "after, from %.1f to %.1f, median %.1f\n",
              g_runs[BareWindow].size(), sysconf(_SC_NPROCESSORS_ONLN), g_load_averages.front(),
              g_load_averages.back(), *std::min_element(g_load_averages.begin(), g_load_averages.end()),
              *std::max_element(g_load_averages.begin(), g_load_averages.end()), median(g_load_averages));
  for (const Comparison& comparison : k_comparisons) print_comparison(comparison);

  const Table memory("Where the memory goes (PSS in MiB, medians)", BareWindow, " | %13.1f");
  for (size_t k = 0; k < k_kind_count; ++k)
    memory.row(k_kind_names[k], [&](const Run& r) { return r.memory.pss_by_kind[k] / k_mib; });
  memory.row("  of the anonymous memory, the JavaScript heap", [&](const Run& r) { return r.js_heap_kib / k_mib; });
  for (size_t p = 0; p < k_role_count; ++p)
    memory.row(std::string("  of the anonymous memory, ") + k_role_names[p],
               [&](const Run& r) { return r.anonymous_by_role[p] / k_mib; });
  for (size_t p = 0; p < k_role_count; ++p)
    memory.row(std::string("the whole of ") + k_role_names[p], [&](const Run& r) { return r.pss_by_role[p] / k_mib; });
  memory.row("the whole tree", pss_mib);

  const Table cpu("Where the idle processor time goes (ms per minute, idle window, medians)", RefreshFloor, " | %13.1f");
  idle_rows(cpu, 1.0, [](const Idle& idle) { return idle.cpu_ms_per_minute; });
  const Table switches("Where the idle context switches come from (per second, idle window, medians)", RefreshFloor, " | %13.2f");
  idle_rows(switches, 0.05, [](const Idle& idle) { return idle.switches_per_second; });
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
