// Lumivara's window with its own page against two bare WebKitGTK windows of our own: one on a tiny
// page, the floor for memory and start-up, and one whose tiny page does the Desktop view's 6-second
// refresh through a script message handler, the floor for idle processor time. Between them the
// shell alone on the tiny page, and Lumivara hidden once its page has loaded, as closing to the
// tray hides it. For each: the time from starting the program to its page's first load-finished;
// the memory of the whole process tree (the program, its web and network processes) 8 s after
// that load, as PSS and as private memory (USS), and where it goes; and the processor time and
// context switches of the tree over the next 30 s, while the start-up settles, and over a minute
// idle from 75 s after the load, per process and per kind of thread.
//
// Lumivara runs in a sandbox with fake outside programs, in one or more set-ups (`--setup=`, a
// list): three Desktop profiles with plan-usage histories, one of them running, and three
// signed-in CLI accounts (`histories`, the default); three of each as creating them leaves them
// (`created`); a hundred of each with histories and sign-ins (`many`); and three hundred of each
// (`hundreds`). Each set-up runs with each `xdg-mime` of `--xdg-mime=` (a list): the system's
// (`system`), a stand-in that succeeds and writes nothing (`stand-in`), and the system's on a GNOME
// desktop whose own gnome-mimeapps.list names another claude:// handler (`gnome`); the first two by
// default. Each pair has a sandbox of its own, and the programs that run Lumivara's back end run
// once per pair.
//
// Each program runs alone: PSS splits a shared library's pages among every process that maps
// them, so a second window at the same time would move the figures. Rounds start the programs
// one after another, in an order that turns each round, so a change in the machine's load touches
// them alike; the lines after Google Benchmark's table are medians over the rounds.
//
// Needs a display and a session bus: `tests/support/with_display build/bench/shell_bench`, with
// `--rounds=N` for other than 5 rounds and `--subjects=lumivara,refresh,bare` to run only some of
// the programs (`lumivara`, `hidden`, `shell`, `refresh`, `bare`).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "shell_bench_tree.h"

extern char** environ;

namespace {

using namespace shell_bench;

// The memory is read this long after the first load, and the processor time counted over two
// windows: one right after, while the start-up settles (the page's first full collection, WebKit's
// own reading of its memory after a load, the compiler's last work; the program's first collection
// of its own script engine comes about a minute after the start), and one idle, well after that.
constexpr int k_settle_seconds = 8;
constexpr int k_settling_seconds = 30;
constexpr int k_idle_from_seconds = 75;
constexpr int k_idle_seconds = 60;
// A plan-usage history of some weeks of Claude Desktop's samples.
constexpr size_t k_history_bytes = 512 * 1024;

// ---- The set-ups Lumivara runs in ----

// What the data home holds when Lumivara starts.
enum class Items { WithHistories, AsCreated };
struct Setup {
  const char* option;  // its name in --setup=
  const char* what;
  int profiles;
  int accounts;
  Items items;
};
const Setup k_setups[] = {
    {"histories",
     "3 Desktop profiles with plan-usage histories, one of them running, and 3 signed-in CLI accounts", 3, 3,
     Items::WithHistories},
    {"created",
     "3 Desktop profiles and 3 CLI accounts as creating them leaves them: no plan-usage history, no sign-in, "
     "nothing of the CLI tool's",
     3, 3, Items::AsCreated},
    {"many", "100 Desktop profiles with plan-usage histories, one of them running, and 100 signed-in CLI accounts",
     100, 100, Items::WithHistories},
    {"hundreds",
     "300 Desktop profiles with plan-usage histories, one of them running, and 300 signed-in CLI accounts", 300, 300,
     Items::WithHistories},
};

// Which `xdg-mime` sets and reads the claude:// handler. The system's writes mimeapps.list in the
// configuration home; the stand-in writes nothing, as where the desktop keeps its handlers
// elsewhere; on GNOME the desktop's own file, read first, names another handler.
enum class Handlers { System, StandIn, Gnome };
struct XdgMime {
  const char* option;  // its name in --xdg-mime=
  const char* what;
  Handlers handlers;
};
const XdgMime k_xdg_mimes[] = {
    {"system", "the system's xdg-mime", Handlers::System},
    {"stand-in", "an xdg-mime that succeeds and writes nothing", Handlers::StandIn},
    {"gnome", "the system's xdg-mime on GNOME, whose gnome-mimeapps.list names another claude:// handler",
     Handlers::Gnome},
};
constexpr const char* k_system_xdg_mime = "/usr/bin/xdg-mime";

// One set-up made: its folders, the environment its programs start in, and the process that
// stands for a running profile.
struct Sandbox {
  const Setup* setup;
  const XdgMime* xdg_mime;
  stdfs::path root;
  std::vector<std::string> environment;
  pid_t running_profile = -1;
};

void fake_program(const stdfs::path& path, const std::string& script) {
  bench::write(path, "#!/bin/sh\n" + script);
  stdfs::permissions(path, stdfs::perms(0755));
}

// A process the listings take for Claude Desktop running in a profile: its first argument is the
// program's name, and another names the profile's data directory. It stays until the run ends.
pid_t start_running_profile(const stdfs::path& data_dir) {
  const std::string data_arg = "--user-data-dir=" + data_dir.string();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "claude-desktop", "-c", "while :; do sleep 3600; done", "claude-desktop", data_arg.c_str(),
          nullptr);
    _exit(127);
  }
  return pid;
}

