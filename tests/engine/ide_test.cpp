// The remembered workspaces of the CLI accounts.
#include "engine/ide.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/ide_imp_linux.h"
#include "sandbox.h"

using namespace engine::ide;
using support::Sandbox;
namespace stdfs = std::filesystem;

namespace engine::ide {
void PrintTo(const Workspace& w, std::ostream* out) { *out << json::compact(to_json(w)); }
}  // namespace engine::ide

namespace {

class WorkspaceTest : public support::SandboxTest {
 protected:
  stdfs::path file() const { return sandbox.cli_root() / "workspaces.json"; }
  static std::vector<std::string> paths(const std::vector<Workspace>& all) {
    std::vector<std::string> out;
    for (const auto& w : all) out.push_back(w.account_slug + ":" + w.project_path);
    return out;
  }
  static Workspace stored(std::string slug, std::string path, std::optional<uint64_t> last) {
    return Workspace{workspace_id("vscode", slug, path), slug, "N", "vscode", "VS Code", path, last, last};
  }
};

}  // namespace

TEST_F(WorkspaceTest, SavingTwiceStampsTheFirst) {
  ASSERT_TRUE(save_workspace("work", "Work", "vscode", "Visual Studio Code", "/p", 100).has_value());
  ASSERT_TRUE(save_workspace("work", "Job", "vscode", "Code", "/p", 250).has_value());
  auto all = list_workspaces();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], (Workspace{"vscode\x01work\x01/p", "work", "Work", "vscode", "Visual Studio Code", "/p", 100, 250}));
  EXPECT_EQ(Sandbox::read(file()),
            "[\n  {\n    \"id\": \"vscode\\u0001work\\u0001/p\",\n    \"account_slug\": \"work\",\n"
            "    \"account_name\": \"Work\",\n    \"ide_id\": \"vscode\",\n    \"ide_name\": \"Visual Studio Code\",\n"
            "    \"project_path\": \"/p\",\n    \"created\": 100,\n    \"last_opened\": 250\n  }\n]");
  // Another IDE or another account makes another workspace of the same folder.
  ASSERT_TRUE(save_workspace("work", "Work", "terminal", "Terminal", "/p", 300).has_value());
  ASSERT_TRUE(save_workspace("home", "Home", "vscode", "Code", "/p", 200).has_value());
  EXPECT_EQ(paths(list_workspaces()), (std::vector<std::string>{"work:/p", "work:/p", "home:/p"}));
  // Written in one step: no temporary file stays behind, only its lock file.
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root()))
    EXPECT_TRUE(entry.path().filename() == "workspaces.json" || entry.path().filename() == ".workspaces.json.lock") << entry.path();
}

TEST_F(WorkspaceTest, EleventhDropsTheLeastRecentlyOpened) {
  std::vector<Workspace> start{stored("work", "/never", std::nullopt), stored("home", "/h1", 5)};
  for (int i = 1; i <= 9; ++i) start.push_back(stored("work", "/w" + std::to_string(i), 10 + i));
  start.push_back(stored("home", "/h2", 1));
  ASSERT_TRUE(imp_linux::save_workspaces(start).has_value());

  // Ten of "work" so far: the eleventh goes in and the one never opened goes out.
  ASSERT_TRUE(save_workspace("work", "Work", "vscode", "VS Code", "/new", 50).has_value());
  auto stored_now = imp_linux::load_workspaces();
  std::vector<std::string> expected{"home:/h1", "home:/h2", "work:/new"};
  for (int i = 9; i >= 1; --i) expected.push_back("work:/w" + std::to_string(i));
  EXPECT_EQ(paths(stored_now), expected);

  // Then the oldest stamp; other accounts are never trimmed.
  ASSERT_TRUE(save_workspace("work", "Work", "vscode", "VS Code", "/newer", 60).has_value());
  stored_now = imp_linux::load_workspaces();
  EXPECT_EQ(stored_now.size(), 12u);
  EXPECT_EQ(paths(stored_now).back(), "work:/w2");
  EXPECT_EQ(paths(stored_now)[2], "work:/newer");
}

