// Starts a program once through each entry of the process runner: run to its end, captured, and
// detached with and without a working directory. A test runs it under strace to see how each
// child came to be. Exits 0 when every start succeeded; prints the failures otherwise.
#include <cstdio>
#include <string>

#include "engine/common/process.h"

namespace platform = engine::platform;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: lumivara-start-probe PROGRAM\n", stderr);
    return 2;
  }
  const std::string program = argv[1];
  int failures = 0;
  auto report = [&](const char* entry, bool ok, const std::string& text) {
    if (ok) return;
    ++failures;
    std::fprintf(stderr, "%s: %s\n", entry, text.c_str());
  };
  const auto ran = platform::run(program, {});
  report("run", ran.success, ran.output);
  const auto captured = platform::run_captured(program, {});
  report("run_captured", captured && captured->success, captured ? captured->err : captured.error());
  const auto in_dir = platform::spawn_detached_in(program, {}, "/");
  report("spawn_detached_in", in_dir.has_value(), in_dir ? "" : in_dir.error());
  const auto detached = platform::spawn_detached(program, {});
  report("spawn_detached", detached.has_value(), detached ? "" : detached.error());
  return failures == 0 ? 0 : 1;
}