// A temporary HOME and data home under `root` with the set-up's profiles and accounts, made by the
// engine in this process's environment, which is kept for the programs of the set-up.
Sandbox make_sandbox(const Setup& setup, const XdgMime& xdg_mime, const stdfs::path& root, const std::string& path) {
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
  unsetenv("XDG_CURRENT_DESKTOP");
  if (xdg_mime.handlers == Handlers::StandIn) fake_program(root / "bin/xdg-mime", "exit 0\n");
  if (xdg_mime.handlers == Handlers::Gnome) {
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    bench::write(root / "config/gnome-mimeapps.list",
                 "[Default Applications]\nx-scheme-handler/claude=com.anthropic.Claude.desktop;\n");
    bench::write(root / "data/applications/com.anthropic.Claude.desktop",
                 "[Desktop Entry]\nType=Application\nName=Claude\nExec=/bin/true %u\n"
                 "MimeType=x-scheme-handler/claude;\n");
  }
  setenv("PATH", ((root / "bin").string() + ":" + path).c_str(), 1);
  // Each set-up has a Claude Desktop of its own, which the lookup must find afresh.
  engine::linux::forget_bin();
  const bool histories = setup.items == Items::WithHistories;
  const auto files = bench::make_desktop_profiles(root, setup.profiles, histories ? k_history_bytes : 0);
  bench::make_cli_accounts(setup.accounts, histories ? bench::CliAccounts::SignedIn : bench::CliAccounts::AsCreated);
  Sandbox sandbox{.setup = &setup, .xdg_mime = &xdg_mime, .root = root};
  if (histories) sandbox.running_profile = start_running_profile(files.front().parent_path());
  for (char** variable = environ; *variable; ++variable) sandbox.environment.emplace_back(*variable);
  return sandbox;
}

std::vector<Sandbox> g_sandboxes;

// ---- The programs, each started alone; a probe prints "loaded" once its page has loaded ----

struct Subject {
  const char* what;
  const char* column;  // its heading in the tables
  const char* choice;  // its name in --subjects=
  const char* program;
  const char* option;
  bool runs_lumivara;  // whether it runs Lumivara's back end, and so once per set-up
};
enum SubjectId { Lumivara, LumivaraHidden, ShellAlone, RefreshFloor, BareWindow, k_subject_count };
const Subject k_subjects[k_subject_count] = {
    {"Lumivara", "Lumivara", "lumivara", LUMIVARA_START_PROBE, nullptr, true},
    {"Lumivara hidden as closing to the tray hides it", "hidden", "hidden", LUMIVARA_START_PROBE, "--hidden", true},
    {"the shell alone on the tiny page", "shell alone", "shell", LUMIVARA_START_PROBE, "--tiny-page", true},
    {"the bare window doing the page's 6-second refresh", "refresh floor", "refresh", LUMIVARA_REFRESH_PROBE,
     nullptr, false},
    {"a bare WebKitGTK window", "bare window", "bare", LUMIVARA_BARE_PROBE, nullptr, false},
};

