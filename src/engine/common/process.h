#pragma once
// The engine's one process runner: runs outside programs to their end with their output
// captured, or starts them detached, and finds them on PATH. Every program starts with its three
// standard streams alone open, every signal at its default and none blocked, in this process's
// group and session, with `child_environment`; a bare name is looked for on PATH as execvp looks.
// A start copies nothing of this process, however much memory it holds.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/result.h"

namespace engine::platform {

struct RunOutput {
  bool success = false;  // exited normally with status 0
  std::string output;    // standard output, then standard error
};

struct Captured {
  bool success = false;  // exited normally with status 0
  std::string out;
  std::string err;
};

// Runs a program to its end with standard input from the null device and both output streams
// read at once; fails with the operating system's text when it cannot be started.
Result<Captured> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs a program to its end with standard input from the null device. A program that cannot be
// started gives false and the operating system's error text.
RunOutput run(const std::filesystem::path& program, const std::vector<std::string>& args);

// Where `which` finds a program on PATH: the regular file the first line of its answer names,
// trimmed; nothing when it finds none, or names no regular file; an error when `which` itself
// cannot be started.
Result<std::optional<std::filesystem::path>> find_program(std::string_view program);
// `find_program` for a caller that goes on without the program: a `which` that cannot be started
// finds nothing, and is said once a run on standard error.
std::optional<std::filesystem::path> look_up_program(std::string_view program);

// Starts a program in `dir` with null standard streams and does not wait for it.
Status spawn_detached_in(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& dir);

// Starts a program in the current directory with this process's standard streams and does not
// wait for it.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Sets `name` to `value` for this process and the helper processes its libraries start, unless
// the user has set it already: a tuning the program makes for the web view's engine is none of
// the business of the programs it starts, which get the environment without it. Call it before
// other threads start.
void set_for_this_process_only(const char* name, const char* value);

// This process's environment as the programs it starts get it, as "NAME=value" entries.
std::vector<std::string> child_environment();

}  // namespace engine::platform
