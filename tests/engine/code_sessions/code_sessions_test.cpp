#include "engine/code_sessions/code_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

#include "engine/code_sessions/stream.h"
#include "engine/code_sessions/text.h"
#include "limited_child.h"
#include "sandbox.h"
#include "session_printing.h"
#include "small_disk.h"
#include "stopped_child.h"

namespace stdfs = std::filesystem;
using namespace engine::code_sessions;
namespace cs = engine::code_sessions;
namespace json = engine::json;
using support::Sandbox;

namespace {

const std::string k_old_id = "0b6f4c1e-2d3a-4e5f-8a9b-1c2d3e4f5a6b";
const std::string k_next_id = "5d1e0c9b-8a7f-4e6d-9c5b-4a3f2e1d0c9b";

stdfs::path fixture(const std::string& name) {
  return stdfs::path(LUMIVARA_FIXTURES) / "code_sessions" / name;
}

std::string fixture_text(const std::string& name) { return Sandbox::read(fixture(name)); }

unsigned mode_of(const stdfs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string user_line(const std::string& prompt) {
  return R"({"type":"user","message":{"content":")" + prompt + "\"}}\n";
}

class CodeSessions : public support::SandboxTest {
 protected:
  stdfs::path account(const std::string& name) { return sandbox.root() / "accounts" / name; }

  // A transcript with an explicit modification time.
  stdfs::path put(const stdfs::path& config_dir, const std::string& project, const std::string& id,
                  const std::string& text, int64_t mtime = 1700000000) {
    stdfs::path path = config_dir / "projects" / project / (id + ".jsonl");
    Sandbox::write(path, text);
    Sandbox::set_mtime(path, mtime);
    return path;
  }

