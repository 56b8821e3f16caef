/*
 * Checks the platform layer from the outside, mostly with tables that pair an input with the exact
 * result expected. Pure functions on names, colours and times are called directly, while code that
 * touches files, the environment or processes runs in the sandbox fixture, whose fake programs
 * record how they were called. A detached program goes on after the call that started it, so those
 * tests first wait for its recorded call or poll for its effect, then inspect it, partly through
 * /proc. Some tests change state that belongs to the whole process, such as the signal mask or
 * descriptors 0 to 2, and put it back before an assertion can leave the test.
 */
#include "engine/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/common/process.h"
#include "engine/plan_usage.h"
#include "eventually.h"
#include "sandbox.h"

namespace platform = engine::platform;
namespace stdfs = std::filesystem;
using engine::usage::UsageReading;
using support::FakeSpec;
using support::Sandbox;
using support::SandboxTest;

namespace {

// A line of /proc/<pid>/status, such as "SigBlk".
std::string proc_status(pid_t pid, const std::string& key) {
  std::string status = Sandbox::read(stdfs::path("/proc") / std::to_string(pid) / "status");
  // The leading newline ties the key to the start of a line, so "PPid" is not found inside another
  // key. The file's very first line has no newline before it and therefore cannot be looked up.
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return {};
  // The 2 stands for the newline and the colon around the key: for "\nPPid:\t12" the search for
  // the value starts 6 characters on, at the tab, and stops at the 1.
  size_t begin = status.find_first_not_of(" \t", at + key.size() + 2);
  return status.substr(begin, status.find('\n', begin) - begin);
}

// Finds children by comparing the parent id in each process's status with this process's own, as
// text. A child that has ended but was not waited for still has its entry in /proc, so it is
// counted too.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  std::string me = std::to_string(::getpid());
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // /proc also holds entries that are no process, such as "self" and "meminfo"; without this
    // check std::stoi would throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_status(std::stoi(name), "PPid") == me) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

// ---- Profiles, slugs and colours ----

TEST(Profile, JsonHasEveryKeyInOrderWithNullForAbsent) {
  // The fields left out here show two kinds of absence in the JSON: tint, last_active and the like
  // become null, while data_size falls back to a dash as text.
  platform::Profile profile{.name = "Work", .slug = "work", .app_path = "/l/work.sh", .data_path = "/d/work",
                            .running = true, .created = 12, .weekly_usage_pct = 7};
  EXPECT_EQ(engine::json::compact(platform::to_json(profile)),
            R"({"name":"Work","slug":"work","app_path":"/l/work.sh","data_path":"/d/work","running":true,)"
            R"("data_size":"—","tint":null,"created":12,"last_active":null,"session_usage_pct":null,)"
            R"("weekly_usage_pct":7,"claude_config_path":null})");
}

TEST(Slugify, Cases) {
  struct Case {
    const char* name;
    const char* slug;
  };
  // A run of spaces, hyphens and underscores becomes one hyphen, and none is left at either end,
  // so "  Work -- Main  " gives "work-main". Other characters are dropped after lower-casing,
  // which is why "a.b" gives "ab" and a name of Greek letters gives an empty slug.
  const Case cases[] = {
      {"My  Profile", "my-profile"},
      {"my - profile", "my-profile"},
      {"  Work -- Main  ", "work-main"},
      {"North_team 2", "north-team-2"},
      {"a.b", "ab"},
      {"\u00dcn\u00efcode", "ncode"},
      {"___", ""},
      {"\u03a9", ""},
      {"", ""},
      {"a - . - b", "a-b"},         // dropped characters between separators still give one hyphen
      {"a\tb", "ab"},               // a tab is no separator
      {"\u212Aelvin", "kelvin"},    // the Kelvin sign lower-cases to an ASCII k
      {"\u0130stanbul", "istanbul"},  // full lower-casing: an i and a combining dot
      {"Team \U0001F680 Rocket", "team-rocket"},
      {"-Lead-", "lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::slugify(c.name), c.slug) << c.name;
  // A NUL belongs to no name: such a text stands for no profile or account at all.
  for (const std::string& name : {std::string("work\0-other", 11), std::string("work\0", 5), std::string("\0", 1)})
    EXPECT_EQ(platform::slugify(name), "");
}

TEST(Names, ValidateProfileName) {
  struct Case {
    const char* name;
    bool accepted;
  };
  // The refused characters sit at the edges of the control ranges: 0x1f, 0x7f and U+009F are out,
  // while U+00A0, the next one up, is in. An empty name passes here; check_name is what refuses
  // it.
  const Case cases[] = {
      {"Work", true},        {"", true},          {"a\u00a0b", true},  {"😀 Home", true}, {"Ωmega \"$`\\", true},
      {"a\tb", false},       {"a\nb", false},     {"a\rb", false},     {"\x1f", false},   {"a\x7f", false},
      {"a\u0085b", false},   {"a\u009fb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = platform::validate_profile_name(c.name);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error(), "A profile name cannot contain line breaks or control characters.");
    }
  }
}

TEST(Names, CreateAndRenameHoldANameToOneSetOfRules) {
  // A file of 244 bytes besides the slug, whose lock file takes 6 more: slugs of up to 5 bytes fit.
  const platform::NameRules rules{
      .reserved_slug = "kept",
      .taken = "Taken: {}",
      .files_of = [](std::string_view slug) {
        // The folder does not count towards the length, just the file name: 244 + 5 + 6 = 255
        // bytes, the usual Linux limit for one name. A slug of 6 would make it 256, so "abcdef" is
        // refused below.
        return std::vector<stdfs::path>{"/d/" + std::string(244, 'f') + std::string(slug)};
      },
  };
  const char* control = "A profile name cannot contain line breaks or control characters.";
  const char* empty = "Name must contain letters or numbers.";
  const char* too_long = "Name is too long: use at most 5 letters, numbers and spaces.";
  struct Case {
    const char* name;
    platform::NameFor use;
    std::string checked;  // the name answered, or the refusal
    const char* slug;     // none: refused
  };
  // Creating keeps the name as typed, outer spaces included, while renaming trims it, a no-break
  // space too. The reserved slug and an empty slug stop a creation but not a rename; the length
  // and control character rules hold for both.
  const Case cases[] = {
      {" Ab C ", platform::NameFor::Create, " Ab C ", "ab-c"},
      {" Ab C ", platform::NameFor::Rename, "Ab C", "ab-c"},
      {"\u03a9", platform::NameFor::Create, empty, nullptr},
      {"\u03a9", platform::NameFor::Rename, "\u03a9", ""},  // a rename keeps the account's slug
      {" \u00a0 ", platform::NameFor::Rename, empty, nullptr},
      {"Kept", platform::NameFor::Create, "Taken: Kept", nullptr},
      {"Kept", platform::NameFor::Rename, "Kept", "kept"},
      {"abcde", platform::NameFor::Create, "abcde", "abcde"},
      {"abcdef", platform::NameFor::Create, too_long, nullptr},
      {"abcdef", platform::NameFor::Rename, too_long, nullptr},
      {"a\tb", platform::NameFor::Rename, control, nullptr},
      {"a\u0085", platform::NameFor::Create, control, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = platform::check_name(c.name, c.use, rules);
    // A null slug marks a case that must be refused. The loop then moves on, because there is no
    // name or slug to read from a result that holds an error.
    if (!c.slug) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.checked);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->name, c.checked);
    EXPECT_EQ(checked->slug, c.slug);
  }
}

TEST(ResolveColor, Cases) {
  struct Case {
    const char* text;
    std::optional<std::string> hex;
  };
  // Names and hex codes are trimmed and matched without regard to case, and the answer is
  // upper-case hex without the "#". More than one leading "#" is accepted, but exactly six hex
  // digits must remain, so the short form "fff" gives nothing.
  const Case cases[] = {
      {"red", "EF4444"},        {"blue", "3B82F6"},       {"pink", "EC4899"},   {"teal", "14B8A6"},
      {"cyan", "06B6D4"},       {"clay", "C2714F"},       {"green", "22C55E"},  {"amber", "F59E0B"},
      {"purple", "8B5CF6"},     {"yellow", "F59E0B"},     {"indigo", "6366F1"}, {"orange", "F97316"},
      {"terracotta", "C2714F"}, {"  Yellow \n", "F59E0B"}, {"Teal", "14B8A6"},   {"TERRACOTTA", "C2714F"},
      {"#ff00aa", "FF00AA"},    {"FF00AA", "FF00AA"},     {" ff00aa ", "FF00AA"}, {"##ff00aa", "FF00AA"},
      {"#abcdef", "ABCDEF"},    {"012345", "012345"},
      {"#abcde", std::nullopt}, {"", std::nullopt},       {"fff", std::nullopt}, {"0xff00aa", std::nullopt},
      {"grey", std::nullopt},   {"#ff00aag", std::nullopt}, {"ff 00aa", std::nullopt}, {"#", std::nullopt},
      {"gggggg", std::nullopt}, {"ff00a\u00e9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::resolve_color(c.text), c.hex) << c.text;
  // The length of 9 carries the NUL and the "zz" into the string. Passed as a plain C string the
  // text would end at "ff00aa" and resolve to a colour.
  EXPECT_EQ(platform::resolve_color(std::string("ff00aa\0zz", 9)), std::nullopt);
}

TEST(Palette, OrderAndWrapAround) {
  const char* expected[] = {"C2714F", "3B82F6", "22C55E", "8B5CF6", "EC4899", "14B8A6",
                            "F59E0B", "EF4444", "6366F1", "06B6D4", "F97316"};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(platform::palette_color(i), expected[i]) << i;
  EXPECT_EQ(platform::palette_color(11), "C2714F");
  // The index wraps at 11 colours: 24 is two full rounds and 2 more, which lands on the third
  // entry.
  EXPECT_EQ(platform::palette_color(24), "22C55E");
}

// ---- Atomic write ----

// ---- Running programs ----

TEST_F(SandboxTest, RunReportsWhatCannotBeStarted) {
  // This name exists in the sandbox's program folder but is not executable, so the expected error
  // differs from that for a name found nowhere.
  Sandbox::write(sandbox.bin() / "not-executable", "#!/bin/sh\n");
  struct Case {
    const char* program;
    const char* error;
  };
  const Case cases[] = {
      {"no-such-program", "No such file or directory"},
      {"/nonexistent/tool", "No such file or directory"},
      {"not-executable", "Permission denied"},
      {"", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // A program that cannot be started gives no separate error: the system's message stands in the
    // output, and success is false.
    auto result = platform::run(c.program, {});
    EXPECT_FALSE(result.success) << c.program;
    EXPECT_EQ(result.output, c.error) << c.program;
  }
}

TEST_F(SandboxTest, RunCapturesOutputThenErrorAndTheOutcome) {
  struct Case {
    const char* label;
    FakeSpec spec;
    bool success;
    std::string output;
  };
  // Standard output comes whole before standard error, whatever order the child wrote in: a, B, c,
  // D turns into "acBD". Output written before a failure or a kill is kept, each invalid byte
  // becomes U+FFFD, and read returns 1 because it meets the end of input at once.
  const Case cases[] = {
      {"interleaved", {.script = "printf a; printf B >&2; printf c; printf D >&2"}, true, "acBD"},
      {"non-zero status", {.stdout_text = "x", .stderr_text = "y", .status = 3}, false, "xy"},
      {"killed", {.script = "printf partial; kill -KILL $$"}, false, "partial"},
      {"invalid UTF-8", {.script = R"(printf 'a\xffb'; printf '\xfe' >&2)"}, true, "a\uFFFDb\uFFFD"},
      {"stdin is the null device", {.script = R"(read -r line; printf "rc=$?")"}, true, "rc=1"},
  };
  for (const auto& c : cases) {
    sandbox.fake("tool", c.spec);
    auto result = platform::run("tool", {});
    EXPECT_EQ(result.success, c.success) << c.label;
    EXPECT_EQ(result.output, c.output) << c.label;
  }
}

TEST_F(SandboxTest, AProgramIsFoundThroughWhichAndTheFirstLineOfItsAnswer) {
  const stdfs::path kitty = sandbox.fake("kitty");
  struct Case {
    const char* label;
    const char* program;
    std::optional<FakeSpec> which;  // none: the real one
    std::optional<stdfs::path> found;
  };
  // An answer counts when which succeeds and its first line, once trimmed, names something other
  // than a folder. A failed which means not found even if it printed a usable path.
  const Case cases[] = {
      {"on PATH", "kitty", std::nullopt, kitty},
      {"nowhere", "no-such-program", std::nullopt, std::nullopt},
      {"the first line, trimmed", "any", FakeSpec{.stdout_text = "  " + kitty.string() + " \r\n/other\n"}, kitty},
      {"a folder named", "any", FakeSpec{.stdout_text = sandbox.root().string() + "\n"}, std::nullopt},
      {"nothing named", "any", FakeSpec{.stdout_text = "\n"}, std::nullopt},
      {"a failed which", "kitty", FakeSpec{.stdout_text = kitty.string() + "\n", .status = 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Takes away the fake of the round before, so that a case without one of its own gets the real
    // which and the order of the table does not matter.
    stdfs::remove(sandbox.bin() / "which");
    if (c.which) sandbox.fake("which", *c.which);
    auto found = platform::find_program(c.program);
    // The result has two layers: an error means the look-up itself could not be made, while a
    // success holding no path means that the program was not found.
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.found);
  }
  // Without `which` nothing can be looked up, which is not the same as a program not found.
  stdfs::create_directories(sandbox.root() / "nothing");
  sandbox.set_env("PATH", (sandbox.root() / "nothing").string());
  auto unfound = platform::find_program("kitty");
  ASSERT_FALSE(unfound);
  EXPECT_EQ(unfound.error(), "Could not run which: No such file or directory");
}

TEST_F(SandboxTest, ALookUpWithoutWhichFindsNothingAndSaysWhyOnce) {
  sandbox.fake("kitty");
  stdfs::create_directories(sandbox.root() / "nothing");
  sandbox.set_env("PATH", (sandbox.root() / "nothing").string());
  // One capture spans both calls, so the exact comparison below proves two things: the first
  // failure is reported, and the second adds nothing. Callers see the same empty answer both
  // times.
  testing::internal::CaptureStderr();
  const auto first = platform::look_up_program("kitty");
  const auto second = platform::look_up_program("kitty");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(said, "lumivara: programs cannot be looked up on PATH: Could not run which: No such file or directory\n");
}

TEST_F(SandboxTest, RunDrainsBothStreamsAtOnce) {
  // A mebibyte is far more than a pipe holds by default on Linux (64 KiB), so the child cannot
  // finish writing until someone reads the stream.
  const std::string mega(1 << 20, 'e');
  // A child blocked on a full standard error while standard output stays open, and the reverse.
  sandbox.fake("noisy", FakeSpec{.stdout_text = "out", .stderr_text = mega});
  auto err_heavy = platform::run("noisy", {});
  EXPECT_TRUE(err_heavy.success);
  EXPECT_EQ(err_heavy.output, "out" + mega);

  // Here standard output is filled first and standard error after it. A reader that emptied just
  // one stream to its end before turning to the other would hang on one of these two fakes; the
  // result is 2 << 20 = 2097152 spaces in all.
  sandbox.fake("noisy", FakeSpec{.script = "printf '%*s' 1048576 ''; printf '%*s' 1048576 '' >&2"});
  auto both_heavy = platform::run("noisy", {});
  EXPECT_TRUE(both_heavy.success);
  EXPECT_EQ(both_heavy.output, std::string(2 << 20, ' '));
}

TEST_F(SandboxTest, RunPassesArgumentsAndInheritsDirectoryAndEnvironment) {
  sandbox.fake("tool", FakeSpec{.record_env = {"LUMIVARA_PROBE"}});
  sandbox.set_env("LUMIVARA_PROBE", "inherited");
  // Each argument would change if a shell or a text conversion came between: the space would
  // split, the empty one vanish, $HOME expand, the quotes go and the lone 0xff byte be replaced.
  std::vector<std::string> args = {"a b", "", "$HOME", "\"q\"", "\xff"};
  EXPECT_TRUE(platform::run("tool", args).success);
  auto calls = sandbox.calls("tool");
  ASSERT_EQ(calls.size(), 1u);
  // The child is given the name as the caller wrote it, not the path it was found under.
  EXPECT_EQ(calls[0].argv[0], "tool");
  EXPECT_EQ(calls[0].args(), args);
  EXPECT_EQ(calls[0].cwd, stdfs::current_path().string());
  EXPECT_EQ(calls[0].env["LUMIVARA_PROBE"], "inherited");
}

TEST_F(SandboxTest, WhatThisProcessSetsForItselfReachesNoChild) {
  // Names of this test alone: what the process sets for itself stays set for the rest of its run.
  sandbox.fake("tool", FakeSpec{.record_env = {"LUMIVARA_OWN_TUNING", "LUMIVARA_USERS_TUNING", "LUMIVARA_PROBE"}});
  sandbox.set_env("LUMIVARA_USERS_TUNING", "users");
  sandbox.set_env("LUMIVARA_PROBE", "inherited");
  platform::set_for_this_process_only("LUMIVARA_OWN_TUNING", "1");
  // This variable already has a value from the environment, and that value wins: the call neither
  // replaces it here nor hides it from children. The one set just above was absent before, so it
  // takes effect here and is withheld from them.
  platform::set_for_this_process_only("LUMIVARA_USERS_TUNING", "1");
  EXPECT_STREQ(std::getenv("LUMIVARA_OWN_TUNING"), "1");
  EXPECT_STREQ(std::getenv("LUMIVARA_USERS_TUNING"), "users");

  ASSERT_TRUE(platform::run("tool", {}).success);
  ASSERT_TRUE(platform::spawn_detached_in("tool", {}, sandbox.root()));
  // run has waited for its child, but the detached one may not have recorded its call yet.
  auto calls = sandbox.wait_for_calls("tool", 2);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    // The log has an entry for a recorded variable even when it was unset, with no value in it. An
    // empty string would mean that the variable had been set to nothing.
    EXPECT_EQ(call.env.at("LUMIVARA_OWN_TUNING"), std::nullopt);
    EXPECT_EQ(call.env.at("LUMIVARA_USERS_TUNING"), "users");
    EXPECT_EQ(call.env.at("LUMIVARA_PROBE"), "inherited");
  }
  const auto environment = platform::child_environment();
  // Entries have the form NAME=value. The count of 1 shows that an inherited variable is neither
  // lost nor listed twice.
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "LUMIVARA_PROBE=inherited"), 1);
  EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                          [](const std::string& entry) { return entry.starts_with("LUMIVARA_OWN_TUNING"); }),
            0);
}

// ---- Starting detached programs ----

TEST_F(SandboxTest, SpawnDetachedReportsTheOsError) {
  sandbox.fake("tool");
  Sandbox::write(sandbox.root() / "a-file", "");
  struct Case {
    const char* program;
    stdfs::path dir;
    const char* error;
  };
  // The first two cases fail on the folder and the last on the program, yet both kinds of failure
  // reach the caller as the result of the call, although the program would run detached.
  const Case cases[] = {
      {"tool", sandbox.root() / "missing", "No such file or directory"},
      {"tool", sandbox.root() / "a-file", "Not a directory"},
      {"no-such-program", sandbox.root(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto result = platform::spawn_detached_in(c.program, {}, c.dir);
    ASSERT_FALSE(result) << c.program << " in " << c.dir;
    EXPECT_EQ(result.error(), c.error) << c.program << " in " << c.dir;
  }
  // A bad folder must stop the start altogether; the tool must not run in some other folder
  // instead.
  EXPECT_TRUE(sandbox.calls("tool").empty());
}

TEST_F(SandboxTest, SpawnDetachedStartsCleanInTheDirectory) {
  // The fake has to stay alive, since its entries under /proc are read while it runs. The kill at
  // the end of the test is what stops it.
  sandbox.fake("app", FakeSpec{.stay = true});
  stdfs::path dir = sandbox.root() / "work dir";
  stdfs::create_directories(dir);

  // What the child must not inherit: a descriptor without close-on-exec, a blocked signal and
  // an ignored one.
  int stray = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(stray, 0);
  sigset_t usr1, saved_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask);
  auto saved_pipe = ::signal(SIGPIPE, SIG_IGN);
  auto started = platform::spawn_detached_in("app", {"--flag", "x y"}, dir);
  ::signal(SIGPIPE, saved_pipe);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::close(stray);
  // Checked after the mask, the SIGPIPE handling and the descriptor are back in place: a failed
  // ASSERT returns from the test at once and would leave them changed for the tests that follow.
  ASSERT_TRUE(started) << started.error();

  auto calls = sandbox.wait_for_calls("app", 1);
  ASSERT_EQ(calls.size(), 1u);
  // The process id comes from the fake's own record of its call.
  pid_t pid = calls[0].pid;
  EXPECT_EQ(calls[0].cwd, dir.string());
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--flag", "x y"}));

  std::map<std::string, std::string> fds;
  auto fd_dir = stdfs::path("/proc") / std::to_string(pid) / "fd";
  // The fake may still be closing its log.
  EXPECT_TRUE(support::eventually(
      [&] {
        // Each poll starts afresh. Without this, a descriptor closed since the last look would
        // stay in the map, and the size might never come down to 3.
        fds.clear();
        for (const auto& entry : stdfs::directory_iterator(fd_dir))
          fds[entry.path().filename().string()] = stdfs::read_symlink(entry.path()).string();
        return fds.size() == 3;
      },
      "the fake's three standard streams alone"));
  EXPECT_EQ(fds, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  // The masks are hexadecimal with one bit per signal, signal n at bit n - 1. On common Linux
  // platforms an inherited block of SIGUSR1 (10) would show as 200, and an ignored SIGPIPE (13) as
  // 1000 in the line below.
  EXPECT_EQ(proc_status(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(proc_status(pid, "SigIgn"), "0000000000000000");
  ::kill(pid, SIGKILL);
}

TEST_F(SandboxTest, SpawnDetachedLeavesNoChildBehind) {
  sandbox.fake("quick");
  ASSERT_TRUE(platform::spawn_detached_in("quick", {}, sandbox.root()));
  // Waiting for the recorded call first makes sure the program really ran before the children are
  // counted.
  EXPECT_EQ(sandbox.wait_for_calls("quick", 1).size(), 1u);
  // An ended child that nobody waited for would still be listed here, so an empty list also rules
  // out zombies.
  EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{});
  // Waiting in `run` still works afterwards: SIGCHLD was left alone.
  EXPECT_TRUE(platform::run("true", {}).success);
}

TEST_F(SandboxTest, SpawnDetachedGivesTheNullDeviceForStandardStreamsThisProcessLacks) {
  const stdfs::path report = sandbox.root() / "streams";
  // The script opens the report as descriptor 3, apart from the three streams it examines, then
  // writes one line per stream: "null" if it is the same file as /dev/null, otherwise "other".
  sandbox.fake("opener", FakeSpec{.script = "exec 3>\"$1\"; for i in 0 1 2; do "
                                            "if [ /proc/$$/fd/$i -ef /dev/null ]; then echo null >&3; "
                                            "else echo other >&3; fi; done"});
  int saved[3];
  // The copies are placed at 10 or above, clear of 0 to 2, and are closed on exec so that the
  // started program does not inherit them.
  for (int i = 0; i < 3; ++i) saved[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 10);
  // With 0 to 2 free, the next descriptors this process opens get those very numbers, since the
  // system hands out the lowest free one. The spawn below therefore has to cope with its own
  // descriptors landing there.
  for (int i = 0; i < 3; ++i) ::close(i);
  auto started = platform::spawn_detached("opener", {report.string()});
  // The streams are restored before the assertion below, which needs standard output to report a
  // failure.
  for (int i = 0; i < 3; ++i) {
    ::dup2(saved[i], i);
    ::close(saved[i]);
  }
  ASSERT_TRUE(started) << started.error();

  std::string streams;
  EXPECT_TRUE(support::eventually(
      [&] {
        // The report does not exist until the script opens it, and may be read half written, so
        // the poll goes on until three full lines are there.
        streams = stdfs::exists(report) ? Sandbox::read(report) : "";
        return std::count(streams.begin(), streams.end(), '\n') >= 3;
      },
      "the opener's report on its three streams"));
  EXPECT_EQ(streams, "null\nnull\nnull\n");
}

// ---- Environment and times ----

TEST_F(SandboxTest, HomeComesFromTheEnvironment) {
  sandbox.set_env("HOME", "/somewhere/me");
  EXPECT_EQ(platform::home(), "/somewhere/me");
  sandbox.set_env("HOME", "");
  EXPECT_EQ(platform::home(), "");
  // A value that is not valid UTF-8 is treated like an unset HOME and gives ".", whereas the empty
  // value above is handed back as it is.
  sandbox.set_env("HOME", "/bad\xff");
  EXPECT_EQ(platform::home(), ".");
  sandbox.unset_env("HOME");
  EXPECT_EQ(platform::home(), ".");
}

TEST(ToSecs, DropsFractionsAndRefusesTimesBeforeTheEpoch) {
  using namespace std::chrono;
  using std::nullopt;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point time;
    std::optional<uint64_t> secs;
  };
  // Fractions are cut, not rounded: 1999 ms is 1 second. One nanosecond before the epoch must give
  // nothing; plain truncation towards zero would turn it into 0.
  const Case cases[] = {
      {epoch, 0},
      {epoch + milliseconds(1999), 1},
      {epoch + seconds(1700000000) + milliseconds(999), 1700000000},
      {epoch - nanoseconds(1), nullopt},
      {epoch - seconds(5), nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::to_secs(c.time), c.secs);
  // File times are counted on a clock of their own, whose epoch need not be that of Unix time, so
  // this pair checks the conversion as well as the refusal of earlier times.
  EXPECT_EQ(platform::to_secs(file_clock::from_sys(sys_seconds(seconds(1234567890)))), 1234567890u);
  EXPECT_EQ(platform::to_secs(file_clock::from_sys(sys_seconds(seconds(-1)))), nullopt);
}

// ---- Claude Code isolation ----

TEST_F(SandboxTest, IsolationMarkerOnAndOff) {
  stdfs::path data = sandbox.root() / "profiles" / "work";
  // The folder does not exist at this point, which reads as not isolated and not as an error.
  EXPECT_EQ(platform::claude_config_dir_for(data), std::nullopt);

  ASSERT_TRUE(platform::set_claude_code_isolation_marker(data, true));  // parents are created
  EXPECT_EQ(Sandbox::read(data / ".claude-code-isolated"), "1");
  EXPECT_TRUE(stdfs::is_directory(data / "claude-config"));
  EXPECT_EQ(platform::claude_config_dir_for(data), data / "claude-config");

  // Stands for settings the user has built up: turning isolation off removes the marker alone, and
  // the config folder keeps its content for the next time it is turned on.
  Sandbox::write(data / "claude-config" / "settings.json", "{}");
  ASSERT_TRUE(platform::set_claude_code_isolation_marker(data, false));
  EXPECT_FALSE(stdfs::exists(data / ".claude-code-isolated"));
  EXPECT_EQ(Sandbox::read(data / "claude-config" / "settings.json"), "{}");
  EXPECT_EQ(platform::claude_config_dir_for(data), std::nullopt);
}

TEST_F(SandboxTest, IsolationMarkerEdges) {
  stdfs::path never = sandbox.root() / "never";
  stdfs::create_directories(never);
  // Turning off what was never on succeeds and leaves nothing behind, neither a marker nor a
  // config folder.
  EXPECT_TRUE(platform::set_claude_code_isolation_marker(never, false));
  EXPECT_TRUE(stdfs::is_empty(never));

  stdfs::path odd = sandbox.root() / "odd";
  // With a folder in the marker's place, reading and removing differ: reading treats it as no
  // marker, while turning off reports the error and does not delete the folder or claim success.
  stdfs::create_directories(odd / ".claude-code-isolated");
  EXPECT_EQ(platform::claude_config_dir_for(odd), std::nullopt);  // a directory is no marker
  auto off = platform::set_claude_code_isolation_marker(odd, false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Is a directory");

  Sandbox::write(sandbox.root() / "plain-file", "");
  auto on = platform::set_claude_code_isolation_marker(sandbox.root() / "plain-file", true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "Not a directory");
}

// ---- Plan usage ----

TEST(PlanReading, FixtureFileWithOtherKeys) {
  // The argument is the data folder, not the file; the reader looks for plan-usage-history.json
  // inside it. The expected reading leaves out the weekly figure, which therefore has to keep its
  // default.
  auto reading = platform::read_plan_reading(stdfs::path(LUMIVARA_FIXTURES) / "platform");
  EXPECT_EQ(reading, (UsageReading{.session_pct = 50, .fetched_at = 1717171717}));
}

TEST_F(SandboxTest, PlanReadingCases) {
  using std::nullopt;
  struct Case {
    const char* label;
    std::string file;  // empty: no file at all
    // Fields a case does not name keep their defaults, so the comparison also fails when the
    // reader fills in something it should have left alone.
    UsageReading reading;
  };
  // The sample with the largest t is used, t being in milliseconds and fetched_at in whole
  // seconds: 2500 gives 2. fh becomes session_pct and sd weekly_pct, rounded and held between 0
  // and 4294967295, so 100.7 gives 101 and -4 gives 0. A t of 1 yields a fetched_at of 0, but a t
  // of 0 or below leaves it unset. Text that is not valid JSON to its very end gives an empty
  // reading, even if the samples before the fault were good.
  const Case cases[] = {
      {"equal times: the later sample wins",
       R"({"samples":[{"t":1000,"u":{"fh":1,"sd":1}},{"t":3000,"u":{"fh":42.5,"sd":7}},{"t":3000,"u":{"fh":50}}]})",
       {.session_pct = 50, .fetched_at = 3}},
      {"latest need not be last",
       R"({"samples":[{"t":9000,"u":{"fh":9}},{"t":3000,"u":{"fh":3}}]})", {.session_pct = 9, .fetched_at = 9}},
      {"rounding without a cap", R"({"samples":[{"t":1,"u":{"fh":100.7,"sd":-4}}]})",
       {.session_pct = 101, .weekly_pct = 0, .fetched_at = 0}},
      {"halves away from zero", R"({"samples":[{"t":2500,"u":{"fh":2.5,"sd":0.5}}]})",
       {.session_pct = 3, .weekly_pct = 1, .fetched_at = 2}},
      {"huge values saturate", R"({"samples":[{"t":1e30,"u":{"fh":1e20,"sd":99999999999}}]})",
       {.session_pct = 4294967295u, .weekly_pct = 4294967295u, .fetched_at = 18446744073709551615u}},
      {"a string is no percentage", R"({"samples":[{"t":5000,"u":{"fh":"12","sd":true}}]})",
       {.fetched_at = 5}},
      {"t zero", R"({"samples":[{"t":0,"u":{"fh":10,"sd":20}}]})", {.session_pct = 10, .weekly_pct = 20}},
      {"t negative", R"({"samples":[{"t":-5000,"u":{"fh":10}}]})", {.session_pct = 10}},
      {"fractional t", R"({"samples":[{"t":1999.9,"u":{}}]})", {.fetched_at = 1}},
      {"no numeric t: the last sample", R"({"samples":[{"t":"9","u":{"fh":1}},{"u":{"fh":2}}]})",
       {.session_pct = 2}},
      {"a numeric t beats none", R"({"samples":[{"t":-1e300,"u":{"fh":1}},{"u":{"fh":2}}]})",
       {.session_pct = 1}},
      {"u not an object", R"({"samples":[{"t":4000,"u":[50]}]})", {.fetched_at = 4}},
      {"chosen sample not an object", R"({"samples":[{"u":{"fh":1}},7]})", {}},
      {"no samples", R"({"other":[]})", {}},
      {"empty samples", R"({"samples":[]})", {}},
      {"samples not an array", R"({"samples":{"t":1}})", {}},
      {"top level not an object", R"([{"t":1000}])", {}},
      {"bad JSON", R"({"samples":[{"t":1000,)", {}},
      {"trailing garbage", R"({"samples":[{"t":1000,"u":{"fh":1}}]} x)", {}},
      {"no file", "", {}},
      // Where a key repeats, the last one counts.
      {"samples twice", R"({"samples":[{"t":9000,"u":{"fh":9}}],"samples":[{"t":1000,"u":{"fh":1}}]})",
       {.session_pct = 1, .fetched_at = 1}},
      {"samples twice, the last not an array", R"({"samples":[{"t":9000,"u":{"fh":9}}],"samples":5})", {}},
      {"t twice", R"({"samples":[{"t":9000,"u":{"fh":9}},{"t":1,"t":8000,"u":{"fh":8}}]})",
       {.session_pct = 9, .fetched_at = 9}},
      {"a number t replaced by a string", R"({"samples":[{"t":9000,"t":"x","u":{"fh":9}},{"t":1000,"u":{"fh":1}}]})",
       {.session_pct = 1, .fetched_at = 1}},
      {"u twice", R"({"samples":[{"t":5000,"u":{"fh":9,"sd":4},"u":{"sd":3}}]})", {.weekly_pct = 3, .fetched_at = 5}},
      {"u replaced by a non-object", R"({"samples":[{"t":5000,"u":{"fh":9},"u":null}]})", {.fetched_at = 5}},
      {"fh twice", R"({"samples":[{"t":5000,"u":{"fh":9,"fh":"x","sd":1,"sd":2}}]})",
       {.weekly_pct = 2, .fetched_at = 5}},
      // Only the top level's samples, a sample's own t and u, and u's own fh and sd count.
      {"nested look-alikes",
       R"({"meta":{"samples":[{"t":9e15}]},"samples":[{"t":4000,"x":{"t":9e15,"u":{"fh":99}},)"
       R"("u":{"fh":4,"deep":{"fh":99,"sd":99}}},[{"t":9e15}]]})",
       {.session_pct = 4, .fetched_at = 4}},
      {"bad JSON after the samples", R"({"samples":[{"t":1000,"u":{"fh":1}}],"x":})", {}},
      {"invalid UTF-8 elsewhere", "{\"samples\":[{\"t\":1000,\"u\":{\"fh\":1}}],\"x\":\"\xff\"}", {}},
      {"a top-level scalar", "12", {}},
  };
  stdfs::path data = sandbox.root() / "data";
  for (const auto& c : cases) {
    // Clears the file of the case before; otherwise the "no file" case would read that one's
    // samples.
    stdfs::remove_all(data);
    stdfs::create_directories(data);
    if (!c.file.empty()) Sandbox::write(data / "plan-usage-history.json", c.file);
    EXPECT_EQ(platform::read_plan_reading(data), c.reading) << c.label;
  }
}
