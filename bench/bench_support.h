#pragma once
// What the benchmark programs share: a scratch directory, running the standard tools they are
// measured against, and the result lines printed after Google Benchmark's own table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

// A fresh directory under TMPDIR (else /tmp), removed with everything in it at the end.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(name) + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("temporary directory");
      std::exit(1);
    }
    m_path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs a program found on PATH to its end with its output on the null device.
inline void run_quietly(std::vector<std::string> args) {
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

// Keeps each benchmark's real time per iteration, in milliseconds, by benchmark name.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) m_ms[run.benchmark_name()] = run.real_accumulated_time * 1000.0 / run.iterations;
  }
  // The time of the first benchmark whose name begins with `name` (names carry their options).
  double ms(std::string_view name) const {
    for (const auto& [key, value] : m_ms)
      if (std::string_view(key).starts_with(name)) return value;
    return 0;
  }

 private:
  std::map<std::string, double> m_ms;
};

// One result line: our time against the tool's, and how many times as fast we are.
inline void ratio_line(std::string_view what, double ours_ms, std::string_view tool, double tool_ms) {
  if (ours_ms <= 0 || tool_ms <= 0) return;
  std::printf("%.*s: %.2f ms against %.2f ms for %.*s (%.2fx as fast)\n", static_cast<int>(what.size()), what.data(),
              ours_ms, tool_ms, static_cast<int>(tool.size()), tool.data(), tool_ms / ours_ms);
}

}  // namespace bench