  std::optional<SessionSummary> summarize(const stdfs::path& path) {
    return summarize_transcript(path, stdfs::last_write_time(path));
  }
};

TEST_F(CodeSessions, TitleRules) {
  struct Case {
    const char* fixture;
    std::optional<std::string> title;  // nothing: not listed
    std::string cwd;
  };
  const Case cases[] = {
      // The last custom title wins over a later AI title; white space is collapsed.
      {"custom-titles.jsonl", "Release checklist for 0.4", "/home/ada/projects/loom"},
      {"ai-title.jsonl", "Refactor the parser", "/srv/app"},
      // Meta lines, "<" prompts and a "<" first text block are passed over; an empty cwd counts.
      {"prompts-crlf.jsonl", "Explain the diff", ""},
      {"only-meta.jsonl", std::nullopt, ""},
      {"invalid-utf8.jsonl", "Before the bad line", "/data"},
      {"no-final-lf.jsonl", "Title on the unfinished line", "/w"},
      {"blank-custom.jsonl", "", ""},
      // A slash command gives no title, nor does the prompt the assistant wrote to a sub-agent.
      {"slash-command-then-sidechain.jsonl", "Now add a test for the parser", "/home/ada/loom"},
      // A session started from an IDE: the file open in it and the selection come before the prompt.
      {"ide-opened-file.jsonl", "Why does line() count from zero?", "/home/ada/loom"},
      {"ide-selection.jsonl", "Make this one-based", "/home/ada/loom"},
      // The summary that opens a conversation carried on after compaction is not what was asked.
      {"compact-summary-first.jsonl", "Now write the test for it", "/home/ada/loom"},
  };
  stdfs::path config = account("a");
  for (const auto& c : cases) {
    stdfs::path path = put(config, "p", "s-1", fixture_text(c.fixture));
    auto got = summarize(path);
    if (!c.title) {
      EXPECT_FALSE(got.has_value()) << c.fixture;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.fixture;
    EXPECT_EQ(*got,
              (SessionSummary{
                  .id = "s-1", .title = *c.title, .cwd = c.cwd, .last_activity_at = 1700000000000}))
        << c.fixture;
  }
}

// Long transcripts are read in blocks: lines longer than a block and titles at block edges.
TEST_F(CodeSessions, TitlesOfLongTranscripts) {
  auto line = [](std::string json) { return json + "\n"; };
  std::string filler = line(R"({"type":"assistant","cwd":"/x","message":{"content":"filler é"}})");
  // Many "-title\"" keys, but not a title line; the prompt is known by then.
  std::string huge = "{";
  for (int i = 0; i < 150000; ++i) huge += "\"k" + std::to_string(i) + "-title\":1,";
  huge = line(huge + R"("type":"user"})");
  ASSERT_GT(huge.size(), size_t{2} << 20);

  std::string text = user_line("Start") + line(R"({"cwd":"/proj"})");
  for (int i = 0; i < 30000; ++i) text += filler;
  text += line(R"({"type":"ai-title","aiTitle":"Middle"})") + huge +
          line(R"({"type":"custom-title","customTitle":"After the huge line"})");
  for (int i = 0; i < 30000; ++i) text += filler;
  std::string ended = text + R"({"type":"custom-title","customTitle":"Last"})";
  std::string broken = text + line("{\"x\":\"\xc3\"}") +
                       line(R"({"type":"custom-title","customTitle":"Past the bad line"})");

  EXPECT_EQ(summarize(put(account("a"), "p", "s", ended))->title, "Last");
  auto cut_short = summarize(put(account("a"), "p", "s", broken));
  EXPECT_EQ(cut_short->title, "After the huge line");
  EXPECT_EQ(cut_short->cwd, "/proj");
}

TEST_F(CodeSessions, TitlesAreCutAtEightyCharacters) {
  struct Case {
    std::string prompt, title;
  };
  std::string eighty, eighty_one;
  for (int i = 0; i < 80; ++i) eighty += "é";
  eighty_one = eighty + "x";
  const Case cases[] = {
      {eighty, eighty},
      {eighty_one, eighty + "…"},
      {"  " + eighty + "\\t\\n  ", eighty},  // white space does not count once collapsed
  };
  for (const auto& c : cases) {
    auto got = summarize(put(account("a"), "p", "s", user_line(c.prompt)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->title, c.title);
  }
}

TEST_F(CodeSessions, ActivityTimeInMilliseconds) {
  stdfs::path path = put(account("a"), "p", "s", user_line("hi"));
  Sandbox::set_mtime(path, 1700000000, 123987654);
  EXPECT_EQ(summarize(path)->last_activity_at, 1700000000123u);
  Sandbox::set_mtime(path, -86400);
  EXPECT_EQ(summarize(path)->last_activity_at, std::nullopt);
  EXPECT_EQ(json::compact(to_json(*summarize(path))),
            R"({"id":"s","title":"hi","cwd":"","last_activity_at":null})");
}

TEST_F(CodeSessions, ListTakesTheFiftyNewestFilesBeforeDroppingUntitledOnes) {
  stdfs::path config = account("a");
  // 60 transcripts over two project folders; the 10 newest have no title source.
  for (int i = 0; i < 60; ++i) {
    std::string text =
        i >= 50 ? user_line("<command-name>") : user_line("prompt " + std::to_string(i));
    put(config, i % 2 ? "odd" : "even", "s" + std::to_string(i), text, 1700000000 + i);
  }
  Sandbox::write(config / "projects" / "odd" / "x.JSONL", user_line("wrong extension"));
  Sandbox::write(config / "projects" / "odd" / "x.jsonl.bak", user_line("wrong extension"));
  Sandbox::write(config / "projects" / "stray.jsonl", user_line("not in a project folder"));
  auto got = cs::list(config);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front().id, "s49");
  EXPECT_EQ(got.front().title, "prompt 49");
  EXPECT_EQ(got.back().id, "s10");
  EXPECT_TRUE(cs::list(account("none")).empty());
}

TEST_F(CodeSessions, ListKeepsTheOrderAndTextsWhicheverTranscriptIsReadFirst) {
  stdfs::path config = account("a");
  // The newest transcripts are the longest, so they are the last to be read through; every
  // seventh has no title source.
  std::string filler;
  for (int i = 0; i < 4000; ++i) filler += R"({"type":"assistant","message":{"content":"working on it"}})" "\n";
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    std::string text = i % 7 == 0 ? user_line("<command-name>") : user_line("prompt " + std::to_string(i));
    if (i >= 40) text += filler + R"({"type":"ai-title","aiTitle":"title )" + std::to_string(i) + "\"}\n";
    put(config, "p" + std::to_string(i % 3), "s" + std::to_string(i), text, 1700000000 + i);
  }
  for (int i = 49; i >= 0; --i) {
    if (i >= 40) expected.push_back("s" + std::to_string(i) + " title " + std::to_string(i));
    else if (i % 7 != 0) expected.push_back("s" + std::to_string(i) + " prompt " + std::to_string(i));
  }
  for (int run = 0; run < 3; ++run) {
    std::vector<std::string> got;
    for (const auto& summary : cs::list(config)) got.push_back(summary.id + " " + summary.title);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(CodeSessions, FindTranscriptTakesIdsAsOneFileName) {
  stdfs::path config = account("a");
  put(config, "p", k_old_id, user_line("hi"));
  Sandbox::write(config / "projects" / "p" / "sub" / "x.jsonl", user_line("nested"));
  Sandbox::write(config / "projects" / "p" / ".jsonl", user_line("no id"));
  Sandbox::write(config / "projects" / "p" / "...jsonl", user_line("dot dot"));
  EXPECT_EQ(find_transcript(config, k_old_id), config / "projects" / "p" / (k_old_id + ".jsonl"));
  for (std::string id :
       std::vector<std::string>{"sub/x", "../p/sub/x", "", ".", "..", std::string("x\0y", 3)})
    EXPECT_EQ(find_transcript(config, id), std::nullopt) << id;
}

TEST_F(CodeSessions, ForkRewritesTheTranscriptAndCopiesSideFolders) {
  stdfs::path source = account("a"), target = account("b");
  put(source, "-home-ada-loom", k_old_id, fixture_text("fork-source.jsonl"));
  stdfs::path side = source / "projects" / "-home-ada-loom" / k_old_id;
  Sandbox::write(side / "tool-results" / "r1.txt", "result mentioning " + k_old_id);
  ::chmod((side / "tool-results" / "r1.txt").c_str(), 0640);
  Sandbox::write(source / "file-history" / k_old_id / "abc@v1", "old file body");

  auto got = cs::copy(source, target, k_old_id);
  ASSERT_TRUE(got.has_value()) << got.error();
  std::string new_id = got->id;
  EXPECT_TRUE(std::regex_match(
      new_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << new_id;
  EXPECT_EQ(got->title, "Fork me é");
  EXPECT_EQ(got->cwd, "/home/ada/loom");

  stdfs::path project = target / "projects" / "-home-ada-loom";
  std::string expected =
      std::regex_replace(fixture_text("fork-expected.jsonl"), std::regex("@NEW@"), new_id);
  EXPECT_EQ(Sandbox::read(project / (new_id + ".jsonl")), expected);
  // Side folders are copied unchanged, permission bits included.
  EXPECT_EQ(Sandbox::read(project / new_id / "tool-results" / "r1.txt"),
            "result mentioning " + k_old_id);
  EXPECT_EQ(mode_of(project / new_id / "tool-results" / "r1.txt"), 0640u);
  EXPECT_EQ(Sandbox::read(target / "file-history" / new_id / "abc@v1"), "old file body");
  // Whole conversations stay private to the user.
  EXPECT_EQ(mode_of(project / (new_id + ".jsonl")), 0600u);
  EXPECT_EQ(mode_of(project), 0700u);
  EXPECT_EQ(mode_of(target / "projects"), 0700u);
  EXPECT_EQ(mode_of(project / new_id), 0700u);
}

TEST_F(CodeSessions, ForkReplacesIdsOfAnyLength) {
  stdfs::path source = account("a"), target = account("b");
  for (std::string id : {"a", "aa"}) {
    put(source, "p", id, "{\"id\":\"aaa\",\"x\":\"aa-aa\"}\n");
    auto new_id = cs::fork(source, target, id);
    ASSERT_TRUE(new_id.has_value()) << new_id.error();
    const std::string& n = *new_id;
    std::string expected =
        id == "a" ? "{\"id\":\"" + n + n + n + "\",\"x\":\"" + n + n + "-" + n + n + "\"}\n"
                  : "{\"id\":\"" + n + "a\",\"x\":\"" + n + "-" + n + "\"}\n";
    EXPECT_EQ(Sandbox::read(target / "projects" / "p" / (n + ".jsonl")), expected) << id;
  }
}

TEST_F(CodeSessions, CopyRefusalsLeaveNothingInTheTarget) {
  stdfs::path source = account("a"), target = account("b");
  put(source, "p", "fine", user_line("fine"));
  put(source, "p", "meta-only", fixture_text("only-meta.jsonl"));
  // The only title is on a line still being written, which a copy leaves out.
  put(source, "p", "half-title", user_line("<command-name>") + R"({"type":"custom-title","customTitle":"Hal)");
  Sandbox::write(sandbox.root() / "a-file", "");
  const std::string no_title = "That session has no prompt or title yet, so it was not copied.";
  struct Case {
    stdfs::path from, to;
    std::string id, error;
  };
  const Case cases[] = {
      // The same directory written differently, refused before the id is looked at.
      {source, source.string() + "/", "unknown",
       "Pick a different account to copy the session to."},
      {source, source.parent_path().string() + "//a/.", "fine",
       "Pick a different account to copy the session to."},
      {source, target, "unknown", "That session's transcript is gone from the source."},
      {source, target, "..", "That session's transcript is gone from the source."},
      {source, sandbox.root() / "a-file", "fine", "Could not copy the session: Not a directory"},
      {source, target, "meta-only", no_title},
      {source, target, "half-title", no_title},
  };
  // A retry fails the same way and leaves no more behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const auto& c : cases) {
      auto got = cs::copy(c.from, c.to, c.id);
      ASSERT_FALSE(got.has_value()) << c.id;
      EXPECT_EQ(got.error(), c.error) << c.id;
    }
  }
  EXPECT_FALSE(stdfs::exists(target));
}

// A crash while the CLI tool appends can cut a line inside a character; the tool carries on
// after it. Such a file is copied as it is, ids replaced as bytes, without an unfinished last line.
TEST_F(CodeSessions, TornTranscriptsAreCopiedAsBytes) {
  const std::string id = k_old_id;
  auto line = [&](const std::string& type, const std::string& content) {
    return R"({"sessionId":")" + id + R"(","type":")" + type + R"(","message":{"content":")" + content + "\"}}";
  };
  // A line cut short inside the "é" of "café".
  const std::string torn = R"({"sessionId":")" + id + R"(","type":"assistant","message":{"content":"caf)" "\xc3";
  struct Case {
    const char* label;
    std::string source, copied;  // the copy as written, but with the old id
    std::string title;
  };
  const Case cases[] = {
      {"torn inside a character, then resumed",
       line("user", "Fix the café") + "\n" + torn + line("user", "go on") + "\n",
       line("user", "Fix the café") + "\n" + torn + line("user", "go on") + "\n",
       "Fix the café"},
      {"torn on the last line",
       line("user", "Start") + "\n" + torn,
       line("user", "Start") + "\n",
       "Start"},
      {"one whole line without a final line feed",
       line("user", "Only line"),
       line("user", "Only line") + "\n",
       "Only line"},
      {"a whole last line without its line feed",
       fixture_text("no-final-lf.jsonl"),
       fixture_text("no-final-lf.jsonl") + "\n",
       "Title on the unfinished line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::path source = account("a"), target = account(c.label);
    put(source, "p", id, c.source);
    auto got = cs::copy(source, target, id);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->title, c.title);
    std::string expected = c.copied;
    for (size_t at; (at = expected.find(id)) != std::string::npos;) expected.replace(at, id.size(), got->id);
    EXPECT_EQ(Sandbox::read(target / "projects" / "p" / (got->id + ".jsonl")), expected);
    EXPECT_EQ(cs::list(target), std::vector<SessionSummary>{*got});
  }
}

