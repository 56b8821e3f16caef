// The strict JSON reader (declared key order, keys given twice noted) against the library's own
// parser into sorted maps, on the shapes that once cost quadratic time or memory.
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

const std::string g_keys = many_keys();
const std::string g_deep = deep_nesting();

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  bench::ratio_line("200,000 keys in one object", recorder.ms("BM_ReaderManyKeys"), "the library's parser",
                    recorder.ms("BM_LibraryManyKeys"));
  bench::ratio_line("2,000 objects 500 levels deep", recorder.ms("BM_ReaderDeep"), "the library's parser",
                    recorder.ms("BM_LibraryDeep"));
  benchmark::Shutdown();
  return 0;
}
