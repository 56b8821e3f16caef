// Measuring an account directory against `du -sb` on the same tree and the floor of listing every
// folder and looking at every entry once, and a listing of 20 CLI accounts. Prints one line per
// result after Google Benchmark's own table.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_support.h"
#include "engine/cli/cli.h"

using bench::write;

namespace {

namespace stdfs = std::filesystem;

stdfs::path g_root;
stdfs::path g_tree;

// About 100,000 files in 5,000 folders (50 × 100, two levels), with links to files, to folders
// and back up the tree.
void build_tree(const stdfs::path& top) {
  for (int a = 0; a < 50; ++a) {
    for (int b = 0; b < 100; ++b) {
      stdfs::path dir = top / ("d" + std::to_string(a)) / ("s" + std::to_string(b));
      stdfs::create_directories(dir);
      for (int f = 0; f < 20; ++f) {
        stdfs::path file = dir / ("f" + std::to_string(f) + ".jsonl");
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          (void)::ftruncate(fd, (a * 7919 + b * 104729 + f * 31) % 20000);
          ::close(fd);
        }
      }
      if (b % 10 == 0) {
        stdfs::create_symlink(dir / "f0.jsonl", dir / "link-file");
        stdfs::create_symlink(top, dir / "link-up");
      }
    }
  }
}


void BM_DirSizeBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::cli::dir_size_bytes(g_tree));
}
BENCHMARK(BM_DirSizeBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_DuSb(benchmark::State& state) {
  for (auto _ : state) bench::run_quietly({"du", "-sb", g_tree.string()});
}
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The floor: every folder listed and every entry looked at once, links not followed.
uint64_t stat_every_entry(int dir_fd) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return 0;
  }
  uint64_t total = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
      continue;
    }
    int child = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) total += stat_every_entry(child);
  }
  ::closedir(dir);
  return total;
}

void BM_StatEveryEntry(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(stat_every_entry(::open(g_tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}
BENCHMARK(BM_StatEveryEntry)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// 20 accounts with the files a signed-in account has; `which` on PATH counts its runs.
void set_up_accounts() {
  stdfs::path data = g_root / "data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("HOME", (g_root / "home").c_str(), 1);
  unsetenv("CLAUDE_CLI_BIN");
  stdfs::path bin = g_root / "bin";
  write(bin / "which", "#!/bin/sh\necho x >> '" + (g_root / "which.log").string() + "'\nexec /usr/bin/which \"$@\"\n");
  ::chmod((bin / "which").c_str(), 0755);
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  bench::make_cli_accounts(20);
  // Only the listings' own lookups count.
  stdfs::remove(g_root / "which.log");
}

size_t which_runs() {
  std::ifstream in(g_root / "which.log");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

size_t g_listings = 0;

void BM_ListCliProfiles(benchmark::State& state) {
  for (auto _ : state) {
    auto all = engine::cli::list();
    if (all.size() != 20) state.SkipWithError("expected 20 accounts");
    ++g_listings;
  }
}
BENCHMARK(BM_ListCliProfiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::ScratchDir scratch("lumivara-bench");
  g_root = scratch.path();
  g_tree = g_root / "tree";
  build_tree(g_tree);
  set_up_accounts();

  benchmark::Initialize(&argc, argv);
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  bench::ratio_line("account directory size, 100,000 files in 5,000 folders", recorder.ms("BM_DirSizeBytes"),
                    "du -sb", recorder.ms("BM_DuSb"), "listing every folder and looking at every entry",
                    recorder.ms("BM_StatEveryEntry"));
  if (double listing = recorder.ms("BM_ListCliProfiles"); listing > 0 && g_listings > 0)
    std::printf("list_cli_profiles, 20 accounts: %.1f ms per listing, %.1f which runs per listing\n", listing,
                static_cast<double>(which_runs()) / static_cast<double>(g_listings));
  benchmark::Shutdown();
  return 0;
}