// The CLI tool once kept a sub-agent's transcript beside its parent's, named after the agent and
// with the parent's id on every line: part of the parent's session, not one of its own.
TEST_F(CodeSessions, SubagentTranscriptsOfTheOlderLayoutAreNoSessions) {
  stdfs::path source = account("a"), target = account("b");
  const std::string parent = k_old_id;
  auto line = [](const std::string& session, const std::string& prompt, bool sidechain = true) {
    return R"({"isSidechain":)" + std::string(sidechain ? "true" : "false") + R"(,"sessionId":")" + session +
           R"(","type":"user","message":{"content":")" + prompt + "\"}}\n";
  };
  // The parent names its sub-agent, as the tool's task results do.
  put(source, "p", parent,
      line(parent, "The parent", false) + R"({"type":"user","toolUseResult":{"agentId":"1a2b3c4d"}})" "\n",
      1700000004);
  put(source, "p", "agent-1a2b3c4d", line(parent, "Search the repository"), 1700000003);
  put(source, "p", "agent-own", line("agent-own", "A session of its own", false), 1700000002);
  put(source, "p", "agent-no-ids", user_line("Nothing says whose"), 1700000001);
  // The newer layout keeps sub-agents inside the parent's side folder, which a copy carries.
  Sandbox::write(source / "projects" / "p" / parent / "subagents" / "agent-9f.jsonl", line(parent, "Inside"));

  struct Case {
    std::string id;
    bool session;
  };
  const Case cases[] = {{parent, true}, {"agent-1a2b3c4d", false}, {"agent-own", true}, {"agent-no-ids", true}};
  std::vector<std::string> listed, expected;
  for (const auto& summary : cs::list(source)) listed.push_back(summary.id);
  for (const auto& c : cases) {
    if (c.session) expected.push_back(c.id);
    EXPECT_EQ(find_transcript(source, c.id).has_value(), c.session) << c.id;
  }
  EXPECT_EQ(listed, expected);

  auto refused = cs::copy(source, target, "agent-1a2b3c4d");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "That session's transcript is gone from the source.");

  // The sub-agents travel with their parent under ids of their own, so that a parent copied twice
  // into one account, or copied back, never takes another copy's sub-agent.
  auto carried = [&](const stdfs::path& from, const stdfs::path& to, const std::string& id) {
    auto got = cs::copy(from, to, id);
    EXPECT_TRUE(got.has_value()) << got.error();
    if (!got) return std::string();
    std::vector<stdfs::path> agents;
    for (const auto& entry : stdfs::directory_iterator(to / "projects" / "p"))
      if (subagent_parent(entry.path()) == got->id) agents.push_back(entry.path());
    EXPECT_EQ(agents.size(), 1u);
    if (agents.size() != 1) return got->id;
    std::string agent = agents[0].stem().string().substr(6);
    EXPECT_TRUE(std::regex_match(agent, std::regex("[0-9a-f]{8}"))) << agent;
    EXPECT_NE(agent, "1a2b3c4d");
    EXPECT_EQ(Sandbox::read(agents[0]), line(got->id, "Search the repository"));
    EXPECT_NE(Sandbox::read(to / "projects" / "p" / (got->id + ".jsonl")).find(R"("agentId":")" + agent + "\""),
              std::string::npos);
    // A sub-agent in the side folder names the copy, as the transcript does.
    EXPECT_EQ(Sandbox::read(to / "projects" / "p" / got->id / "subagents" / "agent-9f.jsonl"), line(got->id, "Inside"));
    return got->id;
  };
  std::string first = carried(source, target, parent);
  carried(source, target, parent);
  carried(target, source, first);
  EXPECT_EQ(Sandbox::read(source / "projects" / "p" / "agent-1a2b3c4d.jsonl"), line(parent, "Search the repository"));
  EXPECT_EQ(cs::list(target).size(), 2u);
  EXPECT_EQ(cs::list(source).size(), 4u);
}

