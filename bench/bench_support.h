#pragma once
// What the benchmark programs share: a scratch directory, Desktop profiles and CLI accounts with
// their usage files, running the standard tools they are measured against, commands run as the
// page runs them, and the result lines printed after Google Benchmark's own table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatch.h"
#include "engine/cli/cli.h"
#include "engine/cli/imp_linux.h"
#include "engine/desktop_prefs.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "engine/platform.h"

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

// The shapes of plan-usage histories: the samples Claude Desktop writes, or samples that also
// carry members the reading passes over (a plan, a source array, a flag, a note, reset times and
// a tier inside "u"), some of them only in some samples, in an order of each file's own as a
// writer keeps one: the time after "u" in some files, "fh" after "sd" in others.
enum class HistoryShape { Compact, WithOtherMembers };

// A plan-usage history of about `bytes` (some 110,000 samples for 5 MB of the compact shape),
// times increasing with gaps.
inline std::string plan_usage_history(unsigned seed, size_t bytes, HistoryShape shape = HistoryShape::Compact) {
  std::mt19937 rng(seed);
  std::string out = R"({"version":1,"samples":[)";
  uint64_t t = 1700000000000;
  // The members in this file's order, each a name and whether it is in the sample at hand.
  std::vector<std::string> sample_order{"t", "u", "plan", "src", "ok", "note"}, usage_order{"fh", "sd", "op", "resets", "tier"};
  std::shuffle(sample_order.begin(), sample_order.end(), rng);
  std::shuffle(usage_order.begin(), usage_order.end(), rng);
  auto object = [](const std::vector<std::string>& order, const std::map<std::string, std::string>& values) {
    std::string joined;
    for (const auto& name : order) {
      auto it = values.find(name);
      if (it != values.end()) joined += (joined.empty() ? "\"" : ",\"") + name + "\":" + it->second;
    }
    return "{" + joined + "}";
  };
  while (out.size() < bytes) {
    t += 1000 + rng() % 90000;
    const std::string fh = std::to_string(rng() % 1000 / 10.0), sd = std::to_string(rng() % 101);
    if (shape == HistoryShape::Compact) {
      out += R"({"t":)" + std::to_string(t) + R"(,"u":{"fh":)" + fh + R"(,"sd":)" + sd + "}},";
      continue;
    }
    std::map<std::string, std::string> usage{{"fh", fh}, {"sd", sd}, {"tier", R"("max_20x")"}};
    if (rng() % 4) usage["op"] = std::to_string(rng() % 100);
    if (rng() % 3) usage["resets"] = R"({"fh":"2024-06-01T12:00:00Z","sd":)" + std::to_string(t / 1000 + 86400) + "}";
    std::map<std::string, std::string> sample{{"t", std::to_string(t)}, {"u", object(usage_order, usage)},
                                              {"plan", R"("pro")"}};
    if (rng() % 5) sample["src"] = R"(["desktop",)" + std::to_string(rng() % 9) + ",null,true]";
    if (rng() % 2) sample["ok"] = rng() % 2 ? "true" : "false";
    if (rng() % 8 == 0) sample["note"] = R"("limited \u2014 \"weekly\" reset")";
    out += object(sample_order, sample) + ",";
  }
  out.back() = ']';
  out += "}";
  return out;
}

// Desktop profiles "Profile 0", "Profile 1", … in the data home of this moment's environment, each
// with a plan-usage history of `bytes` (none at all for 0, as a new profile has), and a Claude
// Desktop of their own under `root`, so listings also check every profile's files. Returns the
// history files.
inline std::vector<std::filesystem::path> make_desktop_profiles(const std::filesystem::path& root, int count,
                                                                size_t bytes,
                                                                HistoryShape shape = HistoryShape::Compact) {
  write(root / "opt/claude-desktop", "#!/bin/sh\n");
  std::filesystem::permissions(root / "opt/claude-desktop", std::filesystem::perms(0755));
  if (!engine::desktop_prefs::set_custom_exe((root / "opt/claude-desktop").string())) std::abort();
  engine::linux::Linux linux = engine::platform::active();
  std::vector<std::filesystem::path> histories;
  for (int i = 0; i < count; ++i) {
    std::string name = "Profile " + std::to_string(i);
    if (!linux.create(name, std::nullopt, "flag")) std::abort();
    if (bytes == 0) continue;
    auto file = engine::linux_paths::data_dir(linux.data_home(), engine::platform::slugify(name)) /
                "plan-usage-history.json";
    write(file, plan_usage_history(static_cast<unsigned>(i), bytes, shape));
    histories.push_back(file);
  }
  return histories;
}

