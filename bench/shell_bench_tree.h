#pragma once
// What the shell benchmark reads of a running process tree through /proc: its members, their
// memory by kind of mapping, and the processor time and context switches of every process and
// thread over a window, threads that end within it included.
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace shell_bench {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string read_text(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis.
inline std::vector<std::string> stat_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return fields;
  std::istringstream rest(line.substr(close_paren + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The program and every process below it.
inline std::vector<pid_t> process_tree(pid_t root) {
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

inline Kind kind_of(std::string_view name) {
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

inline Memory memory_of(pid_t pid) {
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

inline std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Threads by the name their process gives them. A thread left with its process's own name is one
// the program started without naming it (the background loop, the blocking pool's threads).
inline std::string thread_name(pid_t pid, pid_t tid, const std::string& comm, const std::string& process_comm) {
  if (tid == pid) return "main thread";
  if (comm == process_comm) return "threads without a name";
  return comm;
}

inline Activity activity_of(const std::vector<pid_t>& tree) {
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

inline Activity watch_until(pid_t root, Clock::time_point until) {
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
inline double last_js_heap_kib(const stdfs::path& log) {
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

// The process roles of a tree, by the program's name.
enum Role { Program, WebProcess, NetworkProcess, k_role_count };
constexpr const char* k_role_names[] = {"the program", "its web process", "its network process"};

inline Role role_of(pid_t pid) {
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

// One start of a program: the time to its page's first load, its tree's memory once settled, and
// its activity over the two windows.
struct Run {
  double load_ms = -1;
  double machine_load = 0;  // the 1-minute load average when the program started
  Memory memory;
  std::array<double, k_role_count> pss_by_role{};
  std::array<double, k_role_count> anonymous_by_role{};
  double js_heap_kib = 0;
  Window settling;
  Window idle;
};

// A window's figures from two samples of the same tree `seconds` apart.
inline void count_window(Window& window, const Activity& before, const Activity& after, double seconds) {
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

// The memory of every process of the tree, in all, by kind of mapping and by role.
inline void read_memory(Run& run, pid_t root) {
  for (pid_t member : process_tree(root)) {
    Memory memory = memory_of(member);
    Role role = role_of(member);
    run.memory.pss += memory.pss;
    run.memory.uss += memory.uss;
    for (size_t k = 0; k < k_kind_count; ++k) run.memory.pss_by_kind[k] += memory.pss_by_kind[k];
    run.pss_by_role[role] += memory.pss;
    run.anonymous_by_role[role] += memory.pss_by_kind[Anonymous];
  }
}

// The activity of the tree over `seconds` from now.
inline void count_window(Window& window, pid_t root, std::chrono::seconds seconds) {
  const Activity before = activity_of(process_tree(root));
  const auto from = Clock::now();
  const Activity after = watch_until(root, from + seconds);
  count_window(window, before, after, std::chrono::duration<double>(Clock::now() - from).count());
}

}  // namespace shell_bench