// The tool records paths under its configuration folder in the transcript: a large tool output
// "saved to: <folder>/projects/…", the memory folder in the recorded system prompt. A fork names
// the target's folder there, as JavaScript escapes it in JSON text, and leaves other paths alone.
TEST_F(CodeSessions, ForkNamesTheTargetsFolderInThePathsItRecorded) {
  struct Case {
    std::string source, target;
  };
  const Case cases[] = {{"work", "play"}, {"a \"quoted\" \\ name", "plain"}, {"new\nline", "x"}, {"bell\x07", "y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    stdfs::path source = account(c.source), target = account(c.target);
    auto in_json = [](const stdfs::path& path) {
      std::string text = json::compact(json::Json(path.string()));
      return text.substr(1, text.size() - 2);
    };
    auto text = [&](const stdfs::path& dir, const std::string& id) {
      std::string d = in_json(dir);
      return R"({"type":"user","sessionId":")" + id + R"(","message":{"content":"Big output"}})" "\n" +
             R"({"type":"user","message":{"content":[{"type":"tool_result","content":"Output too large. Full output saved to: )" +
             d + "/projects/p/" + id + R"(/tool-results/b1.txt\n\nPreview:"}]}})" "\n" +
             R"({"type":"attachment","systemPrompt":["memory at `)" + d + R"(/projects/p/memory/`"],"home":")" + d +
             R"(","sibling":")" + d + R"(-2/projects","longer":")" + d + R"(x/y"})" "\n";
    };
    put(source, "p", k_old_id, text(source, k_old_id));
    Sandbox::write(source / "projects" / "p" / k_old_id / "tool-results" / "b1.txt", "1\n2\n");
    auto got = cs::copy(source, target, k_old_id);
    ASSERT_TRUE(got.has_value()) << got.error();
    std::string expected = text(target, got->id);
    // Other accounts' folders and longer names are not the source's folder.
    for (const std::string& kept : {std::string("-2/projects"), std::string("x/y")}) {
      size_t at = expected.find(in_json(target) + kept);
      ASSERT_NE(at, std::string::npos);
      expected.replace(at, in_json(target).size(), in_json(source));
    }
    EXPECT_EQ(Sandbox::read(target / "projects" / "p" / (got->id + ".jsonl")), expected);
    EXPECT_EQ(Sandbox::read(target / "projects" / "p" / got->id / "tool-results" / "b1.txt"), "1\n2\n");
  }
}