// What the CLI accounts hold: the files a signed-in account has, or only what creating one makes.
enum class CliAccounts { SignedIn, AsCreated };

// CLI accounts "Account 0", "Account 1", … with the files a signed-in account has, the CLI tool's
// cached usage included, or as creating them leaves them.
inline void make_cli_accounts(int count, CliAccounts made = CliAccounts::SignedIn) {
  for (int i = 0; i < count; ++i) {
    std::string name = "Account " + std::to_string(i);
    if (!engine::cli::create(name)) std::abort();
    if (made == CliAccounts::AsCreated) continue;
    std::filesystem::path dir = engine::cli::imp_linux::account_dir(engine::platform::slugify(name));
    write(dir / ".credentials.json",
          R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1700000000000,"subscriptionType":"max"}})");
    write(dir / ".claude.json",
          R"({"hasCompletedOnboarding":true,"oauthAccount":{"emailAddress":"a@b.c"},"cachedUsageUtilization":)"
          R"({"fetchedAtMs":1700000000000,"utilization":{"five_hour":{"utilization":)" +
              std::to_string(i * 5) + "}}}}");
    write(dir / "settings.json", R"({"model":"opus"})");
    for (int p = 0; p < 10; ++p) write(dir / "projects" / ("p" + std::to_string(p)) / "t.jsonl", std::string(4000, 'x'));
  }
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

// Runs one command through the real dispatcher, as the page calls it, and waits for its reply.
inline app::Reply call_command(app::Application& application, std::string_view name, std::string_view args_json) {
  auto args = app::Arguments::from_json(args_json);
  if (!args) return {false, args.error()};
  std::promise<app::Reply> done;
  auto reply = done.get_future();
  if (!app::dispatch_command(application, name, *args, [&done](app::Reply r) { done.set_value(std::move(r)); }))
    return {false, app::not_found_text(name)};
  return reply.get();
}

// Keeps each benchmark's real time per iteration, in milliseconds, by benchmark name; with
// --benchmark_repetitions the median of the repetitions.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      double ms = run.real_accumulated_time * 1000.0 / static_cast<double>(run.iterations);
      if (run.run_type == Run::RT_Aggregate) m_median_ms[run.run_name.str()] = ms;
      else m_ms[run.run_name.str()] = ms;
    }
  }
  // The time of the first benchmark whose name begins with `name` (names carry their options).
  double ms(std::string_view name) const {
    for (const auto* times : {&m_median_ms, &m_ms})
      for (const auto& [key, value] : *times)
        if (std::string_view(key).starts_with(name)) return value;
    return 0;
  }

 private:
  std::map<std::string, double> m_ms;
  std::map<std::string, double> m_median_ms;
};

// One result line: our time as a multiple of the peer's (a standard tool doing the same job) and
// of the floor's (the bare reading the job cannot do without); below 1 is faster. A peer or a
// floor with no time is left out.
inline void ratio_line(std::string_view what, double ours_ms, std::string_view peer, double peer_ms,
                       std::string_view floor = {}, double floor_ms = 0) {
  if (ours_ms <= 0) return;
  auto text = [](std::string_view s) { return std::string(s); };
  std::printf("%s: %.2f ms", text(what).c_str(), ours_ms);
  if (peer_ms > 0) std::printf(", %.3gx %s", ours_ms / peer_ms, text(peer).c_str());
  if (floor_ms > 0) std::printf(", %.3gx the floor (%s)", ours_ms / floor_ms, text(floor).c_str());
  std::printf("\n");
}

}  // namespace bench
