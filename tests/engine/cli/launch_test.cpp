// Sign-in, launch and resume of CLI accounts in a terminal, the keep-open wrapper and the launch
// history, with a fake terminal that runs its command and a fake `claude`.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "engine/cli/cli.h"
#include "engine/cli/imp_linux.h"
#include "engine/ide.h"
#include "eventually.h"
#include "sandbox.h"
#include "system_root.h"

using namespace engine::cli;
using support::FakeSpec;
using support::Sandbox;
namespace stdfs = std::filesystem;

namespace {

// Compared whole with the errors of login, launch and resume in the tests that have not yet put a
// terminal in the sandbox.
const std::string k_no_terminal =
    "No terminal emulator found. Install one (e.g. gnome-terminal, konsole, kitty) or set $TERMINAL.";

// Each test starts with one account, Work (slug `work`), and a fake claude that records its
// CLAUDE_CONFIG_DIR. No terminal is set up here: a test that expects a start to succeed must first
// call `terminal()` or fake an xterm, or it gets k_no_terminal instead.
class LaunchTest : public support::SandboxTest {
 protected:
  void SetUp() override {
    // The script of the fake terminal ends in `cat`, which prints the input that the command left
    // unread.
    sandbox.use_real("cat");
    m_claude = sandbox.fake("claude", FakeSpec{.record_env = {"CLAUDE_CONFIG_DIR"}});
    ASSERT_TRUE(create("Work"));
  }

  // An xterm that runs its command after "-e" with two lines on standard input, then writes what
  // the command printed, its status and whatever input it left unread to `transcript()`.
  void terminal() {
    // The terminal gets `-e bash -c <wrapper>`, and "${@:2}" drops the `-e` and runs the rest. The
    // braces share one pipe, so a `read` in the wrapper takes "first" and `cat` then shows what is
    // left. Output goes to a `.part` file that is renamed at the end, so the transcript never
    // exists half written.
    sandbox.fake("xterm", FakeSpec{.script = "printf 'first\\nsecond\\n' | { \"${@:2}\"; echo \"status=$?\"; cat; } > '" +
                                             transcript().string() + ".part' 2>&1; mv '" + transcript().string() +
                                             ".part' '" + transcript().string() + "'"});
    sandbox.use_real("mv");
  }
  stdfs::path transcript() const { return sandbox.root() / "terminal-transcript"; }
  // The transcript once the terminal's command has ended.
  std::string wait_for_transcript() const {
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value. After a timeout the read still happens and the caller's own checks fail too.
    EXPECT_TRUE(support::eventually([&] { return stdfs::exists(transcript()); }, "the terminal's transcript"));
    return Sandbox::read(transcript());
  }
  // The tool runs in the terminal's process and may start after launch() has returned, so its
  // calls are waited for. `count` is the total since the fake was made, not the number of new
  // calls: a second start in one test has to ask for 2.
  std::vector<support::Call> wait_for_claude(size_t count = 1) const { return sandbox.wait_for_calls(m_claude, count, 10); }

  stdfs::path project(const std::string& name) const {
    stdfs::path dir = sandbox.root() / "projects" / name;
    stdfs::create_directories(dir);
    return dir;
  }
  std::string launcher() const { return (sandbox.cli_root() / "launchers" / "work.sh").string(); }
  // An empty JSON object is enough for the account to count as signed in, which launch and resume
  // need before they mark it as onboarded.
  void sign_in() const { Sandbox::write(sandbox.cli_root() / "work" / ".credentials.json", "{}"); }
  // Looks for the exact text with one space after the colon, as the engine writes it. The same
  // mark in compact JSON would count as not onboarded.
  bool onboarded() const {
    return Sandbox::read(sandbox.cli_root() / "work" / ".claude.json").find("\"hasCompletedOnboarding\": true") !=
           std::string::npos;
  }

  stdfs::path m_claude;
};

}  // namespace