TEST_F(WorkspaceTest, AtTheCapTheOrderIsKept) {
  std::vector<Workspace> start;
  for (int i = 1; i <= 9; ++i) start.push_back(stored("work", "/w" + std::to_string(i), i));
  start.push_back(stored("home", "/h", 1));
  ASSERT_TRUE(imp_linux::save_workspaces(start).has_value());
  ASSERT_TRUE(save_workspace("work", "Work", "vscode", "VS Code", "/w10", 0).has_value());
  std::vector<std::string> expected{"home:/h"};
  for (int i = 1; i <= 10; ++i) expected.push_back("work:/w" + std::to_string(i));
  EXPECT_EQ(paths(imp_linux::load_workspaces()), expected);
}

TEST_F(WorkspaceTest, ListingSortsNewestFirstAndNeverOpenedLast) {
  ASSERT_TRUE(imp_linux::save_workspaces({stored("a", "/none", std::nullopt), stored("a", "/old", 1),
                                          stored("b", "/tie1", 5), stored("a", "/new", 9), stored("c", "/tie2", 5)})
                  .has_value());
  EXPECT_EQ(paths(list_workspaces()), (std::vector<std::string>{"a:/new", "b:/tie1", "c:/tie2", "a:/old", "a:/none"}));
}

TEST_F(WorkspaceTest, AWorkspaceThatDoesNotReadIsKeptAndSkipped) {
  const std::string one_ok =
      R"({"id":"i","account_slug":"s","account_name":"n","ide_id":"d","ide_name":"e","project_path":"/p"})";
  const std::string no_path = R"({"id":"j","account_slug":"t","account_name":"n","ide_id":"d","ide_name":"e"})";
  struct Case {
    std::string text;
    size_t count;
    size_t kept;  // elements of the file besides the workspaces that read, once one is saved
    bool kept_first = false;  // the file does not read as a whole: the first save keeps it and is refused
  };
  const Case cases[] = {
      {"[" + one_ok + "]", 1, 0},
      {R"([{"id":"i","account_slug":"s","account_name":"n","ide_id":"d","ide_name":"e","project_path":"/p",)"
       R"("created":null,"last_opened":7,"extra":true}])",
       1, 0},
      {"[" + one_ok + "," + no_path + "]", 1, 1},
      {R"([{"id":"i","account_slug":"s","account_name":"n","ide_id":"d","ide_name":"e","project_path":5}])", 0, 1},
      {R"([{"id":"i","account_slug":"s","account_name":"n","ide_id":"d","ide_name":"e","project_path":"/p",)"
       R"("created":-1},)" + one_ok + "]",
       1, 1},
      {"[1," + one_ok + "]", 1, 1},
      {"{}", 0, 0, true},
      {"not json", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    stdfs::remove(file().string() + ".damaged-1");
    Sandbox::write(file(), c.text);
    EXPECT_EQ(list_workspaces().size(), c.count);
    if (c.kept_first) {
      EXPECT_FALSE(save_workspace("s", "S", "vscode", "Code", "/q", 1).has_value());
      EXPECT_EQ(Sandbox::read(file()), c.text);
    }
    ASSERT_TRUE(save_workspace("s", "S", "vscode", "Code", "/q", 1).has_value());
    EXPECT_EQ(list_workspaces().size(), c.count + 1);
    EXPECT_EQ(engine::json::Json::parse(Sandbox::read(file())).size(), c.count + 1 + c.kept);
  }
  // What did not read stays as it stood.
  Sandbox::write(file(), "[" + one_ok + "," + no_path + "]");
  ASSERT_TRUE(delete_workspace("i").has_value());
  EXPECT_EQ(engine::json::Json::parse(Sandbox::read(file())), engine::json::Json::parse("[" + no_path + "]"));
}

TEST_F(WorkspaceTest, DamageInOneAccountsWorkspaceLosesNothingOfAnyAccount) {
  // Workspaces of two accounts, one of T's damaged as users' files are, then a save of one of S's.
  auto workspace = [](const std::string& slug, const std::string& path, const std::string& rest = "") {
    return R"({"id":"vscode\u0001)" + slug + R"(\u0001)" + path + R"(","account_slug":")" + slug +
           R"(","account_name":"N","ide_id":"vscode","ide_name":"VS Code","project_path":")" + path + "\"" + rest +
           "}";
  };
  const std::string s1 = workspace("s", "/s1", R"(,"last_opened":5)");
  const std::string t1 = workspace("t", "/t1", R"(,"last_opened":4)");
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> read;  // what lists before the save
    std::string unread;             // the bytes that do not read, which every later file holds
    bool whole = false;             // the file does not read at all
  };
  const Case cases[] = {
      {"a number past a double", "[" + s1 + "," + t1 + "," + workspace("t", "/t2", R"(,"last_opened":1e400)") + "]",
       {"s:/s1", "t:/t1"}, workspace("t", "/t2", R"(,"last_opened":1e400)")},
      {"a byte-order mark", "\xEF\xBB\xBF[" + s1 + "," + t1 + "]", {"s:/s1", "t:/t1"}, ""},
      {"a Latin-1 byte", "[" + s1 + "," + t1 + "," + workspace("t", "/caf\xe9") + "]", {"s:/s1", "t:/t1"},
       workspace("t", "/caf\xe9")},
      {"a cut-off tail", "[" + s1 + "," + t1 + "," + workspace("t", "/t2").substr(0, 40), {}, "", true},
      {"a trailing comma", "[" + s1 + "," + t1 + ",]", {}, "", true},
      {"a duplicate key inside one entry", "[" + s1 + "," + t1 + "," + workspace("t", "/t2", R"(,"project_path":"/t3")") + "]",
       {"s:/s1", "t:/t1"}, workspace("t", "/t2", R"(,"project_path":"/t3")")},
  };
  const stdfs::path kept = file().string() + ".damaged-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove(kept);
    Sandbox::write(file(), c.text);
    EXPECT_EQ(paths(list_workspaces()), c.read);
    std::vector<std::string> after = c.read;
    if (c.whole) {
      auto refused = save_workspace("s", "N", "vscode", "VS Code", "/s9", 9);
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(refused.error().starts_with("Could not save the workspace of N: " + file().string() +
                                              " does not read (parse error at line "))
          << refused.error();
      EXPECT_TRUE(refused.error().ends_with("its contents are kept in " + kept.string() +
                                            "; save again to start the file afresh."))
          << refused.error();
      EXPECT_EQ(Sandbox::read(file()), c.text);
      EXPECT_EQ(Sandbox::read(kept), c.text);
      after.clear();
    }
    ASSERT_TRUE(save_workspace("s", "N", "vscode", "VS Code", "/s9", 9).has_value());
    after.insert(after.begin(), "s:/s9");
    EXPECT_EQ(paths(list_workspaces()), after);
    ASSERT_TRUE(save_workspace("s", "N", "vscode", "VS Code", "/s9", 10).has_value());
    EXPECT_EQ(paths(list_workspaces()), after);
    const std::string saved = Sandbox::read(file());
    if (!c.unread.empty()) {
      EXPECT_NE(saved.find(c.unread), std::string::npos) << saved;
    }
    if (c.whole) {
      EXPECT_EQ(Sandbox::read(kept), c.text);
    } else {
      EXPECT_FALSE(stdfs::exists(kept));
    }
  }
}

