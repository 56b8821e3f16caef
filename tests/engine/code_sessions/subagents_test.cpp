// Sessions with sub-agents, in the layouts the CLI tool writes them: beside the session as
// "agent-<id>.jsonl" (its 2.0 releases, with warm-up agents beside every session), and inside the
// session's side folder under "subagents" (2.1).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "engine/code_sessions/code_sessions.h"
#include "engine/code_sessions/text.h"
#include "engine/common/json.h"
#include "sandbox.h"
#include "session_printing.h"

namespace stdfs = std::filesystem;
namespace cs = engine::code_sessions;
namespace json = engine::json;
using support::Sandbox;

namespace {

const std::string k_session = "0b6f4c1e-2d3a-4e5f-8a9b-1c2d3e4f5a6b";
const std::string k_other = "5d1e0c9b-8a7f-4e6d-9c5b-4a3f2e1d0c9b";
const std::string k_project = "-home-ada-loom";
// The Task agent of the 2.0 fixture, and the warm-ups the tool starts beside every session.
const std::string k_task_agent = "a39978e";
const std::string k_warmups[] = {"a23003d", "a740f45"};
// The 2.1 fixture's sub-agents, by file name.
const std::string k_side_agent = "agent-a2898e3c41d07f5b6";
const std::string k_compact_agent = "agent-acompact-e1f845";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// A fixture with its placeholders filled in.
std::string fixture(const std::string& name, const std::map<std::string, std::string>& values = {}) {
  std::string text = Sandbox::read(stdfs::path(LUMIVARA_FIXTURES) / "code_sessions" / name);
  for (const auto& [placeholder, value] : values) text = replaced(std::move(text), placeholder, value);
  return text;
}

// A path as the CLI tool writes it in a JSON string.
std::string in_json(const stdfs::path& path) {
  std::string text = json::compact(json::Json(path.string()));
  return text.substr(1, text.size() - 2);
}

// `id` replaced where it stands as a word of its own.
std::string token_replaced(const std::string& text, const std::string& id, const std::string& to) {
  return std::regex_replace(text, std::regex("(^|[^A-Za-z0-9])" + id + "(?![A-Za-z0-9])"), "$1" + to);
}

// `value` as `width` lower-case hexadecimal digits.
std::string hex(int value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*x", width, static_cast<unsigned>(value));
  return text;
}

// The id of the i-th session of a listing's set-up.
std::string nth_id(int i) { return hex(i, 8) + "-2d3a-4e5f-8a9b-1c2d3e4f5a6b"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// Every file and folder under `dir`, relative to it, sorted.
std::vector<std::string> tree(const stdfs::path& dir) {
  std::vector<std::string> paths;
  if (!stdfs::exists(dir)) return paths;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) paths.push_back(stdfs::relative(entry.path(), dir).string());
  std::ranges::sort(paths);
  return paths;
}

class Subagents : public support::SandboxTest {
 protected:
  stdfs::path account(const std::string& name) { return sandbox.root() / "accounts" / name; }
  stdfs::path project(const stdfs::path& config_dir) { return config_dir / "projects" / k_project; }

  stdfs::path put(const stdfs::path& path, const std::string& text, int64_t mtime = 1766222000) {
    Sandbox::write(path, text);
    Sandbox::set_mtime(path, mtime);
    return path;
  }

  // A 2.0 session as the tool leaves it: its transcript, its Task agent and two warm-ups beside it,
  // and a warm-up of another session that never got a transcript.
  void put_v20_session(const stdfs::path& config_dir) {
    const stdfs::path folder = project(config_dir);
    put(folder / (k_session + ".jsonl"), fixture("v2.0-session.jsonl", {{"@SESSION@", k_session}}));
    put(folder / ("agent-" + k_task_agent + ".jsonl"), fixture("v2.0-agent-task.jsonl", {{"@SESSION@", k_session}}));
    for (const std::string& warmup : k_warmups)
      put(folder / ("agent-" + warmup + ".jsonl"), fixture("v2.0-agent-warmup.jsonl", {{"@SESSION@", k_session}, {"@AGENT@", warmup}}));
    put(folder / "agent-ad410ed.jsonl", fixture("v2.0-agent-warmup.jsonl", {{"@SESSION@", k_other}, {"@AGENT@", "ad410ed"}}));
  }