TEST(KeepOpenWrapper, QuotesEveryArgumentForBash) {
  // The status is saved in `s` first because the `[` test would overwrite `$?`. Success falls
  // straight through to `exit $s`; a failure prints the notice, waits for one line and then ends
  // with the same status.
  const std::string tail =
      "; s=$?; if [ $s -ne 0 ]; then printf '\\n[Lumivara] exited with status %s. Press Enter to close.' \"$s\"; "
      "read -r _; fi; exit $s";
  struct Case {
    std::vector<std::string> arguments;
    std::string command;
  };
  // Single quotes keep `$`, backticks and semicolons literal. A quote inside an argument closes
  // the string, adds an escaped quote and opens it again, so `it's` becomes 'it'\''s'. An empty
  // argument must become '' or it would vanish from the command.
  const Case cases[] = {
      {{"/a b/launcher.sh", "--model", "opus"}, "'/a b/launcher.sh' '--model' 'opus'"},
      {{"it's"}, "'it'\\''s'"},
      {{""}, "''"},
      {{"$HOME", "\"q\"", "`x`", "a;b"}, "'$HOME' '\"q\"' '`x`' 'a;b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(linux_keep_open_wrapper(c.arguments), c.command + tail);
  }
}

TEST_F(LaunchTest, WrapperPassesArgumentsUnchangedAndWaitsOnlyAfterAFailure) {
  sandbox.use_real("cat");
  struct Case {
    int status;
    std::string transcript;
  };
  // With status 0 the wrapper reads nothing and both input lines are left for `cat`. With status 3
  // its `read` takes "first", so just "second" is left, and "status=3" follows the notice on the
  // same line because the notice ends without a newline.
  const Case cases[] = {
      {0, "status=0\nfirst\nsecond\n"},
      {3, "\n[Lumivara] exited with status 3. Press Enter to close.status=3\nsecond\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The check for exactly one call in each round relies on a new fake starting with an empty
    // record.
    stdfs::path tool = sandbox.fake("tool", FakeSpec{.status = c.status});
    std::vector<std::string> arguments{tool.string(), "it's", "", "$HOME \"q\""};
    // The wrapper text is passed as `$0` of the outer bash, so it reaches the inner `bash -c`
    // without another layer of quoting that could hide a mistake in its own.
    support::Ran ran = support::run({"bash", "-c", "printf 'first\\nsecond\\n' | { bash -c \"$0\"; echo \"status=$?\"; cat; }",
                                     linux_keep_open_wrapper(arguments)},
                                    sandbox.root());
    EXPECT_EQ(ran.output, c.transcript);
    auto calls = sandbox.calls("tool");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"it's", "", "$HOME \"q\""}));
  }
}

TEST_F(LaunchTest, LaunchRunsTheLauncherWithItsFlagsInOrder) {
  terminal();
  stdfs::path folder = project("app");
  sign_in();
  ASSERT_TRUE(launch("Work", {.folder = folder.string(),
                               .model = "  opus  ",
                               .skip_permissions = true,
                               .remote_control = true}));
  // Can be checked at once, without waiting for the tool: launch writes the mark itself before it
  // returns.
  EXPECT_TRUE(onboarded());
  auto calls = wait_for_claude();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(),
            (std::vector<std::string>{"--model", "opus", "--dangerously-skip-permissions", "--remote-control"}));
  EXPECT_EQ(calls[0].cwd, folder.string());
  EXPECT_EQ(calls[0].env["CLAUDE_CONFIG_DIR"], (sandbox.cli_root() / "work").string());
  auto terminals = sandbox.calls("xterm");
  ASSERT_EQ(terminals.size(), 1u);
  // The terminal is given one wrapped command that starts the account's launcher, not claude
  // directly. The launcher is what sets CLAUDE_CONFIG_DIR.
  EXPECT_EQ(terminals[0].args(),
            (std::vector<std::string>{"-e", "bash", "-c",
                                      linux_keep_open_wrapper({launcher(), "--model", "opus",
                                                               "--dangerously-skip-permissions", "--remote-control"})}));
  EXPECT_EQ(terminals[0].cwd, folder.string());
  // Searched for rather than compared whole, since the launcher prints its account line before
  // this. Both input lines are still there, so a successful tool closes the window without
  // waiting.
  EXPECT_NE(wait_for_transcript().find("status=0\nfirst\nsecond\n"), std::string::npos);

  EXPECT_EQ(get_launch_history("Work"), std::vector<std::string>{folder.string()});
  auto workspaces = engine::ide::list_workspaces();
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_EQ(workspaces[0].account_slug, "work");
  EXPECT_EQ(workspaces[0].account_name, "Work");
  EXPECT_EQ(workspaces[0].ide_id, "terminal");
  EXPECT_EQ(workspaces[0].ide_name, "Terminal");
  EXPECT_EQ(workspaces[0].project_path, folder.string());
  // A missing time becomes 0 and fails the comparison, so this also checks that a time was stored.
  EXPECT_GT(workspaces[0].last_opened.value_or(0), 1700000000u);
}