// A copy that cannot finish (a file-size limit stops it, as a full disk would) either fails or is
// killed with SIGKILL at the step it is in. Until it is whole it shows as no session; a failed
// copy leaves nothing, and what a killed one left goes with the next copy into that folder.
TEST_F(CodeSessions, ACopyThatDoesNotFinishLeavesNothing) {
  using AtLimit = support::LimitedChild::AtLimit;
  constexpr size_t k_limit = 64 << 10;
  std::string filler;
  while (filler.size() < 4 * k_limit) filler += R"({"type":"assistant","message":{"content":"working on it"}})" "\n";
  struct Case {
    const char* label;
    std::string transcript, side_file;
    AtLimit at;
  };
  const Case cases[] = {
      {"killed writing the transcript", user_line("Long") + filler, "small", AtLimit::Pause},
      {"killed copying the side folder", user_line("Short"), filler, AtLimit::Pause},
      {"failing to copy the side folder", user_line("Short"), filler, AtLimit::Fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::path source = account(std::string(c.label) + " from"), target = account(std::string(c.label) + " to");
    put(source, "p", k_old_id, c.transcript);
    Sandbox::write(source / "projects" / "p" / k_old_id / "tool-results" / "r1.txt", c.side_file);
    put(source, "p", k_next_id, user_line("Next"));
    auto left = [&] {
      std::vector<std::string> paths;
      if (!stdfs::exists(target)) return paths;
      for (const auto& entry : stdfs::recursive_directory_iterator(target))
        paths.push_back(stdfs::relative(entry.path(), target).string());
      std::ranges::sort(paths);
      return paths;
    };
    {
      support::LimitedChild child(k_limit, c.at, [&] {
        auto got = cs::copy(source, target, k_old_id);
        return got ? got->id : got.error();
      });
      if (c.at == AtLimit::Fail) {
        EXPECT_EQ(child.result(), "Could not copy the session: File too large");
        // Not even the folders it made for itself.
        EXPECT_FALSE(stdfs::exists(target));
      } else {
        ASSERT_TRUE(child.wait_until_stopped()) << child.result();
        child.kill();
      }
    }
    EXPECT_TRUE(cs::list(target).empty());

    auto next = cs::copy(source, target, k_next_id);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(left(), (std::vector<std::string>{"projects", "projects/p", "projects/p/" + next->id + ".jsonl"}));
  }
}

// A copy refused for want of room, wherever the room runs out, leaves the target as it found it.
TEST_F(CodeSessions, ACopyRefusedForWantOfRoomLeavesNoFolders) {
  const stdfs::path disk = sandbox.root() / "disk";
  stdfs::create_directories(disk);
  support::SmallDisk small(disk, 1 << 20);
  if (small.refused()) GTEST_SKIP() << *small.refused();
  const std::string big(256 << 10, 'b');
  std::string long_transcript = user_line("Long");
  while (long_transcript.size() < big.size())
    long_transcript += R"({"type":"assistant","message":{"content":"working on it"}})" "\n";
  struct Case {
    const char* label;
    std::string transcript, side_file, history_file;
    size_t read = cs::FORK_READ_BYTES;
  };
  const Case cases[] = {
      {"the transcript", long_transcript, "", ""},
      // Read and written a few pages at a time, so that the room runs out half-way.
      {"the transcript, half-way through", long_transcript, "", "", 4096},
      {"a file of its side folder", user_line("Short"), big, ""},
      {"a file of its history", user_line("Short"), "", big},
  };
  const size_t read = cs::FORK_READ_BYTES;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cs::FORK_READ_BYTES = c.read;
    const stdfs::path source = account(c.label), target = disk / "b";
    stdfs::create_directories(target);
    put(source, "-srv-app", k_old_id, c.transcript);
    const stdfs::path project = source / "projects" / "-srv-app";
    if (!c.side_file.empty()) Sandbox::write(project / k_old_id / "tool-results" / "r", c.side_file);
    if (!c.history_file.empty()) Sandbox::write(source / "file-history" / k_old_id / "f@v1", c.history_file);
    small.fill_leaving(8);
    auto got = cs::copy(source, target, k_old_id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "Could not copy the session: No space left on device");
    EXPECT_TRUE(stdfs::is_empty(target));
    small.unfill();
  }
  cs::FORK_READ_BYTES = read;
}

