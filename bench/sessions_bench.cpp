// Listing and forking CLI sessions on transcripts of real-world size, against the standard tools
// that do the same reading or rewriting (`grep -c` over the files a listing opens, `sed
// s/OLD/NEW/g src > dst` and an fsync of the copy for a fork) and against the floor of reading or
// copying the same bytes (`cat`, `cp src dst` and an fsync of the copy). The listing is measured
// as the engine's call and as the page's `list_cli_sessions`, whose look-up of the account lists
// every account. Prints one line with both ratios for each.
//
// A fork is timed in a process of its own, this program started again with `--fork-child`, in
// rounds that run it and its peers one after another in an order that turns each round; each line
// gives the medians of the ratios within a round. That process also reports its peak resident
// memory above its size just before the copy, so that none of this program's own buffers count.
// `--fork_rounds=N` sets the rounds (5 by default, 0 for none).
//
// The data (about 1.3 GB, and 4 GB more for the fork of a 2 GB transcript, which is left out
// where the disk has no room for it) is generated in a temporary directory and removed afterwards.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/headless_application.h"
#include "bench_support.h"
#include "engine/cli/cli.h"
#include "engine/code_sessions/code_sessions.h"

namespace stdfs = std::filesystem;
namespace cs = engine::code_sessions;

namespace {

constexpr int k_transcripts = 3000;
constexpr int k_large = 50;
constexpr size_t k_large_size = size_t{20} << 20;
constexpr size_t k_fork_size = size_t{200} << 20;
// The larger fork: the 200 MB transcript's lines ten times over.
constexpr int k_large_fork_times = 10;

// A source account holding one transcript to fork.
struct ForkSource {
  stdfs::path account, transcript;
  size_t bytes = 0;
};

struct Data {
  stdfs::path root, listed;
  std::vector<stdfs::path> newest;
  std::string fork_id;
  ForkSource fork, large_fork;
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
// varied length with the session id on every line, and a few title lines. With `account`, now and
// then a tool result too large to keep in the transcript names where it was saved in there.
std::string transcript(const std::string& id, size_t size, std::mt19937_64& rng, const std::string& account = {}) {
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
    if (!account.empty() && line % 500 == 0) {
      out += head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" +
             uuid_like(rng) + R"(","type":"tool_result","content":"Output too large. Full output saved to: )" +
             account + "/projects/-home-dev-project/" + id + "/tool-results/" + uuid_like(rng) +
             R"(.txt\n\nPreview:\n)" + words(rng, 2000) + R"("}]},"uuid":")" + uuid_like(rng) + "\"}\n";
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
  // The target's folder has a name of another length than the source's, as accounts' do.
  data.fork_id = uuid_like(rng);
  data.fork.account = data.root / "fork-source";
  data.fork.transcript = data.fork.account / "projects" / "-home-dev-project" / (data.fork_id + ".jsonl");
  const std::string text = transcript(data.fork_id, k_fork_size, rng, data.fork.account.string());
  data.fork.bytes = text.size();
  write_file(data.fork.transcript, text, 1700000000);
  data.large_fork.account = data.root / "large-fork-source";
  data.large_fork.transcript =
      data.large_fork.account / "projects" / "-home-dev-project" / (data.fork_id + ".jsonl");
  data.large_fork.bytes = text.size() * k_large_fork_times;
  // Room for the source and two copies, and a gigabyte to spare.
  struct statvfs disk;
  if (::statvfs(data.root.c_str(), &disk) == 0 &&
      static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) >
          3.0 * static_cast<double>(data.large_fork.bytes) + double(1 << 30)) {
    const std::string lines = transcript(data.fork_id, k_fork_size, rng, data.large_fork.account.string());
    data.large_fork.bytes = lines.size() * k_large_fork_times;
    stdfs::create_directories(data.large_fork.transcript.parent_path());
    std::ofstream out(data.large_fork.transcript, std::ios::binary);
    for (int i = 0; i < k_large_fork_times; ++i) out << lines;
    if (!out.flush()) data.large_fork = {};
  } else {
    data.large_fork = {};
  }
  return true;
}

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

BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ListCliSessions)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GrepCustomTitle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CatNewest)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// The copying process: copies the session as `copy_cli_session` does (a fork, and the copy's
// summary) and prints its resting size and its peak in KiB. The peak is reset to the resting size
// first, so that only the copy can raise it.
int fork_child(char** argv) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long resting = status_kib("VmRSS");
  auto copied = cs::copy(argv[2], argv[3], argv[4]);
  if (!copied) {
    std::fprintf(stderr, "copy: %s\n", copied.error().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", resting, status_kib("VmHWM"));
  return 0;
}

struct Run {
  double ms = 0;
  std::string output;
};

// Runs the programs one after another, each to its end, timed together by the wall clock; the
// standard output of the last is kept.
std::optional<Run> run_timed(const std::vector<std::vector<std::string>>& commands) {
  Run run;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& command : commands) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    run.output.clear();
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::nullopt;
  }
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return run;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One way to make the copy, and what it wrote, removed between runs.
struct Subject {
  std::string label;
  std::vector<std::vector<std::string>> commands;
  stdfs::path written;
  std::vector<double> ms;
  std::vector<long> peaks_kib, resting_kib;
};

