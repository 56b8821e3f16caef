// The Claude Desktop process scan: /proc, the scan listings share, a profile's processes, signals.
#include "engine/linux/linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/common/process.h"
#include "engine/linux/linux_paths.h"

namespace engine::linux {

namespace {

namespace paths = linux_paths;

constexpr std::string_view k_program = "claude-desktop";

bool all_digits(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A cmdline file is small, but one read may not hold all of it.
std::optional<std::string> read_fd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The owner of /proc/<pid> is the user the process runs as.
bool owned_by_current_user(std::string_view pid) {
  struct stat st;
  std::filesystem::path dir = system_path("/proc") / std::string(pid);
  return ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

bool is_main_process(std::string_view cmdline) {
  for (const auto& arg : paths::argv(cmdline))
    if (arg.starts_with("--type=")) return false;
  return true;
}

// A process of the profile: Claude Desktop under its usual name, or under the file name of the
// executable actually found (a custom one may be called anything).
bool belongs(std::string_view cmdline, std::string_view data_dir, const std::optional<std::filesystem::path>& bin) {
  if (paths::pid_matches(cmdline, k_program, data_dir)) return true;
  if (!bin) return false;
  std::string name = bin->filename().string();
  return !name.empty() && name != k_program && paths::pid_matches(cmdline, name, data_dir);
}

}  // namespace

bool any_process_of(const std::vector<ScanEntry>& scan, std::string_view data_dir,
                    const std::optional<std::filesystem::path>& bin) {
  return std::any_of(scan.begin(), scan.end(), [&](const ScanEntry& e) { return belongs(e.cmdline, data_dir, bin); });
}

RunningCache RUNNING_CACHE;

void invalidate_running_cache() {
  std::lock_guard lock(RUNNING_CACHE.mutex);
  RUNNING_CACHE.slot.reset();
}

void signal(const std::vector<std::string>& pids, std::string_view option) {
  std::vector<std::string> args{std::string(option)};
  for (const auto& pid : pids)
    if (owned_by_current_user(pid)) args.push_back(pid);
  if (args.size() == 1) return;
  (void)platform::run("kill", args);
}

std::vector<ScanEntry> Linux::all_cmdlines() {
  std::vector<ScanEntry> out;
  std::filesystem::path proc = system_path("/proc");
  int proc_fd = ::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return out;
  DIR* dir = ::fdopendir(proc_fd);
  if (!dir) {
    ::close(proc_fd);
    return out;
  }
  const uid_t me = ::geteuid();
  std::string relative;
  while (const dirent* e = ::readdir(dir)) {
    if (!all_digits(e->d_name)) continue;
    // The files of /proc/<pid> belong to the user the process runs as, as the directory does, so
    // the opened cmdline tells the owner without a look at the directory of its own.
    relative.assign(e->d_name).append("/cmdline");
    int cmdline_fd = ::openat(proc_fd, relative.c_str(), O_RDONLY | O_CLOEXEC);
    if (cmdline_fd < 0) continue;
    struct stat st;
    if (::fstat(cmdline_fd, &st) == 0 && st.st_uid == me) {
      if (auto bytes = read_fd(cmdline_fd)) out.push_back(ScanEntry{e->d_name, std::move(*bytes)});
    }
    ::close(cmdline_fd);
  }
  ::closedir(dir);
  return out;
}

std::vector<ScanEntry> Linux::cached_cmdlines(std::chrono::milliseconds max_age) {
  // Held across the scan, so listings that come together share one.
  std::lock_guard lock(RUNNING_CACHE.mutex);
  if (RUNNING_CACHE.slot && RUNNING_CACHE.clock() - RUNNING_CACHE.slot->at < max_age)
    return RUNNING_CACHE.slot->entries;
  std::vector<ScanEntry> entries = all_cmdlines();
  RUNNING_CACHE.slot = RunningCache::Scan{RUNNING_CACHE.clock(), entries};
  return entries;
}

std::vector<std::string> Linux::profile_pids(std::string_view slug, Processes which) const {
  const std::string data_dir = paths::data_dir(m_data_home, slug).string();
  const auto executable = bin();
  std::vector<std::string> pids;
  for (auto& entry : all_cmdlines()) {
    if (!belongs(entry.cmdline, data_dir, executable)) continue;
    if (which == Processes::MainOnly && !is_main_process(entry.cmdline)) continue;
    pids.push_back(std::move(entry.pid));
  }
  return pids;
}

std::vector<std::string> Linux::running_names(std::chrono::milliseconds max_age) const {
  const std::vector<std::string> all = slugs();
  if (all.empty()) return {};
  const auto executable = bin();
  const std::vector<ScanEntry> scan = cached_cmdlines(max_age);
  std::vector<std::string> names;
  for (const auto& slug : all)
    if (any_process_of(scan, paths::data_dir(m_data_home, slug).string(), executable)) names.push_back(name_of(slug));
  return names;
}

}  // namespace engine::linux
