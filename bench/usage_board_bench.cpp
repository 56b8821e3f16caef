// One rebuild of the usage board from local data with 30 Desktop profiles whose plan-usage
// histories are 5 MB each and 20 CLI accounts, with the CLI listing reused and forced, and how
// much of it the board's lock was held (the goal: under 1 %). Prints one line per case after
// Google Benchmark's own table.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/headless_application.h"
#include "app/usage_monitor.h"
#include "bench_support.h"

namespace {

namespace stdfs = std::filesystem;
namespace usage_monitor = app::usage_monitor;

constexpr int k_profiles = 30;
constexpr int k_accounts = 20;
constexpr size_t k_history_bytes = 5 * 1024 * 1024;

app::HeadlessApplication* g_app = nullptr;

// Wall time and lock time of every measured rebuild, per case.
struct Share {
  std::chrono::nanoseconds wall{0};
  std::chrono::nanoseconds held{0};
  size_t rebuilds = 0;
};
Share g_cached, g_forced;

void rebuild(benchmark::State& state, usage_monitor::CliListing listing, Share& share) {
  usage_monitor::UsageBoard& board = g_app->usage_board();
  // Fills the board and the CLI listing cache, so every measured rebuild of the cached case reuses it.
  usage_monitor::refresh_local(*g_app, usage_monitor::CliListing::Fresh);
  for (auto _ : state) {
    const auto held = board.lock_held();
    const auto start = std::chrono::steady_clock::now();
    usage_monitor::refresh_local(*g_app, listing);
    share.wall += std::chrono::steady_clock::now() - start;
    share.held += board.lock_held() - held;
    ++share.rebuilds;
  }
  if (usage_monitor::entries(*g_app).size() != k_profiles + k_accounts) state.SkipWithError("expected 50 rows");
}

void BM_RebuildCachedListing(benchmark::State& state) { rebuild(state, usage_monitor::CliListing::MayReuse, g_cached); }
BENCHMARK(BM_RebuildCachedListing)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RebuildForcedListing(benchmark::State& state) { rebuild(state, usage_monitor::CliListing::Fresh, g_forced); }
BENCHMARK(BM_RebuildForcedListing)->Unit(benchmark::kMillisecond)->Iterations(3);

void share_line(const char* what, const Share& share) {
  if (share.rebuilds == 0 || share.wall.count() == 0) return;
  const double per_rebuild_ms = static_cast<double>(share.wall.count()) / 1e6 / static_cast<double>(share.rebuilds);
  const double held_us = static_cast<double>(share.held.count()) / 1e3 / static_cast<double>(share.rebuilds);
  const double percent = 100.0 * static_cast<double>(share.held.count()) / static_cast<double>(share.wall.count());
  std::printf("board rebuild, %s: %.1f ms per rebuild, lock held %.1f us of it (%.3f%%, goal under 1%%)\n", what,
              per_rebuild_ms, held_us, percent);
}

}  // namespace

int main(int argc, char** argv) {
  bench::ScratchDir scratch("lumivara-bench");
  const stdfs::path root = scratch.path();
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  unsetenv("CLAUDE_CLI_BIN");
  stdfs::create_directories(root / "home");
  (void)bench::make_desktop_profiles(root, k_profiles, k_history_bytes);
  bench::make_cli_accounts(k_accounts);

  app::HeadlessApplication application;
  g_app = &application;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  share_line("30 profiles with 5 MB histories and 20 CLI accounts, listing reused", g_cached);
  share_line("30 profiles with 5 MB histories and 20 CLI accounts, listing forced", g_forced);
  benchmark::Shutdown();
  return 0;
}