TEST_F(WorkspaceTest, Delete) {
  ASSERT_TRUE(delete_workspace("nothing").has_value());
  EXPECT_EQ(Sandbox::read(file()), "[]");
  ASSERT_TRUE(imp_linux::save_workspaces({stored("a", "/1", 1), stored("b", "/2", 2), stored("a", "/1", 3),
                                          stored("a", "/3", 4)})
                  .has_value());
  ASSERT_TRUE(delete_workspace(workspace_id("vscode", "a", "/1")).has_value());
  EXPECT_EQ(paths(imp_linux::load_workspaces()), (std::vector<std::string>{"b:/2", "a:/3"}));
  ASSERT_TRUE(delete_workspace("unknown").has_value());
  EXPECT_EQ(imp_linux::load_workspaces().size(), 2u);
}

TEST_F(WorkspaceTest, ConcurrentSavesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i)
        (void)save_workspace("acct" + std::to_string(t), "A", "vscode", "Code", "/p" + std::to_string(i), 1 + i);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(list_workspaces().size(), 40u);
}

TEST_F(WorkspaceTest, SaveFailsNamingTheAccount) {
  Sandbox::write(sandbox.data_home() / "lumivara", "a file where the directory should be");
  auto saved = save_workspace("a", "A", "vscode", "Code", "/p", 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Could not save the workspace of A: Not a directory");
  EXPECT_EQ(delete_workspace("x").error(), "Could not remove the workspace: Not a directory");
}
