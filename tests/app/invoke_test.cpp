/*
 * Runs the built lumivara-invoke binary as a child process and checks its exit status, the JSON it
 * prints and the files it leaves on disk. Shell commands go through run, which returns once the
 * child has ended. A Conversation instead keeps one --stdin session open, so a test can read an
 * answer, change a file by hand and ask again. Fakes and files are put in the fixture's sandbox
 * before the invoker that needs them starts. The last tests let requests or whole invokers
 * overlap, and look at the disk after those processes have ended.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cli/cli.h"
#include "engine/linux/linux_paths.h"
#include "sandbox.h"
#include "system_root.h"

using support::SandboxTest;

namespace {

struct Outcome {
  int status;
  std::string out;
};

// Runs `command` through the shell, so pipes and redirections work in it. Standard output is
// captured; standard error is not, unless the command itself redirects it there. For a pipeline
// the status is that of its last program.
Outcome run(const std::string& command) {
  Outcome o{0, {}};
  FILE* pipe = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) o.out.append(buf, n);
  // The output is read to its end before this, so a child that prints more than the pipe holds is
  // not stuck while pclose waits for it.
  o.status = WEXITSTATUS(pclose(pipe));
  return o;
}

// Splits at newlines and drops them. Empty text gives no lines, while a blank line inside the text
// stays as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string k_invoke = std::string(LUMIVARA_BUILD_DIR) + "/lumivara-invoke";

// `lumivara-invoke --stdin` driven a line at a time, so a request can wait for an earlier answer.
class Conversation {
 public:
  // `before` runs the invoker, such as strace with its options; empty for the invoker alone.
  explicit Conversation(std::vector<std::string> before = {}) {
    before.push_back(k_invoke);
    before.push_back("--stdin");
    // These pointers lead into the strings of `before`, so they are gathered after the last
    // push_back: a later one could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& arg : before) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // After a failure here the members keep their defaults: read_through then gives no lines and
    // finish gives -1.
    if (pipe(in) != 0 || pipe(out) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The copies on 0 and 1 are the ones the child needs. If it kept in[1], it would hold its
      // own input open and never see the end of it.
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      // A bare name such as strace is looked up in PATH; k_invoke holds a slash and is run as it
      // stands.
      execvp(argv[0], argv.data());
      // Reached when execvp fails. _exit skips the exit handlers and buffered output that the fork
      // copied from the test process; 127 is the shell's status for a command not found.
      _exit(127);
    }
    // The parent drops the child's ends. With out[1] still open here, getline would wait forever
    // once the child had exited, since the pipe would still have a writer.
    close(in[0]);
    close(out[1]);
    m_to = in[1];
    m_from = fdopen(out[0], "r");
  }
  // finish comes first so that a test that returns early still ends and reaps its child. After an
  // explicit finish it does nothing more.
  ~Conversation() {
    finish();
    if (m_from) fclose(m_from);
  }

  // The newline completes the request. A short or failed write fails the test but does not stop
  // it.
  void send(const std::string& line) {
    std::string bytes = line + "\n";
    EXPECT_EQ(write(m_to, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Every line up to and including the first that starts with `prefix`.
  std::vector<std::string> read_through(const std::string& prefix) {
    std::vector<std::string> lines;
    char* line = nullptr;
    size_t size = 0;
    // getline reuses and grows the one buffer, which is why it is freed once after the loop. At
    // the end of the output the loop stops too, so a child that exits early yields the lines so
    // far, perhaps none.
    while (m_from && getline(&line, &size, m_from) > 0) {
      lines.emplace_back(line);
      // Drops the newline that getline keeps, so that lines compare equal to plain JSON text.
      lines.back().pop_back();
      if (lines.back().starts_with(prefix)) break;
    }
    free(line);
    return lines;
  }
  // Closes the input and returns the exit status.
  int finish() {
    // Closing comes before waiting: the child reads until its input ends, so the other order would
    // block both sides. Nothing is read here, so answers larger than the pipe holds must be read
    // before this call.
    if (m_to >= 0) close(m_to);
    m_to = -1;
    if (m_pid <= 0) return -1;
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    // A child ended by a signal gives -1, as does a second call or a child that was never started,
    // so none of them passes for a status of 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // A value of -1, or null for m_from, means not open or not running; finish sets the first two
  // back to it, which makes it repeatable.
  pid_t m_pid = -1;
  int m_to = -1;
  FILE* m_from = nullptr;
};

}  // namespace

TEST_F(SandboxTest, InvokerAnswersOneCommand) {
  auto ok = run(k_invoke + " host_os");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "\"linux\"\n");
  // The command name has to match exactly. The error is still a JSON string on standard output,
  // and the status of 1 is what tells it from an answer.
  auto missing = run(k_invoke + " hostOs '{}'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "\"Command hostOs not found\"\n");
}

TEST_F(SandboxTest, InvokerPrintsItsUsageWhenAskedForHelp) {
  const std::string usage = "usage: lumivara-invoke COMMAND [ARGS_JSON]\n"
                            "       lumivara-invoke --stdin\n"
                            "       lumivara-invoke --help\n";
  struct Case {
    const char* arguments;
    int status;
    bool usage_on_stdout;
  };
  // The arguments are appended straight to the program's path, hence the leading space.
  const Case cases[] = {
      {" --help", 0, true},
      {" -h", 0, true},
      {" --help '{}'", 0, true},
      {"", 2, false},  // no command: the usage goes to standard error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto out = run(k_invoke + c.arguments + " 2>/dev/null");
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.out.starts_with(usage), c.usage_on_stdout) << out.out;
    // The order of the redirections matters: standard error is first pointed at the pipe, then
    // standard output is thrown away. Reversed, both would go to /dev/null and the usage could not
    // be seen.
    EXPECT_EQ(run(k_invoke + c.arguments + " 2>&1 >/dev/null").out.starts_with(usage), !c.usage_on_stdout);
  }
}

TEST_F(SandboxTest, InvokerReadsRequestLines) {
  // printf repeats its format for each argument, which makes three request lines. A failed command
  // in the middle neither stops the session nor changes its status of 0, and a request may leave
  // out `args`.
  auto lines = run("printf '%s\\n' '{\"cmd\":\"host_os\"}' '{\"cmd\":\"nope\",\"args\":{}}' "
                   "'{\"cmd\":\"get_usage_board\"}' | " + k_invoke + " --stdin");
  EXPECT_EQ(lines.status, 0);
  EXPECT_EQ(lines.out, "{\"ok\":\"linux\"}\n{\"err\":\"Command nope not found\"}\n{\"ok\":[]}\n");
}

TEST_F(SandboxTest, InvokerEchoesTheIdOfEachRequest) {
  struct Case {
    const char* request;
    const char* answer;
  };
  // The id may be any JSON value, null included, and comes back first whatever its place in the
  // request. An object without `cmd` still has its id echoed; an array has no id of its own, so
  // its error carries none.
  const Case cases[] = {
      {R"({"id":1,"cmd":"host_os"})", R"({"id":1,"ok":"linux"})"},
      {R"({"cmd":"host_os","id":"a\"b"})", R"({"id":"a\"b","ok":"linux"})"},
      {R"({"id":{"n":[1,null]},"cmd":"nope"})", R"({"id":{"n":[1,null]},"err":"Command nope not found"})"},
      {R"({"id":null,"cmd":"host_os"})", R"({"id":null,"ok":"linux"})"},
      {R"({"id":7})", R"({"id":7,"err":"invalid request line"})"},
      {R"([{"id":7}])", R"({"err":"invalid request line"})"},
      {R"({"id":2,"cmd":"get_usage_board","args":{"x":1}})", R"({"id":2,"ok":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Passing the request through a file keeps its quotes and backslashes away from the shell.
    sandbox.write(sandbox.tmp() / "requests", std::string(c.request) + "\n");
    auto answered = run(k_invoke + " --stdin < '" + (sandbox.tmp() / "requests").string() + "'");
    EXPECT_EQ(answered.status, 0);
    EXPECT_EQ(answered.out, std::string(c.answer) + "\n");
  }
}

TEST_F(SandboxTest, InvokerDoesNotHoldARequestBackBehindASlowOne) {
  // The chooser stays open until the account of the second request exists: were the requests
  // handled one at a time, it would give up first and answer null.
  std::string work = (sandbox.cli_root() / "work").string();
  // The fake chooser looks for the folder up to 300 times, 0.1 seconds apart, so it waits for
  // about 30 seconds before it exits with 1 as if cancelled.
  sandbox.fake("zenity", {.script = "for ((i = 0; i < 300; i++)); do "
                                    "[ -d '" + work + "' ] && { echo /picked; exit 0; }; sleep 0.1; done; exit 1"});
  sandbox.write(sandbox.tmp() / "requests", R"({"id":"pick","cmd":"pick_folder"})"
                                            "\n"
                                            R"({"id":"create","cmd":"create_cli_profile","args":{"name":"Work"}})"
                                            "\n"
                                            R"({"cmd":"host_os"})"
                                            "\n");
  auto answered = run(k_invoke + " --stdin < '" + (sandbox.tmp() / "requests").string() + "'");
  EXPECT_EQ(answered.status, 0);
  // The chooser and the new account may answer in either order.
  auto lines = lines_of(answered.out);
  // Sorting makes the comparison independent of the order of arrival: "create" comes before
  // "pick", and the line without an id is last because `{"i` sorts before `{"o`.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":"create","ok":null})", R"({"id":"pick","ok":"/picked"})",
                                             R"({"ok":"linux"})"}))
      << answered.out;
}

TEST_F(SandboxTest, InvokerKeepsTheRealBoardAndPrintsItsEvents) {
  sandbox.fake("claude");
  // The account is made by the test process itself, before the invoker starts, so the session
  // finds it on disk.
  ASSERT_TRUE(engine::cli::create("Work"));
  Conversation invoker;
  invoker.send(R"({"id":"all","cmd":"refresh_all_usage"})");
  auto lines = invoker.read_through(R"({"id":"all",)");
  const std::string row = R"({"key":"cli:work","kind":"cli","name":"Work","slug":"work","running":false,)"
                          R"("reading":{"session_pct":null,"weekly_pct":null,"session_resets_at":null,)"
                          R"("weekly_resets_at":null,"fetched_at":null},"stale":false})";
  // The whole list is compared, so the event must come exactly once and before the answer, and
  // both must carry the same row.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"usage-board-changed","payload":[)" + row + "]}",
                                             R"({"id":"all","ok":[)" + row + "]}"}));
  // Sent after the refresh was answered, so the two cannot overlap. The single expected line also
  // shows that reading the board prints no further event.
  invoker.send(R"({"id":"board","cmd":"get_usage_board"})");
  EXPECT_EQ(invoker.read_through(R"({"id":"board",)"),
            std::vector<std::string>{R"({"id":"board","ok":[)" + row + "]}"});
  EXPECT_EQ(invoker.finish(), 0);
}

TEST_F(SandboxTest, InvokerHasNoTrayAndCannotRestart) {
  struct Case {
    const char* command;
    const char* arguments;
    int status;
    std::string out;
  };
  // The order counts, as the cases share one sandbox: the first expects settings that nobody has
  // changed, and the second saves new ones. An unset close_to_tray (null) reads as off in
  // close_to_tray_on, and a set one is reported even where no tray is available.
  const Case cases[] = {
      {"get_app_prefs", "{}", 0,
       R"({"tray":true,"close_to_tray":null,"background_usage_check":false,"usage_alerts":true,)"
       R"("close_to_tray_on":false,"tray_available":false})"},
      {"set_app_prefs", R"({"prefs":{"tray":true,"close_to_tray":true}})", 0,
       R"({"tray":true,"close_to_tray":true,"background_usage_check":false,"usage_alerts":true,)"
       R"("close_to_tray_on":true,"tray_available":false})"},
      {"restart_to_update", "{}", 1,
       R"("Restarting into an update needs the Lumivara window; this run has none, so nothing was installed.")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answered = run(k_invoke + " " + c.command + " '" + c.arguments + "'");
    EXPECT_EQ(answered.status, c.status);
    EXPECT_EQ(answered.out, c.out + "\n");
  }
}

TEST_F(SandboxTest, InvokerRefusesDeepNestingAndReadsManyKeys) {
  // Sizes that once took gigabytes of memory or most of a minute; now each answer is immediate
  // and a hang or a blow-up ends the test by its time limit.
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Builds {"tray":false,"k0":0,"k1":1,...}. The one known key differs from its default, so the
  // answer shows whether the file was really read.
  std::string many_keys = R"({"tray":false)";
  for (int i = 0; i < 200000; ++i) many_keys += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  many_keys += "}";
  const std::string settings = (sandbox.cli_root() / "app-settings.json").string();
  const std::string requests = (sandbox.tmp() / "requests").string();
  const std::string tray_off =
      R"({"tray":false,"close_to_tray":null,"background_usage_check":false,"usage_alerts":true,)"
      R"("close_to_tray_on":false,"tray_available":false})";
  // Expected for the settings file that nests too deeply: although it says "tray":false, the
  // answer is true, so the file is dropped as a whole rather than read in part.
  const std::string defaults =
      R"({"tray":true,"close_to_tray":null,"background_usage_check":false,"usage_alerts":true,)"
      R"("close_to_tray_on":false,"tray_available":false})";
  struct Case {
    const char* label;
    std::optional<std::string> settings_file;
    std::optional<std::string> request_line;  // sent with --stdin; else `command` runs alone
    std::string command;
    int status;
    std::string out;
  };
  // Depth 40000 makes 80,000 bytes of brackets, which fits the 128 KiB that Linux allows for one
  // argument; the 400,000 bytes of depth 200000 would not, so they go through a file. Bad
  // arguments end a single command with 2, while a session answers a bad line and still ends with
  // 0. A line that cannot be parsed gets no id back.
  const Case cases[] = {
      {"80 KB of nested arguments", std::nullopt, std::nullopt,
       k_invoke + " set_app_prefs '{\"prefs\":" + arrays(40000) + "}' 2>&1", 2,
       "lumivara-invoke: the arguments are not JSON: nested deeper than 512 levels\n"},
      {"a 400 KB request line of nested arguments", std::nullopt,
       R"({"id":1,"cmd":"set_app_prefs","args":{"prefs":)" + arrays(200000) + "}}", k_invoke + " --stdin < " + requests,
       0, "{\"err\":\"invalid request line\"}\n"},
      {"80 KB of nesting in the settings file", R"({"tray":false,"x":)" + arrays(40000) + "}", std::nullopt,
       k_invoke + " get_app_prefs", 0, defaults + "\n"},
      {"200,000 keys in the settings file", many_keys, std::nullopt, k_invoke + " get_app_prefs", 0,
       tray_off + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a case that brings no settings file would read the one of the case before it.
    std::filesystem::remove(settings);
    if (c.settings_file) sandbox.write(settings, *c.settings_file);
    if (c.request_line) sandbox.write(requests, *c.request_line + "\n");
    auto answered = run(c.command);
    EXPECT_EQ(answered.status, c.status);
    EXPECT_EQ(answered.out, c.out);
  }
}

namespace {

namespace paths = engine::linux_paths;

// A Desktop profile's files, and what the invoker's listings and creations run beside Claude Desktop.
void install_claude_desktop(support::Sandbox& sandbox) {
  support::fake_desktop_programs(sandbox, {.claude_desktop = support::FakeSpec{}});
}

// The files of the profile `slug` that are still there.
std::vector<std::string> left_of(const support::Sandbox& sandbox, const std::string& slug) {
  std::vector<std::string> left;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as left
  // behind.
  for (const auto& path : paths::profile_files(sandbox.data_home(), slug))
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) left.push_back(path.filename());
  return left;
}

}  // namespace

TEST_F(SandboxTest, WithoutTheKernelsNoticesEveryListingLooksAtEveryProfile) {
  // The notices cannot be had at all, or a folder cannot be watched: a listing never answers from
  // the last one, and a change by hand between two listings of one session shows in the second.
  sandbox.use_real("strace");
  // Tracing can be forbidden, as in some containers. Trying it on `true` first turns that into a
  // skip instead of failures that look like the invoker's.
  if (run("strace -f -qq -o /dev/null true").status != 0) GTEST_SKIP() << "strace cannot trace here";
  install_claude_desktop(sandbox);
  ASSERT_EQ(run(k_invoke + R"( create_profile '{"name":"Work"}')").out, "null\n");
  const std::filesystem::path name = paths::name_path(sandbox.data_home(), "work");
  const std::filesystem::path tint = paths::tint_path(sandbox.data_home(), "work");
  // The first fault denies the notices altogether; the second lets them be set up but makes adding
  // a watch on a folder fail. strace applies the fault to every such call in the session.
  for (const char* fault : {"inject=inotify_init1:error=EMFILE", "inject=inotify_add_watch:error=ENOSPC"}) {
    SCOPED_TRACE(fault);
    // The round before left "Job" in this file, so the name is put back before the session's first
    // listing.
    support::Sandbox::write(name, "Work");
    Conversation session({"strace", "-f", "-qq", "-o", "/dev/null", "-e", fault});
    session.send(R"({"id":1,"cmd":"list_profiles"})");
    auto first = session.read_through(R"({"id":1)");
    // back() on an empty list is undefined, so a session that printed nothing has to end the test
    // here.
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first.back().find(R"("name":"Work")"), std::string::npos) << first.back();
    // The first answer has been read by now and the next request is not yet sent, so the edit
    // falls strictly between two listings.
    support::Sandbox::write(name, "Job");
    session.send(R"({"id":2,"cmd":"list_profiles"})");
    auto second = session.read_through(R"({"id":2)");
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second.back().find(R"("name":"Job")"), std::string::npos) << second.back();
    support::Sandbox::write(tint, "#10B981");
    session.send(R"({"id":3,"cmd":"list_profiles"})");
    auto third = session.read_through(R"({"id":3)");
    ASSERT_FALSE(third.empty());
    EXPECT_NE(third.back().find(R"("tint":"#10B981")"), std::string::npos) << third.back();
    // strace ends with the status of the program it traced, so this is the invoker's own.
    EXPECT_EQ(session.finish(), 0);
  }
}

TEST_F(SandboxTest, AListingInTheSameSessionNeverBringsADeletedProfileBack) {
  // The requests of one session run side by side: the first listing heals the profile it found
  // while the delete removes it.
  install_claude_desktop(sandbox);
  const std::filesystem::path requests = sandbox.tmp() / "requests";
  support::Sandbox::write(requests, R"({"id":"list","cmd":"list_profiles"})" "\n"
                                    R"({"id":"delete","cmd":"delete_profile","args":{"name":"Gone","purge":true}})" "\n"
                                    R"({"id":"again","cmd":"list_profiles"})" "\n"
                                    R"({"id":"board","cmd":"refresh_all_usage"})" "\n");
  // How the listing and the delete overlap depends on timing, so one round could miss a bad
  // interleaving. Each round makes the profile anew.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(run(k_invoke + R"( create_profile '{"name":"Gone"}')").out, "null\n");
    auto answered = run(k_invoke + " --stdin < '" + requests.string() + "'");
    EXPECT_EQ(answered.status, 0);
    // Searched for rather than compared, because the answers of overlapping requests have no fixed
    // order.
    EXPECT_NE(answered.out.find(R"({"id":"delete","ok":null})"), std::string::npos) << answered.out;
    // The files are checked before the next listing, which may itself write some. That listing
    // runs in a new process, so its empty answer comes from the disk and not from anything the
    // session remembered.
    EXPECT_EQ(left_of(sandbox, "gone"), std::vector<std::string>{});
    EXPECT_EQ(run(k_invoke + " list_profiles").out, "[]\n");
    (void)run(k_invoke + R"( delete_profile '{"name":"gone","purge":true}')");
  }
}

TEST_F(SandboxTest, ParallelInvokersNeverUndoAnAcknowledgedDeleteOrChange) {
  // Workers create, change and delete accounts or profiles of their own while listers in other
  // processes heal every file they find: an answered delete or change must stay done.
  using Gone = std::function<void(const std::string& slug)>;
  using Changed = std::function<void(const std::string& slug, const std::string& value)>;
  const std::filesystem::path launchers = sandbox.cli_root() / "launchers";
  struct Case {
    const char* label;
    const char* commands;  // bash: the command names and the arguments of a change and a delete
    unsigned rounds;       // of each of the three workers
    Gone deleted;
    Changed changed;
  };
  const Case cases[] = {
      {"CLI accounts renamed",
       R"sh(create=create_cli_profile change=rename_cli_profile delete=delete_cli_profile list=list_cli_profiles
value() { echo "Renamed $1 $2"; }
change_args() { echo "{\"oldName\":\"$slug\",\"newName\":\"$value\"}"; }
delete_args() { echo "{\"name\":\"$value\",\"purge\":true}"; }
)sh",
       12,
       [&](const std::string& slug) {
         // The account is created with its slug as its name and then renamed. The rename keeps the
         // slug, so the files are still sought under it, while the delete has to use the new name.
         EXPECT_FALSE(std::filesystem::exists(launchers / (slug + ".sh")));
         EXPECT_FALSE(std::filesystem::exists(launchers / (slug + ".name")));
         EXPECT_FALSE(std::filesystem::exists(sandbox.cli_root() / slug));
       },
       [&](const std::string& slug, const std::string& name) {
         EXPECT_TRUE(std::filesystem::exists(launchers / (slug + ".sh")));
         EXPECT_EQ(support::Sandbox::read(launchers / (slug + ".name")), name);
       }},
      {"Desktop profiles recoloured",
       R"sh(create=create_profile change=set_profile_color delete=delete_profile list=list_profiles
value() { printf '%06X' $(($1 * 100 + $2)); }
change_args() { echo "{\"name\":\"$slug\",\"color\":\"$value\"}"; }
delete_args() { echo "{\"name\":\"$slug\",\"purge\":true}"; }
)sh",
       8,
       [&](const std::string& slug) { EXPECT_EQ(left_of(sandbox, slug), std::vector<std::string>{}); },
       [&](const std::string& slug, const std::string& colour) {
         // Recolouring leaves the name as created, which is the slug. The colour is worker * 100 +
         // round in six hex digits: worker 2 in round 7 gives 207, so "0000CF", and the tint file
         // holds it with a "#" in front.
         EXPECT_EQ(support::Sandbox::read(paths::name_path(sandbox.data_home(), slug)), slug);
         EXPECT_EQ(support::Sandbox::read(paths::tint_path(sandbox.data_home(), slug)), "#" + colour);
         EXPECT_TRUE(std::filesystem::exists(paths::launcher_path(sandbox.data_home(), slug)));
         EXPECT_TRUE(std::filesystem::exists(paths::desktop_entry_path(sandbox.data_home(), slug)));
       }},
  };
  install_claude_desktop(sandbox);
  const std::filesystem::path script = sandbox.tmp() / "race.sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A prefix for the script's files: each worker writes its own numbered log, so lines never
    // mix, and ".stop" tells the listers to end. The label has spaces, hence the quotes around it
    // in the command.
    const std::filesystem::path log = sandbox.tmp() / c.label;
    // The case's shell functions come first and read `slug` and `value`, which each worker sets in
    // its own background subshell. Eight fillers give the listers something to go through. A
    // "changed" or "deleted" line is written only after the invoker exited with 0, so the log
    // holds acknowledged steps alone. The script waits for the workers by pid, because a bare wait
    // would also wait for the listers, which run until the stop file exists.
    support::Sandbox::write(script, std::string(c.commands) + R"sh(inv=$1 log=$2 rounds=$3 workers=3
for ((f = 0; f < 8; f++)); do "$inv" $create "{\"name\":\"Filler $f\"}" > /dev/null; done
worker() {
  for ((i = 0; i < rounds; i++)); do
    slug="acct-$1-$i" value=$(value $1 $i)
    "$inv" $create "{\"name\":\"$slug\"}" > /dev/null || { echo "unanswered create $slug"; continue; }
    "$inv" $change "$(change_args)" > /dev/null && echo "changed $slug $value"
    if ((i % 2 == 0)); then
      "$inv" $delete "$(delete_args)" > /dev/null && echo "deleted $slug"
    fi
  done > "$log.$1"
}
lister() { while [ ! -e "$log.stop" ]; do "$inv" $list > /dev/null; done; }
for ((l = 0; l < 3; l++)); do lister & done
pids=()
for ((w = 0; w < workers; w++)); do worker $w & pids+=($!); done
wait "${pids[@]}"
: > "$log.stop"
wait
for f in "$log".[0-9]*; do printf '%s\n' "$(< "$f")"; done
)sh");
    auto ran = run("bash '" + script.string() + "' '" + k_invoke + "' '" + log.string() + "' " +
                   std::to_string(c.rounds));
    // This is the status of the closing loop that prints the logs. A failed change or delete shows
    // up in the counts below instead.
    ASSERT_EQ(ran.status, 0) << ran.out;

    std::map<std::string, std::string> changed;  // slug to its new name or colour
    std::vector<std::string> deleted;
    for (const std::string& line : lines_of(ran.out)) {
      // An empty log is printed as one blank line.
      if (line.empty()) continue;
      std::istringstream words(line);
      std::string what, slug;
      words >> what >> slug;
      // The value is the rest of the line, since a new name has spaces that >> would split at. In
      // "changed acct-1-3 Renamed 1 3" it starts at 7 + 8 + 2 = 17.
      if (what == "changed") changed[slug] = line.substr(what.size() + slug.size() + 2);
      else if (what == "deleted") deleted.push_back(slug);
      else ADD_FAILURE() << line;
    }
    EXPECT_EQ(changed.size(), 3 * c.rounds);
    // Workers delete in even rounds, counted from 0: 12 rounds give 6 deletes each and 18 in all,
    // next to 36 changes; 8 rounds give 12 and 24.
    EXPECT_EQ(deleted.size(), 3 * ((c.rounds + 1) / 2));
    for (const std::string& slug : deleted) {
      SCOPED_TRACE(slug);
      c.deleted(slug);
      // A deleted account was changed first, so it is in both lists. Taking it out leaves the ones
      // that must still be there with their new value.
      changed.erase(slug);
    }
    for (const auto& [slug, value] : changed) {
      SCOPED_TRACE(slug);
      c.changed(slug, value);
    }
  }
}