// A copy made in a sandbox or container (another PID namespace) beside a copy made here into the
// same account keeps every file of its own: the copy here sweeps only what nobody holds.
TEST_F(CodeSessions, ACopyInAnotherPidNamespaceLandsWholeBesideASecondCopy) {
  constexpr int k_side_files = 500;
  const stdfs::path source = account("a"), target = account("b");
  put(source, "p", k_old_id, user_line("Sandboxed"));
  const stdfs::path subagents = source / "projects" / "p" / k_old_id / "subagents";
  for (int i = 0; i < k_side_files; ++i) Sandbox::write(subagents / ("agent-" + std::to_string(i) + ".jsonl"), "{}\n");
  Sandbox::write(source / "file-history" / k_old_id / "f@v1", "history");
  put(source, "p", k_next_id, user_line("Here"));
  Sandbox::write(source / "file-history" / k_next_id / "g@v1", "history");

  // Stopped with every byte written, before the step that commits.
  support::StoppedChild sandboxed(support::StoppedChild::Namespace::OwnPid, [&](const auto& stop_here) {
    int steps = 0;
    auto got = cs::copy(source, target, k_old_id, [&](const std::function<engine::Status()>& step) {
      if (++steps == 2) stop_here();
      return step();
    });
    return got ? 0 : 1;
  });
  auto why = sandboxed.wait_until_stopped();
  if (why && why->starts_with("no PID namespace")) GTEST_SKIP() << *why;
  ASSERT_EQ(why, std::nullopt) << *why;

  auto here = cs::copy(source, target, k_next_id);
  ASSERT_TRUE(here.has_value()) << here.error();
  EXPECT_EQ(sandboxed.let_go(), 0);

  std::vector<SessionSummary> listed = cs::list(target);
  ASSERT_EQ(listed.size(), 2u);
  for (const SessionSummary& session : listed) {
    if (session.id == here->id) continue;
    EXPECT_EQ(session.title, "Sandboxed");
    size_t copied = 0;
    for (const auto& entry : stdfs::directory_iterator(target / "projects" / "p" / session.id / "subagents")) {
      (void)entry;
      ++copied;
    }
    EXPECT_EQ(copied, size_t{k_side_files});
    EXPECT_EQ(Sandbox::read(target / "file-history" / session.id / "f@v1"), "history");
  }
}

