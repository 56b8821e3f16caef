// What the flush to disk costs the atomic writer: a launcher-sized file written synced and unsynced,
// against `cp` of the same bytes followed by `sync -f` on its file system and against the floor
// of creating, writing and renaming the file bare. Run it where the data home lives: the scratch
// folder is made under TMPDIR (else /tmp), whose file system decides the figures. Prints one line
// per result after Google Benchmark's own table.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "engine/common/atomic_write.h"

namespace {

namespace stdfs = std::filesystem;

stdfs::path g_dir;
const std::string k_launcher(700, '#');

void BM_WriteSynced(benchmark::State& state) {
  for (auto _ : state)
    if (!engine::fs::write_atomic(g_dir / "work.sh", k_launcher, {.mode = 0700})) state.SkipWithError("write failed");
}
BENCHMARK(BM_WriteSynced)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_WriteUnsynced(benchmark::State& state) {
  for (auto _ : state)
    if (!engine::fs::write_atomic(g_dir / "work.sh", k_launcher,
                                  {.mode = 0700, .durability = engine::fs::Durability::Unsynced}))
      state.SkipWithError("write failed");
}
BENCHMARK(BM_WriteUnsynced)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_CpAndSync(benchmark::State& state) {
  const stdfs::path source = g_dir / "source";
  bench::write(source, k_launcher);
  const std::string target = (g_dir / "copy.sh").string();
  for (auto _ : state) {
    bench::run_quietly({"cp", source.string(), target});
    bench::run_quietly({"sync", "-f", target});
  }
}
BENCHMARK(BM_CpAndSync)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The floor: the temporary created, written and renamed, nothing more.
void BM_BareRename(benchmark::State& state) {
  const stdfs::path temp = g_dir / ".bare", target = g_dir / "bare.sh";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0 || ::write(fd, k_launcher.data(), k_launcher.size()) < 0) state.SkipWithError("write failed");
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
}
BENCHMARK(BM_BareRename)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::ScratchDir scratch("lumivara-bench");
  g_dir = scratch.path();

  benchmark::Initialize(&argc, argv);
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  bench::ratio_line("a 700-byte launcher written synced", recorder.ms("BM_WriteSynced"), "cp && sync -f",
                    recorder.ms("BM_CpAndSync"), "create, write and rename", recorder.ms("BM_BareRename"));
  bench::ratio_line("the same unsynced", recorder.ms("BM_WriteUnsynced"), "cp && sync -f",
                    recorder.ms("BM_CpAndSync"), "create, write and rename", recorder.ms("BM_BareRename"));
  benchmark::Shutdown();
  return 0;
}
