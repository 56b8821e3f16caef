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

// The program names a process of the profile may run under: Claude Desktop's usual one, and the
// file name of the executable actually found (a custom one may be called anything).
bool of_program(std::string_view program, const std::optional<std::filesystem::path>& bin) {
  if (program == k_program) return true;
  return bin && !program.empty() && bin->filename().native() == program;
}

// The scan that RUNNING_CACHE holds, made afresh when it is older than `max_age`; under its lock.
RunningCache::Scan& current_scan(std::chrono::milliseconds max_age) {
  if (!RUNNING_CACHE.slot || RUNNING_CACHE.clock() - RUNNING_CACHE.slot->at >= max_age) {
    std::vector<ScanEntry> entries = Linux::all_cmdlines();
    RUNNING_CACHE.slot = RunningCache::Scan{RUNNING_CACHE.clock(), std::move(entries), nullptr};
  }
  return *RUNNING_CACHE.slot;
}

}  // namespace

ProcessTable::ProcessTable(const std::vector<ScanEntry>& scan) {
  for (const ScanEntry& entry : scan) {
    paths::CommandLine parsed = paths::parse_cmdline(entry.cmdline);
    for (std::string& dir : parsed.data_dirs) {
      std::vector<std::string>& programs = m_programs[std::move(dir)];
      if (std::find(programs.begin(), programs.end(), parsed.program) == programs.end())
        programs.push_back(parsed.program);
    }
  }
}

bool ProcessTable::runs(std::string_view data_dir, const std::optional<std::filesystem::path>& bin) const {
  const auto found = m_programs.find(data_dir);
  if (found == m_programs.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const std::string& program) { return of_program(program, bin); });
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
  fs::UniqueFd opened(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return out;
  DIR* dir = ::fdopendir(opened.get());
  if (!dir) return out;
  const int proc_fd = opened.release();
  const uid_t me = ::geteuid();
  std::string relative;
  while (const dirent* e = ::readdir(dir)) {
    if (!all_digits(e->d_name)) continue;
    // The files of /proc/<pid> belong to the user the process runs as, as the directory does, so
    // the opened cmdline tells the owner without a look at the directory of its own.
    relative.assign(e->d_name).append("/cmdline");
    const fs::UniqueFd cmdline(::openat(proc_fd, relative.c_str(), O_RDONLY | O_CLOEXEC));
    if (!cmdline) continue;
    struct stat st;
    if (::fstat(cmdline.get(), &st) == 0 && st.st_uid == me) {
      if (auto bytes = read_fd(cmdline.get())) out.push_back(ScanEntry{e->d_name, std::move(*bytes)});
    }
  }
  ::closedir(dir);
  return out;
}

std::vector<ScanEntry> Linux::cached_cmdlines(std::chrono::milliseconds max_age) {
  // Held across the scan, so listings that come together share one.
  std::lock_guard lock(RUNNING_CACHE.mutex);
  return current_scan(max_age).entries;
}

std::shared_ptr<const ProcessTable> Linux::cached_processes(std::chrono::milliseconds max_age) {
  std::lock_guard lock(RUNNING_CACHE.mutex);
  RunningCache::Scan& scan = current_scan(max_age);
  if (!scan.table) scan.table = std::make_shared<const ProcessTable>(scan.entries);
  return scan.table;
}

std::vector<std::string> Linux::profile_pids(std::string_view slug, Processes which) const {
  const std::string data_dir = paths::data_dir(m_data_home, slug).string();
  const auto executable = bin();
  std::vector<std::string> pids;
  for (auto& entry : all_cmdlines()) {
    const paths::CommandLine parsed = paths::parse_cmdline(entry.cmdline);
    if (!of_program(parsed.program, executable) ||
        std::find(parsed.data_dirs.begin(), parsed.data_dirs.end(), data_dir) == parsed.data_dirs.end())
      continue;
    if (which == Processes::MainOnly && parsed.helper) continue;
    pids.push_back(std::move(entry.pid));
  }
  return pids;
}

std::vector<std::string> Linux::running_names(std::chrono::milliseconds max_age) const {
  const std::vector<std::string> all = slugs();
  if (all.empty()) return {};
  const auto executable = bin();
  const auto processes = cached_processes(max_age);
  std::vector<std::string> names;
  for (const auto& slug : all)
    if (processes->runs(paths::data_dir(m_data_home, slug).string(), executable)) names.push_back(name_of(slug));
  return names;
}

}  // namespace engine::linux