  // The sub-agents' transcripts beside `session`, by agent id.
  std::map<std::string, std::string> agents_of(const stdfs::path& config_dir, const std::string& session) {
    std::map<std::string, std::string> agents;
    for (const auto& entry : stdfs::directory_iterator(project(config_dir)))
      if (cs::subagent_parent(entry.path()) == session)
        agents[entry.path().stem().string().substr(6)] = Sandbox::read(entry.path());
    return agents;
  }

  size_t agent_files(const stdfs::path& config_dir) {
    return static_cast<size_t>(std::ranges::count_if(stdfs::directory_iterator(project(config_dir)), [](const auto& entry) {
      return entry.path().filename().string().starts_with("agent-");
    }));
  }
};

// The tool's 2.0 releases write warm-up agents beside every session, newer than the sessions
// before it: the sessions are the newest 50 of the sessions, however many agents stand among them.
TEST_F(Subagents, WarmUpAgentsNeverPushSessionsOutOfTheListing) {
  struct Case {
    int sessions;
    size_t listed;
  };
  const Case cases[] = {{20, 20}, {60, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sessions);
    const stdfs::path config = account("many " + std::to_string(c.sessions));
    const int64_t start = 1766222000;
    for (int i = 0; i < c.sessions; ++i) {
      const std::string id = nth_id(i);
      const int64_t at = start + 10 * i;
      // The warm-ups start with the session; its transcript is written to last.
      for (int w = 0; w < 3; ++w) {
        const std::string agent = "a" + hex(w, 2) + hex(i, 4);
        put(project(config) / ("agent-" + agent + ".jsonl"),
            fixture("v2.0-agent-warmup.jsonl", {{"@SESSION@", id}, {"@AGENT@", agent}}), at + 1 + w);
      }
      put(project(config) / (id + ".jsonl"),
          replaced(fixture("v2.0-session.jsonl", {{"@SESSION@", id}}), "Find where", "Session " + std::to_string(i) + ": find where"),
          at + 5);
    }
    const auto listed = cs::list(config);
    ASSERT_EQ(listed.size(), c.listed);
    for (size_t k = 0; k < listed.size(); ++k) {
      const int i = c.sessions - 1 - static_cast<int>(k);
      EXPECT_EQ(listed[k].id, nth_id(i));
      EXPECT_EQ(listed[k].title, "Session " + std::to_string(i) + ": find where the parser loses line numbers");
      EXPECT_EQ(listed[k].cwd, "/home/ada/loom");
    }
  }
}

// Sub-agents of 7-digit ids go with every copy under fresh names, their lines naming the copy: a
// copy made twice into one account and one made back into the source keep all of them, and the
// old id is replaced where it stands as a word, never inside a longer hash.
TEST_F(Subagents, ShortIdSubagentsTravelWithEveryCopyUnderFreshNames) {
  const stdfs::path a = account("a"), b = account("b");
  put_v20_session(a);
  std::map<std::string, std::string> originals;
  for (const auto& entry : stdfs::directory_iterator(project(a))) originals[entry.path().filename()] = Sandbox::read(entry.path());

  auto carried = [&](const stdfs::path& from, const stdfs::path& to, const std::string& id) {
    auto got = cs::copy(from, to, id);
    EXPECT_TRUE(got.has_value()) << got.error();
    if (!got) return std::string();
    EXPECT_EQ(got->title, "Find where the parser loses line numbers");
    const auto agents = agents_of(to, got->id);
    EXPECT_EQ(agents.size(), 3u);
    std::string task;
    std::set<std::string> seen;
    for (const auto& [agent, text] : agents) {
      EXPECT_TRUE(std::regex_match(agent, std::regex("a[0-9a-f]{6}"))) << agent;
      EXPECT_FALSE(originals.contains("agent-" + agent + ".jsonl")) << agent;
      for (const std::string& line : lines_of(text)) {
        EXPECT_NE(line.find(R"("sessionId":")" + got->id + "\""), std::string::npos) << line;
        EXPECT_NE(line.find(R"("agentId":")" + agent + "\""), std::string::npos) << line;
      }
      if (text.find("Trace how the lexer") != std::string::npos) {
        task = agent;
        EXPECT_EQ(text, token_replaced(fixture("v2.0-agent-task.jsonl", {{"@SESSION@", got->id}}), k_task_agent, agent));
      } else {
        EXPECT_EQ(text, fixture("v2.0-agent-warmup.jsonl", {{"@SESSION@", got->id}, {"@AGENT@", agent}}));
      }
    }
    // The parent names its Task agent by its new id; hashes that hold the old one stay.
    const std::string parent = Sandbox::read(project(to) / (got->id + ".jsonl"));
    EXPECT_EQ(parent, token_replaced(fixture("v2.0-session.jsonl", {{"@SESSION@", got->id}}), k_task_agent, task));
    EXPECT_NE(parent.find("commit 3f1a39978e2 dropped"), std::string::npos);
    EXPECT_NE(parent.find("the short hash ba39978e is"), std::string::npos);
    return got->id;
  };
  const std::string first = carried(a, b, k_session);
  carried(a, b, k_session);
  carried(b, a, first);

  EXPECT_EQ(agent_files(b), 6u);
  // The source's own four, with three more for the copy made back.
  EXPECT_EQ(agent_files(a), 7u);
  for (const auto& [name, text] : originals) EXPECT_EQ(Sandbox::read(project(a) / name), text) << name;
  EXPECT_EQ(cs::list(b).size(), 2u);
  EXPECT_EQ(cs::list(a).size(), 2u);
}