// Folders outside an account, reached through a link planted in it, are neither read nor written.
TEST_F(CodeSessions, LinksOutOfAnAccountAreNeitherReadNorWrittenThrough) {
  const stdfs::path outside = sandbox.home() / "elsewhere";
  struct Case {
    const char* label;
    std::function<void(const stdfs::path& source, const stdfs::path& target)> plant;
    std::optional<std::string> error;  // nothing: copied
    bool listed;
  };
  auto link_out = [&](const stdfs::path& at, const stdfs::path& to) {
    stdfs::create_directories(at.parent_path());
    stdfs::create_symlink(to, at);
  };
  const std::string transcript = user_line("Outside");
  const std::string k_transcript = k_old_id + ".jsonl";
  const Case cases[] = {
      {"transcript linked out of the source",
       [&](const stdfs::path& source, const stdfs::path&) {
         Sandbox::write(outside / k_transcript, transcript);
         link_out(source / "projects" / "p" / k_transcript, outside / k_transcript);
       },
       "That session's transcript is gone from the source.", false},
      {"project folder linked out of the source",
       [&](const stdfs::path& source, const stdfs::path&) {
         Sandbox::write(outside / "p" / k_transcript, transcript);
         link_out(source / "projects" / "p", outside / "p");
       },
       "That session's transcript is gone from the source.", false},
      {"transcript linked to another place in the source",
       [&](const stdfs::path& source, const stdfs::path&) {
         Sandbox::write(source / "archive" / k_transcript, transcript);
         link_out(source / "projects" / "p" / k_transcript, source / "archive" / k_transcript);
       },
       std::nullopt, true},
      {"target project folder linked out",
       [&](const stdfs::path& source, const stdfs::path& target) {
         Sandbox::write(source / "projects" / "p" / k_transcript, transcript);
         stdfs::create_directories(outside);
         link_out(target / "projects" / "p", outside);
       },
       "Nothing was copied: @TARGET@/projects/p leads out of the target account.", true},
      {"target projects folder linked out",
       [&](const stdfs::path& source, const stdfs::path& target) {
         Sandbox::write(source / "projects" / "p" / k_transcript, transcript);
         stdfs::create_directories(outside / "p");
         link_out(target / "projects", outside);
       },
       "Nothing was copied: @TARGET@/projects leads out of the target account.", true},
      {"target file history linked out",
       [&](const stdfs::path& source, const stdfs::path& target) {
         Sandbox::write(source / "projects" / "p" / k_transcript, transcript);
         Sandbox::write(source / "file-history" / k_old_id / "f@v1", "body");
         stdfs::create_directories(outside);
         link_out(target / "file-history", outside);
       },
       "Nothing was copied: @TARGET@/file-history leads out of the target account.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::path source = account(std::string(c.label) + " from"), target = account(std::string(c.label) + " to");
    stdfs::remove_all(outside);
    stdfs::create_directories(outside);
    stdfs::create_directories(target);
    c.plant(source, target);
    auto files_outside = [&] {
      std::vector<stdfs::path> files;
      for (const auto& entry : stdfs::recursive_directory_iterator(outside)) files.push_back(entry.path());
      return files;
    };
    auto before = files_outside();

    EXPECT_EQ(cs::list(source).size(), c.listed ? 1u : 0u);
    auto got = cs::copy(source, target, k_old_id);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      std::string expected = std::regex_replace(*c.error, std::regex("@TARGET@"), target.string());
      EXPECT_EQ(got.error(), expected);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->title, "Outside");
    }
    EXPECT_EQ(files_outside(), before);
  }
}

