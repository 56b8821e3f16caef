// Listing and forking CLI sessions on transcripts of real-world size, against the standard tools
// that do the same reading or rewriting (`grep -c` over the files a listing opens, `sed
// s/OLD/NEW/g > dst && sync` for a fork) and against the floor of reading or copying the same
// bytes (`cat`, `cp && sync`). The listing is measured as the engine's call and as the page's
// `list_cli_sessions`, whose look-up of the account lists every account. Prints one line with
// both ratios for each.
//
// The data (about 1.3 GB) is generated in a temporary directory and removed afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/headless_application.h"
#include "bench_support.h"
#include "engine/cli/cli.h"
#include "engine/code_sessions.h"

namespace stdfs = std::filesystem;
namespace cs = engine::code_sessions;

namespace {

constexpr int k_transcripts = 3000;
constexpr int k_large = 50;
constexpr size_t k_large_size = size_t{20} << 20;
constexpr size_t k_fork_size = size_t{200} << 20;

struct Data {
  stdfs::path root, listed, fork_source, fork_target;
  std::vector<stdfs::path> newest;
  std::string fork_id;
} data;

std::string uuid_like(std::mt19937_64& rng) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(k_hex[rng() % 16]);
  }
  return out;
}

// Prose and code words, with a non-ASCII character every hundred bytes or so (more than English
// conversations hold) so that the UTF-8 check cannot take its ASCII shortcut everywhere.
std::string words(std::mt19937_64& rng, size_t bytes) {
  static const char* vocabulary[] = {
      "the",    "parser",      "build",  "function", "returns", "value",   "test",  "config",
      "error",  "file",        "change", "line",     "module",  "cache",   "index", "return",
      "const",  "std::string", "if",     "for",      "while",   "struct",  "class", "{",
      "}",      "();",         "=>",     "this",     "that",    "because", "fixed", "failing",
      "passes", "with",        "and",    "or",       "café",    "—",       "✓",     "→"};
  constexpr size_t k_ascii_words = std::size(vocabulary) - 4;
  std::string out;
  while (out.size() < bytes) {
    out += vocabulary[rng() % 25 ? rng() % k_ascii_words : k_ascii_words + rng() % 4];
    out.push_back(rng() % 12 ? ' ' : '.');
  }
  return out;
}

// A transcript shaped like the CLI tool's: a prompt, then assistant turns and tool results of
// varied length with the session id on every line, and a few title lines.
std::string transcript(const std::string& id, size_t size, std::mt19937_64& rng) {
  std::string head =
      R"({"parentUuid":")" + uuid_like(rng) +
      R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project","sessionId":")" +
      id + R"(","version":"2.0.14","gitBranch":"main",)";
  std::string out = head + R"("type":"user","message":{"role":"user","content":"Please )" +
                    words(rng, 200) + R"("},"uuid":")" + uuid_like(rng) + "\"}\n";
  int line = 0;
  while (out.size() < size) {
    ++line;
    if (line % 3000 == 0) {
      out += R"({"type":"ai-title","aiTitle":")" + words(rng, 40) + R"(","sessionId":")" + id +
             "\"}\n";
      continue;
    }
    if (line % 3 == 0) {
      out += head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
             uuid_like(rng) + R"(","type":"tool_result","content":")" +
             words(rng, 2000 + rng() % 30000) + R"("}]},"uuid":")" + uuid_like(rng) + "\"}\n";
    } else {
      out +=
          head + R"("type":"assistant","message":{"id":"msg_)" + uuid_like(rng) +
          R"(","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"text","text":")" +
          words(rng, 300 + rng() % 3000) +
          R"("}],"usage":{"input_tokens":12,"output_tokens":345}},"uuid":")" + uuid_like(rng) +
          "\"}\n";
    }
  }
  out += R"({"type":"custom-title","customTitle":"Named by hand","sessionId":")" + id + "\"}\n";
  return out;
}