// The 2.1 layout keeps sub-agents in the side folder, their lines naming the session and paths
// under the account's folder: a copy's name the copy and the target's folder, a copy of a copy
// its own; the side folder's other files are copied byte for byte.
TEST_F(Subagents, SideFolderSubagentsNameTheCopyAndItsAccount) {
  const stdfs::path a = account("a"), b = account("b"), c = account("c");
  auto side_files = [&](const stdfs::path& dir, const std::string& id) {
    return std::map<std::string, std::string>{
        {"subagents/" + k_side_agent + ".jsonl", fixture("v2.1-subagent.jsonl", {{"@SESSION@", id}, {"@FOLDER@", in_json(dir)}})},
        {"subagents/" + k_compact_agent + ".jsonl", fixture("v2.1-subagent-compact.jsonl", {{"@SESSION@", id}})},
    };
  };
  // Byte for byte: they name the first session and account, wherever they go.
  const std::map<std::string, std::string> kept = {
      {"subagents/" + k_side_agent + ".meta.json", fixture("v2.1-subagent.meta.json")},
      {"tool-results/toolu_01Ha.txt", "int lexer::line() const // " + k_session + " in " + a.string() + "\n"},
  };
  put(project(a) / (k_session + ".jsonl"), fixture("v2.1-session.jsonl", {{"@SESSION@", k_session}}));
  for (const auto& files : {side_files(a, k_session), kept})
    for (const auto& [name, text] : files) Sandbox::write(project(a) / k_session / name, text);
  ::chmod((project(a) / k_session / "subagents" / (k_side_agent + ".jsonl")).c_str(), 0640);

  std::string from_id = k_session;
  stdfs::path from = a;
  for (const stdfs::path& to : {b, c}) {
    SCOPED_TRACE(to.filename().string());
    auto got = cs::copy(from, to, from_id);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->title, "Explore how the lexer counts lines");
    EXPECT_EQ(Sandbox::read(project(to) / (got->id + ".jsonl")), fixture("v2.1-session.jsonl", {{"@SESSION@", got->id}}));
    const stdfs::path side = project(to) / got->id;
    for (const auto& [name, text] : side_files(to, got->id)) {
      const std::string copied = Sandbox::read(side / name);
      EXPECT_EQ(copied, text) << name;
      for (const std::string& line : lines_of(copied)) {
        EXPECT_NE(line.find(R"("sessionId":")" + got->id + "\""), std::string::npos) << line;
        EXPECT_EQ(line.find(from_id), std::string::npos) << line;
        EXPECT_EQ(line.find(in_json(from)), std::string::npos) << line;
      }
    }
    EXPECT_EQ(stdfs::status(side / "subagents" / (k_side_agent + ".jsonl")).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
    for (const auto& [name, text] : kept) EXPECT_EQ(Sandbox::read(side / name), text) << name;
    std::vector<std::string> expected_tree = {"subagents", "tool-results"};
    for (const auto& files : {side_files(to, got->id), kept})
      for (const auto& [name, text] : files) expected_tree.push_back(name);
    std::ranges::sort(expected_tree);
    EXPECT_EQ(tree(side), expected_tree);
    EXPECT_EQ(cs::list(to), std::vector<cs::SessionSummary>{*got});
    from = to;
    from_id = got->id;
  }
}