TEST_F(LaunchTest, AFailingToolKeepsTheWindowOpenUntilEnter) {
  terminal();
  // Replaces the succeeding claude of SetUp. No folder is given and the model is blank, so the
  // tool must start in the home directory without arguments, and there is no folder to remember.
  sandbox.fake("claude", FakeSpec{.status = 2});
  ASSERT_TRUE(launch("Work", {.model = "   "}));
  std::string shown = wait_for_transcript();
  EXPECT_NE(shown.find("Lumivara account: Work\n"), std::string::npos) << shown;
  // The wrapper took exactly one line (the Enter) before it ended with the tool's status.
  EXPECT_TRUE(shown.ends_with("\n[Lumivara] exited with status 2. Press Enter to close.status=2\nsecond\n")) << shown;
  auto calls = sandbox.calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].args().empty());
  EXPECT_EQ(calls[0].cwd, sandbox.home().string());
  EXPECT_EQ(get_launch_history("Work"), std::vector<std::string>{});
  EXPECT_TRUE(engine::ide::list_workspaces().empty());
  // The account was never signed in, so the launch must not mark it as onboarded.
  EXPECT_FALSE(onboarded());
}

TEST_F(LaunchTest, AnAccountSignedInThroughAProviderKeyIsOnboarded) {
  // This terminal records its call and runs nothing, which is enough because the mark is written
  // by launch itself. There is no .credentials.json here: the token in settings.json alone makes
  // the account count as signed in.
  sandbox.fake("xterm");
  Sandbox::write(sandbox.cli_root() / "work" / "settings.json", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k"}})");
  ASSERT_TRUE(launch("Work", {}));
  EXPECT_TRUE(onboarded());
}

TEST_F(LaunchTest, HistoryKeepsFiveFoldersNewestFirstWithoutRepeats) {
  sandbox.fake("xterm");
  std::vector<std::string> folders;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) folders.push_back(project(name).string());
  // Six launches from a to f against a limit of five: the list ends as f, e, d, c, b and the
  // oldest, a, drops out.
  for (const auto& folder : folders) ASSERT_TRUE(launch("work", {.folder = folder}));
  EXPECT_EQ(get_launch_history("Work"),
            (std::vector<std::string>{folders[5], folders[4], folders[3], folders[2], folders[1]}));
  // Launching c again moves it to the front instead of adding it twice: f, e, d, c, b becomes c,
  // f, e, d, b, and nothing drops out.
  ASSERT_TRUE(launch("Work", {.folder = folders[2]}));
  EXPECT_EQ(get_launch_history("work"),
            (std::vector<std::string>{folders[2], folders[5], folders[4], folders[3], folders[1]}));

  // Other accounts' lists stay; the file is one object of slugs.
  ASSERT_TRUE(create("Play"));
  ASSERT_TRUE(launch("Play", {.folder = folders[0]}));
  auto history = load_launch_history_at(sandbox.cli_root() / "launch-history.json");
  EXPECT_EQ(history.size(), 2u);
  EXPECT_EQ(history["play"], std::vector<std::string>{folders[0]});
  EXPECT_EQ(history["work"].size(), 5u);
  EXPECT_EQ(get_launch_history("Nobody"), std::vector<std::string>{});
  // Workspaces are not cut at five: Work has six, one for each folder, with c counted once, and
  // Play has its own entry for folder a.
  EXPECT_EQ(engine::ide::list_workspaces().size(), 7u);
}

TEST_F(LaunchTest, AFolderThatDoesNotReadIsKeptAndNoOtherHistoryIsLostAtTheNextLaunch) {
  // What reads of each file, and the file once a launch of Work in /z is remembered: an entry
  // that does not read stays as it stood, and a file that is not one JSON object is left as it is
  // (none: the launch does not write it).
  stdfs::path file = sandbox.cli_root() / "launch-history.json";
  EXPECT_TRUE(load_launch_history_at(file).empty());
  using History = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* text;
    History read;
    const char* saved;
  };
  // An entry that does not read keeps its place ahead of the new folder, so [null, "/x", "/y"]
  // would become [null, "/z", "/x", "/y"]. A value that is not a list is wrapped in one first: "x"
  // becomes ["x", "/z"].
  const Case cases[] = {
      {R"({"work":["/x",null,"/y"],"other":["/o"]})", {{"work", {"/x", "/y"}}, {"other", {"/o"}}},
       R"({"other":["/o"],"work":[null,"/z","/x","/y"]})"},
      {R"({"work":["/x"],"other":null})", {{"work", {"/x"}}}, R"({"other":null,"work":["/z","/x"]})"},
      {R"({"work":"x","other":["/o"]})", {{"other", {"/o"}}}, R"({"other":["/o"],"work":["x","/z"]})"},
      {R"({"work":["/x","/y"],"other":[]})", {{"work", {"/x", "/y"}}, {"other", {}}},
       R"({"other":[],"work":["/z","/x","/y"]})"},
      {"not json", {}, nullptr},
      {"[]", {}, nullptr},
      {"\xff", {}, nullptr},
      {"{", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sandbox::write(file, c.text);
    EXPECT_EQ(load_launch_history_at(file), c.read);
    auto work = c.read.find("work");
    EXPECT_EQ(get_launch_history("Work"), work == c.read.end() ? std::vector<std::string>{} : work->second);
    // Called directly with a slug, so /z need not exist; the checks on the folder belong to
    // launch.
    push_launch_location("work", "/z");
    if (c.saved) {
      EXPECT_EQ(engine::json::Json::parse(Sandbox::read(file)), engine::json::Json::parse(c.saved));
    } else {
      EXPECT_EQ(Sandbox::read(file), c.text);
    }
  }
  // The file is written as the system writes its own.
  stdfs::remove(file);
  push_launch_location("work", "/z");
  EXPECT_EQ(Sandbox::read(file), "{\n  \"work\": [\n    \"/z\"\n  ]\n}");
}