// Forks `source` into a new account and times it against its peers, in rounds whose order turns.
void fork_rounds(const ForkSource& source, int rounds, bool with_sed) {
  const double mib = static_cast<double>(source.bytes) / (1 << 20);
  const std::string size = mib >= 1000 ? std::to_string(std::lround(mib / 1024)) + " GB"
                                       : std::to_string(std::lround(mib)) + " MB";
  const stdfs::path target = data.root / "fork-target-account";
  const std::string src = source.transcript.string(), copy = (data.root / "copy.jsonl").string();
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  std::vector<Subject> subjects;
  subjects.push_back({"fork", {{self, "--fork-child", source.account.string(), target.string(), data.fork_id}}, target});
  subjects.push_back({"cp src dst + sync dst", {{"cp", src, copy}, {"sync", copy}}, copy});
  if (with_sed)
    subjects.push_back({"sed 's/OLD/NEW/g' src > dst + sync dst",
                        {{"sh", "-c", "sed 's/" + data.fork_id + "/" + cs::new_uuid() + "/g' '" + src + "' > '" + copy + "'"},
                         {"sync", copy}},
                        copy});
  auto clean = [&](const Subject& subject) {
    std::error_code ec;
    stdfs::remove_all(subject.written, ec);
    ::sync();  // each run starts with nothing left to write back
  };
  // The source is read once before the rounds, so that every run finds it in the page cache.
  if (run_timed(subjects[1].commands)) clean(subjects[1]);
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < subjects.size(); ++k) {
      Subject& subject = subjects[(k + static_cast<size_t>(round)) % subjects.size()];
      auto run = run_timed(subject.commands);
      if (!run) {
        std::printf("forking a %s transcript: %s failed\n", size.c_str(), subject.label.c_str());
        return;
      }
      subject.ms.push_back(run->ms);
      long resting = 0, peak = 0;
      if (std::sscanf(run->output.c_str(), "%ld %ld", &resting, &peak) == 2) {
        subject.resting_kib.push_back(resting);
        subject.peaks_kib.push_back(peak);
      }
      clean(subject);
    }
  }
  const Subject& fork = subjects[0];
  auto ratios = [&](const Subject& peer) {
    std::vector<double> out;
    for (size_t i = 0; i < fork.ms.size(); ++i) out.push_back(fork.ms[i] / peer.ms[i]);
    return out;
  };
  std::printf("forking a %s transcript, %d rounds: %.2f ms", size.c_str(), rounds, median(fork.ms));
  for (size_t k = subjects.size(); k-- > 1;) {
    auto r = ratios(subjects[k]);
    std::printf(", %.3gx %s%s (%.3g-%.3g; it took %.2f ms)", median(r), k == 1 ? "the floor, " : "",
                subjects[k].label.c_str(), *std::ranges::min_element(r), *std::ranges::max_element(r),
                median(subjects[k].ms));
  }
  std::printf("\n");
  if (fork.peaks_kib.empty()) return;
  long growth = 0;
  for (size_t i = 0; i < fork.peaks_kib.size(); ++i) growth = std::max(growth, fork.peaks_kib[i] - fork.resting_kib[i]);
  std::printf("forking a %s transcript: peak resident memory %.1f MiB above the copying process's resting size "
              "(the most of %zu rounds; resting %.1f MiB)\n",
              size.c_str(), static_cast<double>(growth) / 1024, fork.peaks_kib.size(),
              static_cast<double>(fork.resting_kib[0]) / 1024);
}

// Takes `--fork_rounds=N` out of the arguments; 5 when it is not given.
int take_fork_rounds(int& argc, char** argv) {
  int rounds = 5;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--fork_rounds=")) rounds = std::atoi(argv[i] + std::strlen("--fork_rounds="));
    else argv[kept++] = argv[i];
  }
  argc = kept;
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--fork-child") return fork_child(argv);
  const int fork_rounds_wanted = take_fork_rounds(argc, argv);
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
  if (fork_rounds_wanted > 0) {
    fork_rounds(data.fork, fork_rounds_wanted, true);
    if (data.large_fork.bytes > 0) fork_rounds(data.large_fork, fork_rounds_wanted, false);
    else std::printf("forking a 2 GB transcript: left out, the disk has no room for it and two copies\n");
  }
  benchmark::Shutdown();
  return 0;
}