// A sub-agent, or the transcript, whose place a file takes just before the copy is put there
// (another program wrote it) fails the copy with a text; the file stays as it was, and the copy
// leaves nothing of itself.
TEST_F(Subagents, ACopyWhosePlaceIsTakenFailsAndLeavesNothing) {
  const stdfs::path a = account("a");
  put_v20_session(a);
  // The names the copy's files will have, read from its temporaries once every byte is written.
  auto names_in_target = [&](const stdfs::path& target) {
    std::set<std::string> names;
    const std::regex agent_id(R"re("agentId":"(a[0-9a-f]{6})")re"), session(R"re("sessionId":"([0-9a-f-]{36})")re");
    for (const auto& entry : stdfs::directory_iterator(project(target))) {
      const std::string text = Sandbox::read(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), agent_id), end; it != end; ++it)
        names.insert("agent-" + (*it)[1].str() + ".jsonl");
      for (std::sregex_iterator it(text.begin(), text.end(), session), end; it != end; ++it)
        if ((*it)[1] != k_session) names.insert((*it)[1].str() + ".jsonl");
    }
    return std::vector<std::string>(names.begin(), names.end());
  };
  // The session's transcript and its three sub-agents, each in the way in turn.
  for (size_t taken = 0; taken < 4; ++taken) {
    SCOPED_TRACE(taken);
    const stdfs::path target = account("b" + std::to_string(taken));
    std::string in_the_way;
    int steps = 0;
    auto got = cs::copy(a, target, k_session, [&](const std::function<engine::Status()>& step) {
      if (++steps == 2) {
        const auto names = names_in_target(target);
        EXPECT_EQ(names.size(), 4u);
        if (taken < names.size()) {
          in_the_way = names[taken];
          Sandbox::write(project(target) / in_the_way, "someone else's\n");
        }
      }
      return step();
    });
    ASSERT_FALSE(got.has_value());
    ASSERT_FALSE(in_the_way.empty());
    const std::string expected = in_the_way.starts_with("agent-")
                                     ? "Could not copy the session: its sub-agent " + in_the_way + " could not be placed: File exists"
                                     : "Could not copy the session: File exists";
    EXPECT_EQ(got.error(), expected);
    EXPECT_EQ(Sandbox::read(project(target) / in_the_way), "someone else's\n");
    EXPECT_EQ(tree(target), (std::vector<std::string>{"projects", "projects/" + k_project, "projects/" + k_project + "/" + in_the_way}));
    EXPECT_TRUE(cs::list(target).empty());
  }
}

}  // namespace