TEST_F(LaunchTest, ConcurrentLaunchesKeepEveryFolder) {
  std::vector<std::thread> threads;
  // Two threads push to `even` (0 and 2) and two to `odd` (1 and 3), all into one file. If one
  // thread wrote back a copy read before another's write, a list would end with fewer than two
  // folders.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([i] { push_launch_location(i % 2 ? "odd" : "even", "/p" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  auto history = load_launch_history_at(sandbox.cli_root() / "launch-history.json");
  EXPECT_EQ(history["even"].size(), 2u);
  EXPECT_EQ(history["odd"].size(), 2u);
  // Written whole through a temporary sibling that does not stay behind.
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root()))
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

TEST_F(LaunchTest, AProjectFolderThatIsNoAbsoluteExistingPathIsRefusedBeforeAnythingStarts) {
  terminal();
  sign_in();
  const stdfs::path folder = project("app");
  Sandbox::write(sandbox.root() / "file", "x");
  const std::string gone = (sandbox.root() / "gone").string();
  const std::string file = (sandbox.root() / "file").string();
  // A relative path names a folder that exists from Lumivara's own working folder.
  const stdfs::path was = stdfs::current_path();
  // From here "projects/app" names a real folder, so its refusal can rest on nothing but its being
  // relative.
  stdfs::current_path(sandbox.root());
  // The working folder belongs to the whole process. The destructor puts it back even when an
  // ASSERT below returns early, so later tests are not affected.
  struct Back {
    stdfs::path to;
    ~Back() { stdfs::current_path(to); }
  } back{was};
  const std::string nul_text = "A project folder path cannot contain a NUL character.";
  struct Case {
    const char* label;
    std::string folder;
    std::string launch_error;
    std::string resume_error;
  };
  // The string with the NUL needs its length, 1 + 10 = 11, because building it from the literal
  // alone would stop at the NUL and give an empty string. An empty folder is refused, unlike a
  // launch with no folder, which starts in the home directory.
  const Case cases[] = {
      {"a NUL before another folder", folder.string() + std::string("\0/elsewhere", 11), nul_text, nul_text},
      {"a relative path", "projects/app", "The project folder must be an absolute path: projects/app",
       "The project folder must be an absolute path: projects/app"},
      {"an empty path", "", "The project folder must be an absolute path: ", "The project folder must be an absolute path: "},
      {"a missing folder", gone, "The project folder does not exist: " + gone,
       "The session's project folder no longer exists: " + gone},
      {"a file", file, "The project folder does not exist: " + file, "The session's project folder no longer exists: " + file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto launched = launch("Work", {.folder = c.folder});
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), c.launch_error);
    // "ab" is a valid session id, so the refusal comes from the folder.
    auto resumed = resume("Work", c.folder, "ab");
    ASSERT_FALSE(resumed.has_value());
    EXPECT_EQ(resumed.error(), c.resume_error);
  }
  EXPECT_TRUE(sandbox.calls("xterm").empty());
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "launch-history.json"));
  EXPECT_TRUE(engine::ide::list_workspaces().empty());
  // The account is signed in, so a launch that got further would have written the onboarding mark
  // here.
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "work" / ".claude.json"));
}