// One program in one set-up: what a round starts, and what the results have a column for. The
// floors run in the first set-up's sandbox, whose items they never look at.
struct Entrant {
  SubjectId subject;
  size_t sandbox;
  std::vector<Run> runs;

  const Subject& program() const { return k_subjects[subject]; }
  bool ran() const { return !runs.empty(); }
  // The set-up is named only where there is more than one and the program runs Lumivara.
  std::string what() const {
    std::string text = program().what;
    if (program().runs_lumivara && g_sandboxes.size() > 1)
      text += std::string(", set-up ") + setup().option + " with xdg-mime " + xdg_mime().option;
    return text;
  }
  std::string column() const {
    std::string text = program().column;
    if (program().runs_lumivara && g_sandboxes.size() > 1)
      text += std::string(" ") + setup().option + "/" + xdg_mime().option;
    return text;
  }
  const Setup& setup() const { return *g_sandboxes[sandbox].setup; }
  const XdgMime& xdg_mime() const { return *g_sandboxes[sandbox].xdg_mime; }
};
std::vector<Entrant> g_entrants;

const Entrant* entrant(SubjectId subject, size_t sandbox = 0) {
  for (const Entrant& e : g_entrants)
    if (e.subject == subject && (e.sandbox == sandbox || !e.program().runs_lumivara)) return &e;
  return nullptr;
}

double load_average();