void write_file(const stdfs::path& path, const std::string& text, int64_t mtime) {
  bench::write(path, text);
  struct timespec times[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The transcripts are those of a CLI account named "Bench", so the command can list them too.
bool generate() {
  static bench::ScratchDir scratch("lumivara-sessions-bench");
  data.root = scratch.path();
  setenv("HOME", (data.root / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (data.root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (data.root / "config").c_str(), 1);
  stdfs::create_directories(data.root / "home");
  if (auto made = engine::cli::create("Bench"); !made) {
    std::fprintf(stderr, "creating the account: %s\n", made.error().c_str());
    return false;
  }
  data.listed = data.root / "data" / "lumivara" / "cli" / "bench";
  std::mt19937_64 rng(42);
  std::string large_template =
      transcript("00000000-0000-4000-8000-000000000000", k_large_size, rng);
  for (int i = 0; i < k_transcripts; ++i) {
    std::string id = uuid_like(rng);
    stdfs::path path = data.listed / "projects" / ("-home-dev-project-" + std::to_string(i % 40)) /
                       (id + ".jsonl");
    bool large = i >= k_transcripts - k_large;
    std::string text = large ? large_template : transcript(id, 4096, rng);
    write_file(path, text, 1700000000 + i);
    if (large) data.newest.push_back(path);
  }
  data.fork_source = data.root / "fork-source";
  data.fork_target = data.root / "fork-target";
  data.fork_id = uuid_like(rng);
  write_file(data.fork_source / "projects" / "-home-dev-project" / (data.fork_id + ".jsonl"),
             transcript(data.fork_id, k_fork_size, rng), 1700000000);
  return true;
}

int shell(const std::string& command) { return std::system(command.c_str()); }

void BM_ListSessions(benchmark::State& state) {
  for (auto _ : state) {
    auto sessions = cs::list(data.listed);
    if (sessions.size() != static_cast<size_t>(k_large)) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(sessions);
  }
}

void BM_ListCliSessions(benchmark::State& state) {
  app::HeadlessApplication application;
  for (auto _ : state) {
    app::Reply reply = bench::call_command(application, "list_cli_sessions", R"({"name":"Bench"})");
    if (!reply.ok || reply.body.find("Named by hand") == std::string::npos) state.SkipWithError(reply.body.c_str());
  }
}

void BM_GrepCustomTitle(benchmark::State& state) {
  std::vector<std::string> command{"grep", "-c", "\"custom-title\""};
  for (const auto& path : data.newest) command.push_back(path.string());
  for (auto _ : state) bench::run_quietly(command);
}

// The floor of a listing: the bytes of the files it opens, read once.
void BM_CatNewest(benchmark::State& state) {
  std::vector<std::string> command{"cat"};
  for (const auto& path : data.newest) command.push_back(path.string());
  for (auto _ : state) bench::run_quietly(command);
}

void BM_ForkSession(benchmark::State& state) {
  for (auto _ : state) {
    auto id = cs::fork(data.fork_source, data.fork_target, data.fork_id);
    if (!id) state.SkipWithError(id.error().c_str());
    state.PauseTiming();
    stdfs::remove_all(data.fork_target);
    ::sync();  // each run starts with nothing left to write back
    state.ResumeTiming();
  }
}

// Runs a shell command that writes `target` once per iteration, removing it and writing back
// to disk outside the time.
void time_copying(benchmark::State& state, const std::string& command, const stdfs::path& target) {
  for (auto _ : state) {
    shell(command);
    state.PauseTiming();
    stdfs::remove(target);
    ::sync();
    state.ResumeTiming();
  }
}

stdfs::path fork_source_file() {
  return data.fork_source / "projects" / "-home-dev-project" / (data.fork_id + ".jsonl");
}

void BM_SedRewrite(benchmark::State& state) {
  stdfs::path target = data.root / "sed-copy.jsonl";
  time_copying(state,
               "sed 's/" + data.fork_id + "/" + cs::new_uuid() + "/g' '" + fork_source_file().string() + "' > '" +
                   target.string() + "' && sync",
               target);
}

// The floor of a fork: the same bytes copied and written back to disk.
void BM_CpSync(benchmark::State& state) {
  stdfs::path target = data.root / "cp-copy.jsonl";
  time_copying(state, "cp '" + fork_source_file().string() + "' '" + target.string() + "' && sync", target);
}

BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ListCliSessions)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GrepCustomTitle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CatNewest)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ForkSession)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SedRewrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CpSync)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("Generating %d transcripts (the %d newest %zu MB each) and one of %zu MB...\n",
              k_transcripts, k_large, k_large_size >> 20, k_fork_size >> 20);
  std::fflush(stdout);
  if (!generate()) return 1;
  ::sync();  // so that writing back the new files does not run alongside the measurements
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const double grep = recorder.ms("BM_GrepCustomTitle"), cat = recorder.ms("BM_CatNewest");
  const char* grep_text = "grep -c '\"custom-title\"' over the 50 newest";
  const char* cat_text = "cat of the 50 newest";
  bench::ratio_line("listing 3,000 transcripts (50 newest at 20 MB), engine call", recorder.ms("BM_ListSessions"),
                    grep_text, grep, cat_text, cat);
  bench::ratio_line("the same through list_cli_sessions", recorder.ms("BM_ListCliSessions"), grep_text, grep,
                    cat_text, cat);
  bench::ratio_line("forking a 200 MB transcript", recorder.ms("BM_ForkSession"),
                    "sed 's/OLD/NEW/g' src > dst && sync", recorder.ms("BM_SedRewrite"), "cp src dst && sync",
                    recorder.ms("BM_CpSync"));
  benchmark::Shutdown();
  return 0;
}
