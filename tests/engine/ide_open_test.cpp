/*
 * Checks how a project is opened in an IDE under a chosen account: finding the installed IDEs,
 * merging the account's config directory into the VS Code settings and tasks, starting the program
 * and reopening saved workspaces. The merge tests work on plain strings. The others run in a
 * sandbox where fake programs record their arguments and working directory, so a test can tell
 * what was started and where. open_in_ide writes settings.json before it merges tasks.json and
 * starts the IDE last, and the failure tests rely on that order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/cli/cli.h"
#include "engine/ide.h"
#include "engine/linux/linux.h"
#include "sandbox.h"

namespace stdfs = std::filesystem;
using engine::ide::merge_vscode_settings;
using engine::ide::merge_vscode_tasks;
using support::FakeSpec;
using support::Sandbox;
using support::SandboxTest;

namespace {

const char* k_key = "terminal.integrated.env.linux";

class IdeTest : public SandboxTest {
 protected:
  void SetUp() override {
    // Moves the system-wide lookup into the sandbox, so an IDE installed on the host cannot turn
    // up in the results.
    engine::linux::set_system_root(sandbox.root() / "system");
    sandbox.set_env("CLAUDE_CLI_BIN", sandbox.fake("claude").string());
  }
  // The root is set through a free function and outlives the fixture, so it is put back for the
  // tests that run after this one.
  void TearDown() override { engine::linux::set_system_root("/"); }
};

}  // namespace

// The merge returns the whole new text. Keys come out sorted with two spaces of indentation, and
// empty or blank input counts as an empty object.
TEST(VscodeMerge, SettingsCases) {
  struct Case {
    const char* existing;
    const char* expected;  // the new text, or the error
    bool ok;
  };
  // Inside the environment object just CLAUDE_CONFIG_DIR is replaced, and PATH stays. A value of
  // another type, null included, is an error and is not overwritten.
  const Case cases[] = {
      {"", "{\n  \"terminal.integrated.env.linux\": {\n    \"CLAUDE_CONFIG_DIR\": \"/c\"\n  }\n}", true},
      {" \n\t", "{\n  \"terminal.integrated.env.linux\": {\n    \"CLAUDE_CONFIG_DIR\": \"/c\"\n  }\n}", true},
      {R"({"z":1,"terminal.integrated.env.linux":{"PATH":"/x","CLAUDE_CONFIG_DIR":"/old"},"a":true})",
       "{\n  \"a\": true,\n  \"terminal.integrated.env.linux\": {\n    \"CLAUDE_CONFIG_DIR\": \"/c\",\n    \"PATH\": "
       "\"/x\"\n  },\n  \"z\": 1\n}",
       true},
      // A byte-order mark is dropped, and numbers of other keys come back as they were written.
      {"\xEF\xBB\xBF{\"window.zoomLevel\": 0.50, \"big\": 123456789012345678901234567890}",
       "{\n  \"big\": 123456789012345678901234567890,\n  \"terminal.integrated.env.linux\": {\n    "
       "\"CLAUDE_CONFIG_DIR\": \"/c\"\n  },\n  \"window.zoomLevel\": 0.50\n}",
       true},
      {"\xEF\xBB\xBF \n", "{\n  \"terminal.integrated.env.linux\": {\n    \"CLAUDE_CONFIG_DIR\": \"/c\"\n  }\n}", true},
      {"[1]", "settings.json root is not an object", false},
      {R"({"terminal.integrated.env.linux":"x"})", "terminal.integrated.env.linux is not an object", false},
      {R"({"terminal.integrated.env.linux":null})", "terminal.integrated.env.linux is not an object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    auto merged = merge_vscode_settings(c.existing, "/c", k_key);
    ASSERT_EQ(merged.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *merged : merged.error(), c.expected);
  }
  auto commented = merge_vscode_settings("{\n // mine\n \"a\": 1}", "/c", k_key);
  ASSERT_FALSE(commented.has_value());
  // Just the prefix is compared, because the rest of the message is the parser's own wording.
  EXPECT_TRUE(commented.error().starts_with("existing .vscode/settings.json is not valid JSON: ")) << commented.error();
}

TEST(VscodeMerge, TasksReplaceOnlyThisAccountsTask) {
  const std::string label = "Claude Code \u2014 Work";
  auto fresh = merge_vscode_tasks("", label, "/bin/claude", "/c", "process");
  ASSERT_TRUE(fresh.has_value());
  // The text is parsed again, so the checks do not depend on key order or spacing.
  auto doc = engine::json::parse<engine::json::SortedJson>(*fresh).value();
  EXPECT_EQ(doc["version"], "2.0.0");
  ASSERT_EQ(doc["tasks"].size(), 1u);
  EXPECT_EQ(doc["tasks"][0], engine::json::parse<engine::json::SortedJson>(R"({
    "command": "/bin/claude", "label": "Claude Code — Work", "options": {"env": {"CLAUDE_CONFIG_DIR": "/c"}},
    "presentation": {"clear": false, "focus": true, "panel": "dedicated", "reveal": "always"},
    "problemMatcher": [], "runOptions": {"runOn": "folderOpen"}, "type": "process"})").value());
  // The task must have no args key at all, not even an empty one.
  EXPECT_EQ(fresh->find("args"), std::string::npos);

  // Of the five entries, the two with this account's label go and one new task is added at the
  // end, which leaves four. The bare string and the other account's task are kept in their order.
  std::string existing = R"({"version":"1.0","tasks":[{"label":"Claude Code — Work","old":1},"odd",
      {"label":"build"},{"label":"Claude Code — Work","old":2},{"label":"Claude Code — Home"}]})";
  auto merged = merge_vscode_tasks(existing, label, "/bin/claude", "/c", "process");
  ASSERT_TRUE(merged.has_value());
  auto tasks = engine::json::parse<engine::json::SortedJson>(*merged).value();
  // An existing version is kept, and 2.0.0 is what a fresh file gets.
  EXPECT_EQ(tasks["version"], "1.0");
  ASSERT_EQ(tasks["tasks"].size(), 4u);
  EXPECT_EQ(tasks["tasks"][0], "odd");
  EXPECT_EQ(tasks["tasks"][1]["label"], "build");
  EXPECT_EQ(tasks["tasks"][2]["label"], "Claude Code — Home");
  EXPECT_EQ(tasks["tasks"][3]["command"], "/bin/claude");

  struct Refusal {
    const char* existing;
    const char* error;
  };
  const Refusal refusals[] = {
      {"7", "tasks.json root is not an object"},
      {R"({"tasks":{}})", "tasks.json 'tasks' is not an array"},
  };
  // A document of the wrong shape gives an error, so the user's data is not replaced by a new
  // list.
  for (const auto& r : refusals) EXPECT_EQ(merge_vscode_tasks(r.existing, label, "c", "/c", "process").error(), r.error);
  EXPECT_TRUE(merge_vscode_tasks("// x\n{}", label, "c", "/c", "process")
                  .error()
                  .starts_with("existing .vscode/tasks.json is not valid JSON: "));
}

TEST_F(IdeTest, DetectionOrderAndPlaces) {
  // With no fakes in place the list is empty, which shows that the later results come from the
  // files made here.
  EXPECT_TRUE(engine::ide::list_ides().empty());
  stdfs::path real = sandbox.fake_at(sandbox.root() / "apps" / "code-real");
  // The expected path below is the link itself, not the file it points to.
  stdfs::create_symlink(real, sandbox.bin() / "code");
  sandbox.fake_at(sandbox.home() / ".local" / "bin" / "windsurf");
  sandbox.fake_at(sandbox.root() / "system" / "opt" / "cursor" / "cursor");
  // Windsurf was put in place before Cursor but is listed after it, so the order is that of the
  // IDE list and not of creation. Each IDE sits in a different kind of place: the sandbox's bin
  // directory, the system's opt tree and the user's local bin.
  auto ides = engine::ide::list_ides();
  ASSERT_EQ(ides.size(), 3u);
  EXPECT_EQ(ides[0], (engine::ide::Ide{"vscode", "Visual Studio Code", (sandbox.bin() / "code").string()}));
  EXPECT_EQ(ides[1].id, "cursor");
  EXPECT_EQ(ides[1].cli_path, (sandbox.root() / "system" / "opt" / "cursor" / "cursor").string());
  EXPECT_EQ(ides[2], (engine::ide::Ide{"windsurf", "Windsurf", (sandbox.home() / ".local/bin/windsurf").string()}));
}

TEST_F(IdeTest, OpeningWritesBothFilesAndStartsTheIdeOnTheFolder) {
  sandbox.fake("code");
  ASSERT_TRUE(engine::cli::create("Work").has_value());
  // A credentials file is what makes the account count as signed in, which the onboarding check at
  // the end needs.
  Sandbox::write(sandbox.cli_root() / "work" / ".credentials.json", "{}");
  stdfs::path project = sandbox.home() / "proj";
  stdfs::create_directories(project);
  Sandbox::write(project / ".vscode" / "tasks.json", R"({"tasks":[{"label":"build"}]})");
  ::chmod((project / ".vscode" / "tasks.json").c_str(), 0600);

  // The path has a dot component and a trailing slash. The IDE must receive the plain form, both
  // as its one argument and as its working directory.
  auto opened = engine::ide::open_in_ide("Work", "vscode", (sandbox.home() / "." / "proj" / "").string());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto calls = sandbox.wait_for_calls("code", 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), std::vector<std::string>{project.string()});
  EXPECT_EQ(calls[0].cwd, project.string());

  // The account named Work keeps its files in the directory work.
  std::string config_dir = (sandbox.cli_root() / "work").string();
  auto settings =
      engine::json::parse<engine::json::SortedJson>(Sandbox::read(project / ".vscode" / "settings.json")).value();
  EXPECT_EQ(settings[k_key]["CLAUDE_CONFIG_DIR"], config_dir);
  auto tasks = engine::json::parse<engine::json::SortedJson>(Sandbox::read(project / ".vscode" / "tasks.json")).value();
  // The user's build task stays at index 0, so the new task is at index 1.
  EXPECT_EQ(tasks["tasks"][1]["options"]["env"]["CLAUDE_CONFIG_DIR"], config_dir);
  EXPECT_EQ(tasks["tasks"][1]["command"], std::getenv("CLAUDE_CLI_BIN"));
  struct stat st;
  ASSERT_EQ(::stat((project / ".vscode" / "tasks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's file keeps its mode
  // A signed-in account is marked onboarded.
  EXPECT_NE(Sandbox::read(sandbox.cli_root() / "work" / ".claude.json").find("hasCompletedOnboarding"), std::string::npos);
}

// The merged text must end up in the file behind each link. Replacing the link with a regular file
// would cut the project off from the copy kept elsewhere.
TEST_F(IdeTest, ProjectFilesThatAreLinksAreWrittenThrough) {
  // As GNU stow leaves them: one link relative, one absolute, the files kept elsewhere.
  sandbox.fake("code");
  ASSERT_TRUE(engine::cli::create("Work").has_value());
  stdfs::path project = sandbox.home() / "proj";
  stdfs::path kept = sandbox.home() / "dotfiles" / "proj";
  Sandbox::write(kept / "settings.json", R"({"editor.tabSize": 2})");
  Sandbox::write(kept / "tasks.json", R"({"tasks":[{"label":"build"}]})");
  ::chmod((kept / "settings.json").c_str(), 0640);
  stdfs::create_directories(project / ".vscode");
  // A relative link is resolved from the directory that holds it: two steps up from proj/.vscode
  // is the home directory.
  stdfs::create_symlink("../../dotfiles/proj/settings.json", project / ".vscode" / "settings.json");
  stdfs::create_symlink(kept / "tasks.json", project / ".vscode" / "tasks.json");

  auto opened = engine::ide::open_in_ide("Work", "vscode", project.string());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  for (const char* file : {"settings.json", "tasks.json"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(stdfs::is_symlink(project / ".vscode" / file));
    EXPECT_NE(Sandbox::read(kept / file).find("CLAUDE_CONFIG_DIR"), std::string::npos);
  }
  auto settings = engine::json::parse<engine::json::SortedJson>(Sandbox::read(kept / "settings.json")).value();
  EXPECT_EQ(settings["editor.tabSize"], 2);
  // The build task that was there plus the one for the account.
  EXPECT_EQ(engine::json::parse<engine::json::SortedJson>(Sandbox::read(kept / "tasks.json")).value()["tasks"].size(),
            2u);
  struct stat st;
  ASSERT_EQ(::stat((kept / "settings.json").c_str(), &st), 0);
  // The file behind the link keeps its mode too, here 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(IdeTest, RefusalsComeInOrderAndLeaveFilesAlone) {
  sandbox.fake("code");
  stdfs::path project = sandbox.home() / "proj";
  Sandbox::write(project / "file.txt", "x");
  struct Case {
    const char* account;
    const char* ide;
    std::string path;
    std::string error;
  };
  // The second case has two faults, an unknown IDE and a path that is a file. Its message names
  // the folder, so the folder is checked before the IDE.
  const Case cases[] = {
      {"!!!", "vscode", project.string(), "Invalid account name."},
      {"Work", "nope", (project / "file.txt").string(), "Not a folder: " + (project / "file.txt").string()},
      {"Work", "cursor", project.string(), "IDE not found: cursor"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::ide::open_in_ide(c.account, c.ide, c.path).error(), c.error);

  // A settings file that cannot be read as text is never rewritten as if it were empty.
  Sandbox::write(project / ".vscode" / "settings.json", "{\"a\": \"\xff\"}");
  auto opened = engine::ide::open_in_ide("Work", "vscode", project.string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "existing .vscode/settings.json is not valid JSON: stream did not contain valid UTF-8");
  // The file must still hold the same bytes, including the one that is not valid UTF-8.
  EXPECT_EQ(Sandbox::read(project / ".vscode" / "settings.json"), "{\"a\": \"\xff\"}");

  // A tasks merge failure comes after settings.json was written, and no IDE starts.
  Sandbox::write(project / ".vscode" / "settings.json", "{}");
  Sandbox::write(project / ".vscode" / "tasks.json", R"({"tasks":{}})");
  EXPECT_EQ(engine::ide::open_in_ide("Work", "vscode", project.string()).error(), "tasks.json 'tasks' is not an array");
  // The two files are not written as a unit: settings.json already has the new entry although the
  // call as a whole failed.
  EXPECT_NE(Sandbox::read(project / ".vscode" / "settings.json").find("CLAUDE_CONFIG_DIR"), std::string::npos);
  // Covers each attempt in this test, since the record of calls is not cleared in between.
  EXPECT_TRUE(sandbox.calls("code").empty());
}

TEST_F(IdeTest, ReopeningAWorkspace) {
  sandbox.fake("code");
  sandbox.fake("xterm");
  sandbox.set_env("TERMINAL", "xterm");
  ASSERT_TRUE(engine::cli::create("Work").has_value());
  stdfs::path project = sandbox.home() / "proj";
  stdfs::create_directories(project);
  // Both workspaces share account and folder and differ in the IDE id, so they must be stored as
  // separate entries with their own stamps.
  ASSERT_TRUE(engine::ide::save_workspace("work", "Work", "vscode", "Visual Studio Code", project.string(), 100));
  ASSERT_TRUE(engine::ide::save_workspace("work", "Work", "terminal", "Terminal", project.string(), 200));
  // Reads the list anew on each call and so sees the stored stamp. A missing entry gives nullopt,
  // which fails the comparison instead of passing as 0.
  auto stamp_of = [](const std::string& ide_id) -> std::optional<uint64_t> {
    for (const auto& w : engine::ide::list_workspaces())
      if (w.ide_id == ide_id) return w.last_opened;
    return std::nullopt;
  };

  EXPECT_EQ(engine::ide::open_workspace("nope", 300).error(), "No such workspace");

  // The IDE id comes first here, while save_workspace takes the account first.
  std::string terminal_id = engine::ide::workspace_id("terminal", "work", project.string());
  // The id "terminal" starts the program named in TERMINAL instead of an IDE, and the folder
  // reaches it as the working directory.
  auto reopened = engine::ide::open_workspace(terminal_id, 300);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  auto terminal = sandbox.wait_for_calls("xterm", 1);
  ASSERT_EQ(terminal.size(), 1u);
  EXPECT_EQ(terminal[0].cwd, project.string());
  EXPECT_EQ(stamp_of("terminal"), 300u);

  std::string ide_id = engine::ide::workspace_id("vscode", "work", project.string());
  ASSERT_TRUE(engine::ide::open_workspace(ide_id, 400).has_value());
  EXPECT_EQ(sandbox.wait_for_calls("code", 1).size(), 1u);
  // The stamp is the time passed to open_workspace, so 100 becomes 400.
  EXPECT_EQ(stamp_of("vscode"), 400u);

  // A workspace whose folder is gone fails and keeps its stamp.
  stdfs::remove_all(project);
  EXPECT_EQ(engine::ide::open_workspace(ide_id, 500).error(), "Not a folder: " + project.string());
  // The stamp is still 400 and not 500, so it is not moved forward when opening fails.
  EXPECT_EQ(stamp_of("vscode"), 400u);
}