TEST_F(CodeSessions, BadIdsNeverCopyTheAccountFolder) {
  stdfs::path source = account("a"), target = account("b");
  Sandbox::write(source / ".credentials.json", "{\"token\":\"secret\"}");
  Sandbox::write(source / "projects" / "p" / "...jsonl", user_line("dot dot"));
  Sandbox::write(source / "projects" / "p" / ".jsonl", user_line("empty"));
  for (std::string id : {"..", "", "."}) {
    auto got = cs::copy(source, target, id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_EQ(got.error(), "That session's transcript is gone from the source.");
  }
  EXPECT_FALSE(stdfs::exists(target));
}

TEST_F(CodeSessions, SideFolderLinksStayInsideTheAccountAndEndLoops) {
  stdfs::path source = account("a"), target = account("b");
  put(source, "p", "s", user_line("hi"));
  stdfs::path side = source / "projects" / "p" / "s";
  Sandbox::write(side / "real.txt", "real");
  Sandbox::write(source / "shared" / "note.txt", "inside the account");
  Sandbox::write(sandbox.home() / "private.txt", "foreign");
  stdfs::create_directory_symlink("..", side / "loop");
  stdfs::create_directory_symlink(side, side / "self");
  stdfs::create_directory_symlink(source / "shared", side / "shared");
  stdfs::create_directory_symlink(sandbox.home(), side / "home");
  stdfs::create_symlink(sandbox.home() / "private.txt", side / "private.txt");
  stdfs::create_symlink(source / "shared" / "note.txt", side / "note.txt");
  // A file-history folder that is itself a link out of the account is left alone.
  stdfs::create_directories(source / "file-history");
  stdfs::create_directory_symlink(sandbox.home(), source / "file-history" / "s");

  auto new_id = cs::fork(source, target, "s");
  ASSERT_TRUE(new_id.has_value()) << new_id.error();
  stdfs::path copied = target / "projects" / "p" / *new_id;
  EXPECT_EQ(Sandbox::read(copied / "real.txt"), "real");
  EXPECT_EQ(Sandbox::read(copied / "note.txt"), "inside the account");
  EXPECT_EQ(Sandbox::read(copied / "shared" / "note.txt"), "inside the account");
  EXPECT_FALSE(stdfs::is_symlink(copied / "note.txt"));
  // The parent and the folder itself were entered already; the home folder is foreign.
  EXPECT_TRUE(stdfs::is_directory(copied / "loop"));
  EXPECT_FALSE(stdfs::exists(copied / "loop" / "s"));
  EXPECT_FALSE(stdfs::exists(copied / "self"));
  EXPECT_FALSE(stdfs::exists(copied / "home"));
  EXPECT_FALSE(stdfs::exists(copied / "private.txt"));
  EXPECT_FALSE(stdfs::exists(target / "file-history"));
}

}  // namespace

namespace {

// Two Code-tab profiles without isolation share one configuration directory, so a fork there
// writes its side folder inside the tree a link may lead back to.
TEST_F(CodeSessions, ForkWithinOneAccountNeverCopiesItsOwnCopy) {
  stdfs::path config = account("shared");
  put(config, "p", "s", user_line("hi"));
  stdfs::path side = config / "projects" / "p" / "s";
  Sandbox::write(side / "a.txt", "x");
  stdfs::create_directory_symlink("..", side / "up");

  auto new_id = cs::fork(config, config, "s");
  ASSERT_TRUE(new_id.has_value()) << new_id.error();
  stdfs::path copied = config / "projects" / "p" / *new_id;
  EXPECT_EQ(Sandbox::read(copied / "a.txt"), "x");
  EXPECT_TRUE(stdfs::is_regular_file(copied / "up" / "s.jsonl"));
  EXPECT_FALSE(stdfs::exists(copied / "up" / *new_id));
}

}  // namespace