Run run_alone(const Entrant& entrant, const stdfs::path& log) {
  Run run;
  run.machine_load = load_average();
  const Subject& subject = entrant.program();
  std::vector<char*> environment;
  for (const std::string& variable : g_sandboxes[entrant.sandbox].environment)
    environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  char* const argv[] = {const_cast<char*>(subject.program), const_cast<char*>(subject.option), nullptr};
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
    execve(subject.program, argv, environment.data());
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
    read_memory(run, pid);
    run.js_heap_kib = last_js_heap_kib(log);
    auto count = [&](Window& window, int from_seconds, int seconds) {
      std::this_thread::sleep_until(loaded + std::chrono::seconds(from_seconds));
      count_window(window, pid, std::chrono::seconds(seconds));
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
double median_of(const Entrant& e, F&& field) {
  std::vector<double> values;
  for (const Run& run : e.runs) values.push_back(field(run));
  return median(std::move(values));
}

void BM_IdleWindow(benchmark::State& state) {
  size_t round = 0;
  for (auto _ : state) {
    g_load_averages.push_back(load_average());
    double loading = 0;
    for (size_t turn = 0; turn < g_entrants.size(); ++turn) {
      const size_t i = (round + turn) % g_entrants.size();
      Run run = run_alone(g_entrants[i], g_logs / ("round-" + std::to_string(round) + "-" + std::to_string(i) + ".log"));
      if (run.load_ms < 0) {
        state.SkipWithError("a page never finished loading");
        return;
      }
      loading += run.load_ms;
      g_entrants[i].runs.push_back(run);
    }
    state.SetIterationTime(loading / 1000);
    ++round;
  }
  g_load_averages.push_back(load_average());
  for (const Entrant& e : g_entrants)
    state.counters[e.column() + " ms"] = median_of(e, [](const Run& r) { return r.load_ms; });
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

void print_comparison(const Entrant& ours, const Entrant& floor_entrant, const Measure& m) {
  const double value = median_of(ours, m.field);
  const double floor = median_of(floor_entrant, m.field);
  char when[64] = "";
  if (m.taken == Taken::Settled) std::snprintf(when, sizeof when, " %d s after the first load", k_settle_seconds);
  if (m.taken == Taken::Settling)
    std::snprintf(when, sizeof when, " over the %d s from %d s after the first load", k_settling_seconds,
                  k_settle_seconds);
  if (m.taken == Taken::Idle)
    std::snprintf(when, sizeof when, " over %d s idle from %d s after the first load", k_idle_seconds,
                  k_idle_from_seconds);
  std::printf("%s, %s%s: %.1f %s against %.1f %s for %s (", ours.what().c_str(), m.what, when, value, m.unit, floor,
              m.unit, floor_entrant.what().c_str());
  if (m.shown == Shown::RatioAndDifference) std::printf("%+.1f %s, ", value - floor, m.unit);
  std::printf("%.2fx)\n", floor > 0 ? value / floor : 0.0);
}

// A table of medians with a column per program that ran and, last, each of Lumivara's set-ups less
// the given floor.
class Table {
 public:
  Table(const char* title, SubjectId floor, const char* format) : m_floor(entrant(floor)), m_format(format) {
    for (const Entrant& e : g_entrants)
      if (e.ran()) m_width = std::max(m_width, e.column().size());
    std::printf("\n  %-60s", title);
    for (const Entrant& e : g_entrants)
      if (e.ran()) std::printf(" | %*s", static_cast<int>(m_width), e.column().c_str());
    for (const Entrant* ours : lumivaras()) std::printf(" | %s - %s", ours->column().c_str(), m_floor->column().c_str());
    std::printf("\n");
  }

  template <class F>
  void row(const std::string& what, F&& field) const {
    std::printf("  %-60s", what.c_str());
    for (const Entrant& e : g_entrants)
      if (e.ran()) std::printf(m_format, static_cast<int>(m_width), median_of(e, field));
    for (const Entrant* ours : lumivaras())
      std::printf(" | %+*.1f", static_cast<int>(ours->column().size() + m_floor->column().size() + 3),
                  median_of(*ours, field) - median_of(*m_floor, field));
    std::printf("\n");
  }

 private:
  std::vector<const Entrant*> lumivaras() const {
    std::vector<const Entrant*> out;
    if (!m_floor || !m_floor->ran()) return out;
    for (const Entrant& e : g_entrants)
      if (e.subject == Lumivara && e.ran()) out.push_back(&e);
    return out;
  }

  const Entrant* m_floor;
  const char* m_format;
  size_t m_width = 13;
};

// Each role's figure over one window, and below it those of its threads that come to something in
// any program.
template <class F>
void window_rows(const Table& table, Window Run::* window, double at_least, F&& figure) {
  std::set<ThreadKey> seen;
  for (const Entrant& e : g_entrants)
    for (const Run& run : e.runs)
      for (const auto& [key, idle] : (run.*window).by_thread) seen.insert(key);
  auto of_thread = [&](const ThreadKey& key) {
    return [&figure, window, key](const Run& r) {
      auto it = (r.*window).by_thread.find(key);
      return it == (r.*window).by_thread.end() ? 0.0 : figure(it->second);
    };
  };
  const Entrant* first = entrant(Lumivara);
  for (size_t p = 0; p < k_role_count; ++p) {
    table.row(k_role_names[p], [&](const Run& r) { return figure((r.*window).by_role[p]); });
    std::vector<std::pair<double, ThreadKey>> threads;
    for (const ThreadKey& key : seen) {
      if (key.first != static_cast<Role>(p)) continue;
      double most = 0;
      for (const Entrant& e : g_entrants) most = std::max(most, median_of(e, of_thread(key)));
      if (most >= at_least) threads.emplace_back(first ? median_of(*first, of_thread(key)) : most, key);
    }
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [_, key] : threads) table.row("    " + key.second, of_thread(key));
  }
  table.row("the whole tree", [&](const Run& r) { return figure((r.*window).total); });
}

// Each of Lumivara's set-ups against the refresh floor in one line, with the load its runs and the
// floor's met: the figure the idle window is judged by.
void print_against_refresh_floor() {
  const Entrant* floor = entrant(RefreshFloor);
  if (!floor || !floor->ran()) return;
  auto idle = [](const Run& r) { return r.idle.total.cpu_ms_per_minute; };
  auto settling = [](const Run& r) { return r.settling.total.cpu_ms_per_minute; };
  auto load = [](const Run& r) { return r.machine_load; };
  std::printf("\nEach set-up against the refresh floor (processor time of the tree per minute, children it waited "
              "for included; medians; the machine's 1-minute load when each program started):\n");
  for (const Entrant& e : g_entrants) {
    if (e.subject != Lumivara || !e.ran()) continue;
    const double ours = median_of(e, idle), base = median_of(*floor, idle);
    const double ours_settling = median_of(e, settling), base_settling = median_of(*floor, settling);
    std::printf("  %-22s idle %.1f ms against %.1f (%.2fx); while the start-up settles %.1f against %.1f (%.2fx); "
                "load %.1f, the floor's %.1f\n",
                e.column().c_str(), ours, base, base > 0 ? ours / base : 0.0, ours_settling, base_settling,
                base_settling > 0 ? ours_settling / base_settling : 0.0, median_of(e, load), median_of(*floor, load));
  }
}

void print_results() {
  if (g_entrants.empty() || !g_entrants.front().ran()) return;
  std::printf("\n");
  for (const Sandbox& sandbox : g_sandboxes)
    std::printf("Set-up %s with xdg-mime %s: %s; %s.\n", sandbox.setup->option, sandbox.xdg_mime->option,
                sandbox.setup->what, sandbox.xdg_mime->what);
  std::printf("%zu rounds, each program alone; machine load (1-minute average, %ld cores) %.1f before and %.1f "
              "after, from %.1f to %.1f, median %.1f\n",
              g_entrants.front().runs.size(), sysconf(_SC_NPROCESSORS_ONLN), g_load_averages.front(),
              g_load_averages.back(), *std::min_element(g_load_averages.begin(), g_load_averages.end()),
              *std::max_element(g_load_averages.begin(), g_load_averages.end()), median(g_load_averages));
  for (size_t s = 0; s < g_sandboxes.size(); ++s)
    for (const Comparison& c : k_comparisons) {
      if (!k_subjects[c.subject].runs_lumivara && s > 0) continue;
      const Entrant* ours = entrant(c.subject, s);
      const Entrant* floor = entrant(c.floor, s);
      if (ours && floor && ours->ran() && floor->ran()) print_comparison(*ours, *floor, c.measure);
    }

  const Table memory("Where the memory goes (PSS in MiB, medians)", BareWindow, " | %*.1f");
  for (size_t k = 0; k < k_kind_count; ++k)
    memory.row(k_kind_names[k], [&](const Run& r) { return r.memory.pss_by_kind[k] / k_mib; });
  memory.row("  of the anonymous memory, the JavaScript heap", [&](const Run& r) { return r.js_heap_kib / k_mib; });
  for (size_t p = 0; p < k_role_count; ++p)
    memory.row(std::string("  of the anonymous memory, ") + k_role_names[p],
               [&](const Run& r) { return r.anonymous_by_role[p] / k_mib; });
  for (size_t p = 0; p < k_role_count; ++p)
    memory.row(std::string("the whole of ") + k_role_names[p], [&](const Run& r) { return r.pss_by_role[p] / k_mib; });
  memory.row("the whole tree", pss_mib);

  auto cpu = [](const Idle& idle) { return idle.cpu_ms_per_minute; };
  auto switches = [](const Idle& idle) { return idle.switches_per_second; };
  window_rows(Table("Where the processor time goes while the start-up settles (ms per minute, medians)", RefreshFloor,
                    " | %*.1f"),
              &Run::settling, 1.0, cpu);
  window_rows(Table("Where the idle processor time goes (ms per minute, idle window, medians)", RefreshFloor,
                    " | %*.1f"),
              &Run::idle, 1.0, cpu);
  window_rows(Table("Where the idle context switches come from (per second, idle window, medians)", RefreshFloor,
                    " | %*.2f"),
              &Run::idle, 0.05, switches);
  print_against_refresh_floor();
}

// ---- The options ----

std::vector<std::string_view> split(std::string_view list) {
  std::vector<std::string_view> items;
  for (size_t from = 0; from <= list.size();) {
    const size_t comma = std::min(list.find(',', from), list.size());
    items.push_back(list.substr(from, comma - from));
    from = comma + 1;
  }
  return items;
}

// The items of a list that name entries of `table` by `name_of`, in the table's order; none when
// the list names nothing or something the table lacks.
template <class T, size_t N, class F>
std::optional<std::vector<size_t>> chosen(std::string_view list, const T (&table)[N], F&& name_of) {
  std::set<std::string_view> names;
  for (std::string_view item : split(list)) names.insert(item);
  std::vector<size_t> out;
  for (size_t i = 0; i < N; ++i)
    if (names.erase(name_of(table[i]))) out.push_back(i);
  if (!names.empty() || out.empty()) return std::nullopt;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fputs("shell_bench needs a display: run it as tests/support/with_display build/bench/shell_bench\n", stderr);
    return 1;
  }
  std::vector<size_t> setups{0};
  std::vector<size_t> xdg_mimes{0, 1};
  std::vector<size_t> subjects{Lumivara, LumivaraHidden, ShellAlone, RefreshFloor, BareWindow};
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      g_rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (arg.starts_with("--setup=")) {
      auto named = chosen(arg.substr(8), k_setups, [](const Setup& s) { return std::string_view(s.option); });
      if (!named) {
        std::fputs("shell_bench: --setup= takes a list of histories, created, many and hundreds\n", stderr);
        return 1;
      }
      setups = std::move(*named);
    } else if (arg.starts_with("--xdg-mime=")) {
      auto named = chosen(arg.substr(11), k_xdg_mimes, [](const XdgMime& x) { return std::string_view(x.option); });
      if (!named) {
        std::fputs("shell_bench: --xdg-mime= takes a list of system, stand-in and gnome\n", stderr);
        return 1;
      }
      xdg_mimes = std::move(*named);
    } else if (arg.starts_with("--subjects=")) {
      auto named = chosen(arg.substr(11), k_subjects, [](const Subject& s) { return std::string_view(s.choice); });
      if (!named) {
        std::fputs("shell_bench: --subjects= takes a list of lumivara, hidden, shell, refresh and bare\n", stderr);
        return 1;
      }
      subjects = std::move(*named);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());

  // The application keeps its files in a data home of its own, never the user's.
  bench::ScratchDir root("lumivara-shell-bench");
  g_logs = root.path() / "logs";
  stdfs::create_directories(g_logs);
  // Every JavaScript engine in the trees reports its collections; the bare window runs no script.
  setenv("JSC_logGC", "1", 1);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (size_t s : setups)
    for (size_t x : xdg_mimes) {
      const XdgMime& xdg_mime = k_xdg_mimes[x];
      if (xdg_mime.handlers != Handlers::StandIn && !std::filesystem::exists(k_system_xdg_mime)) {
        std::printf("Set-up %s with the system's xdg-mime left out: %s is not installed (Debian's xdg-utils).\n",
                    k_setups[s].option, k_system_xdg_mime);
        continue;
      }
      const std::string folder = std::string(k_setups[s].option) + "-" + xdg_mime.option;
      g_sandboxes.push_back(make_sandbox(k_setups[s], xdg_mime, root.path() / folder, path));
    }
  if (g_sandboxes.empty()) return 1;
  for (size_t subject : subjects) {
    const auto id = static_cast<SubjectId>(subject);
    const size_t sandboxes = k_subjects[id].runs_lumivara ? g_sandboxes.size() : 1;
    for (size_t s = 0; s < sandboxes; ++s) g_entrants.push_back({.subject = id, .sandbox = s, .runs = {}});
  }

  benchmark::RegisterBenchmark("BM_IdleWindow", BM_IdleWindow)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(g_rounds);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const Sandbox& sandbox : g_sandboxes)
    if (sandbox.running_profile > 0) {
      ::kill(-sandbox.running_profile, SIGKILL);
      ::waitpid(sandbox.running_profile, nullptr, 0);
    }
  print_results();
  return 0;
}
