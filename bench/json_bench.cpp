// The strict JSON reader (declared key order, keys given twice noted) against the library's own
// parser into sorted maps, on the shapes that once cost quadratic time or memory; and an outside
// program's file read for editing and written back (numbers as written) against the library's
// parser and writer.
#include <string>

#include "bench_support.h"
#include "engine/common/json.h"

namespace {

// 200,000 keys in one object, the last one repeated.
std::string many_keys() {
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + "\"key7\":0}";
}

// 2,000 objects, each nested 500 levels deep, side by side: about 8 MB.
std::string deep_nesting() {
  std::string one;
  for (int i = 0; i < 500; ++i) one += R"({"n":)";
  one += "[]";
  for (int i = 0; i < 500; ++i) one += "}";
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) text += (i ? "," : "") + one;
  return text + "]";
}

// A state file of about 1 MB as the CLI tool keeps it: one entry per project folder with
// counters, times, costs and lists.
std::string state_file() {
  std::string text = R"({"numStartups":412,"hasCompletedOnboarding":true,"projects":{)";
  for (int i = 0; i < 2500; ++i) {
    std::string n = std::to_string(i);
    text += (i ? "," : "") + std::string(R"("/home/user/src/project-)") + n + R"(":{"allowedTools":[],)" +
            R"("history":[{"display":"fix the failing test in module )" + n + R"(","pastedContents":{}}],)" +
            R"("lastCost":0.)" + std::to_string(1000 + i) + R"(5,"lastAPIDuration":)" + std::to_string(50000 + i) +
            R"(,"lastDuration":)" + std::to_string(120000 + 7 * i) + R"(,"lastLinesAdded":)" + n +
            R"(,"lastTotalInputTokens":)" + std::to_string(1234567 + i) + R"(,"lastSessionId":")" +
            "6f1c2b9e-0d4a-4c8e-9a57-" + std::to_string(100000000000 + i) +
            R"(","hasTrustDialogAccepted":true,"ratio":1.50})";
  }
  return text + "}}";
}

const std::string g_keys = many_keys();
const std::string g_deep = deep_nesting();

// Made when its benchmarks first run, so that its allocations do not shape the heap of the others.
const std::string& state_text() {
  static const std::string text = state_file();
  return text;
}

void BM_ReaderManyKeys(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::json::parse_document(g_keys));
}
BENCHMARK(BM_ReaderManyKeys)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LibraryManyKeys(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::json::SortedJson::parse(g_keys));
}
BENCHMARK(BM_LibraryManyKeys)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReaderDeep(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::json::parse_document(g_deep));
}
BENCHMARK(BM_ReaderDeep)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LibraryDeep(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::json::SortedJson::parse(g_deep));
}
BENCHMARK(BM_LibraryDeep)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EditRoundTrip(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::json::pretty(engine::json::parse_for_edit(state_text()).value()));
}
BENCHMARK(BM_EditRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LibraryRoundTrip(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine::json::SortedJson::parse(state_text()).dump(2));
}
BENCHMARK(BM_LibraryRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  bench::ratio_line("200,000 keys in one object", recorder.ms("BM_ReaderManyKeys"), "the library's parser",
                    recorder.ms("BM_LibraryManyKeys"));
  bench::ratio_line("2,000 objects 500 levels deep", recorder.ms("BM_ReaderDeep"), "the library's parser",
                    recorder.ms("BM_LibraryDeep"));
  bench::ratio_line("a 1 MB state file read for editing and written back", recorder.ms("BM_EditRoundTrip"),
                    "the library's parser and writer", recorder.ms("BM_LibraryRoundTrip"));
  benchmark::Shutdown();
  return 0;
}