// Through the account's launcher, as every start of the tool.
TEST_F(LaunchTest, LoginRunsTheSignInInTheHomeDirectory) {
  terminal();
  ASSERT_TRUE(login("Work"));
  auto calls = wait_for_claude();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv[0], m_claude.string());
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"auth", "login"}));
  EXPECT_EQ(calls[0].cwd, sandbox.home().string());
  EXPECT_EQ(calls[0].env["CLAUDE_CONFIG_DIR"], (sandbox.cli_root() / "work").string());
  // Element 3 is the wrapped command, after `-e`, `bash` and `-c`.
  EXPECT_EQ(sandbox.calls("xterm")[0].args()[3], linux_keep_open_wrapper({launcher(), "auth", "login"}));
  wait_for_transcript();
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "work" / ".claude.json"));
}

TEST_F(LaunchTest, ResumeChecksInOrderThenRunsInTheSessionFolder) {
  stdfs::path folder = project("app");
  const std::string bad_id = "That is not a Claude Code session id.";
  // The calls below fail several checks at once, and the error shows which comes first: the
  // session id, then the folder, then the account, then the terminal. An id is made of hexadecimal
  // digits in either case and dashes, so the `g` in "ABCDEF-12g" is refused and "ABC-def-0" gets
  // as far as the folder.
  EXPECT_EQ(resume("Nobody", "/no/such/dir", "").error(), bad_id);
  EXPECT_EQ(resume("Nobody", "/no/such/dir", "abc/def").error(), bad_id);
  EXPECT_EQ(resume("Nobody", "/no/such/dir", "abc def").error(), bad_id);
  EXPECT_EQ(resume("Nobody", "/no/such/dir", "ABCDEF-12g").error(), bad_id);
  EXPECT_EQ(resume("Nobody", "/no/such/dir", "ABC-def-0").error(),
            "The session's project folder no longer exists: /no/such/dir");
  Sandbox::write(sandbox.root() / "file", "x");
  EXPECT_EQ(resume("Nobody", (sandbox.root() / "file").string(), "ab").error(),
            "The session's project folder no longer exists: " + (sandbox.root() / "file").string());
  EXPECT_EQ(resume("Nobody", folder.string(), "ab").error(), "No such CLI account: Nobody");
  EXPECT_EQ(resume("Work", folder.string(), "ab").error(), k_no_terminal);

  terminal();
  sign_in();
  stdfs::create_symlink(folder, sandbox.root() / "link");
  // The session folder is given through a symbolic link, and the terminal is then recorded in the
  // folder the link leads to.
  ASSERT_TRUE(resume("work", (sandbox.root() / "link").string(), "AB12-cd"));
  EXPECT_TRUE(onboarded());
  auto calls = wait_for_claude();
  ASSERT_EQ(calls.size(), 1u);
  // Without a model of its own the account names the tool's default, never the transcript's.
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--resume", "AB12-cd", "--model", "default"}));
  EXPECT_EQ(sandbox.calls("xterm")[0].cwd, folder.string());
  wait_for_transcript();
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "launch-history.json"));
  EXPECT_TRUE(engine::ide::list_workspaces().empty());

  // The model the tool would take from the account's settings, its environment's first.
  Sandbox::write(sandbox.cli_root() / "work" / "settings.json", R"({"model":"top","env":{"ANTHROPIC_MODEL":" env "}})");
  // Without this the second wait would find the transcript of the first resume and return before
  // the second has ended.
  stdfs::remove(transcript());
  ASSERT_TRUE(resume("Work", folder.string(), "ab"));
  calls = wait_for_claude(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args(), (std::vector<std::string>{"--resume", "ab", "--model", "env"}));
  wait_for_transcript();
}

TEST_F(LaunchTest, RefusalsBeforeTheTerminal) {
  stdfs::path folder = project("app");
  EXPECT_EQ(login("Nobody").error(), "No such CLI account: Nobody");
  // With no terminal in the sandbox either, this shows that the account is looked up before the
  // terminal.
  EXPECT_EQ(launch("Nobody", {.folder = folder.string()}).error(), "No such CLI account: Nobody");
  EXPECT_EQ(login("Work").error(), k_no_terminal);
  EXPECT_EQ(launch("Work", {.folder = folder.string()}).error(), k_no_terminal);
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "launch-history.json"));

  sandbox.fake("xterm");
  stdfs::remove(m_claude);
  // Keeps the search for claude inside the sandbox, so a copy installed on the machine cannot
  // satisfy it once the fake is removed.
  support::SystemRoot root{sandbox};
  EXPECT_EQ(login("Work").error(), "Claude Code CLI not found (install `claude`).");
  EXPECT_TRUE(sandbox.calls("xterm").empty());
}
