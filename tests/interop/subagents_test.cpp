// Sessions of the real claude tool that Lumivara's listing and copy met wrong: one whose sub-agents
// the tool wrote, wherever its version puts them (beside the transcript, or in the session's side
// folder), and one started from an IDE, whose prompt follows the IDE's context blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "claude_tool.h"
#include "engine/code_sessions/code_sessions.h"
#include "engine/code_sessions/text.h"

using namespace interop;
using support::ModelServer;
namespace cli = engine::cli;
namespace cs = engine::code_sessions;

namespace {

// What the model server answered the sub-agent, whichever model the tool gave it.
const std::regex k_agent_report(R"(alpha heard [^:"]+: list the files)");

// The session a request says it is of: in a header of its own in newer versions of the tool, in
// the user id of its metadata in all ("..._session_<id>", or JSON with "session_id").
std::string session_named(const ModelServer::Request& request) {
  if (auto header = request.header("x-claude-code-session-id")) return *header;
  const std::string user = request.body.value("/metadata/user_id"_json_pointer, std::string());
  auto parsed = nlohmann::json::parse(user, nullptr, false);
  if (parsed.is_object()) return parsed.value("session_id", "");
  const size_t at = user.rfind("_session_");
  return at == std::string::npos ? "" : user.substr(at + 9);
}

class SubagentsInterop : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped()) return;
    account_with("A", alpha, "sk-invented-a", "model-a");
    account_with("B", beta, "sk-invented-b", "model-b");
  }

  std::vector<std::string> resume(const std::string& name, const std::string& id) const {
    return {"--resume", id, "--model", cli::get_provider_config(name)->model.value_or("default")};
  }

  // The tool the model is offered for starting a sub-agent ("Task" in older versions, "Agent" in
  // newer), with the input that runs one in the foreground, from a request the tool sent.
  std::optional<std::pair<std::string, nlohmann::json>> subagent_call(const ModelServer& server) const {
    for (const auto& request : server.requests()) {
      if (!request.body.is_object() || !request.body.contains("tools")) continue;
      for (const auto& tool : request.body["tools"]) {
        const std::string name = tool.value("name", "");
        if (name != "Agent" && name != "Task") continue;
        nlohmann::json input = {{"description", "look around"}, {"prompt", "list the files"}, {"subagent_type", "general-purpose"}};
        if (tool["input_schema"]["properties"].contains("run_in_background")) input["run_in_background"] = false;
        return std::pair{name, input};
      }
    }
    return std::nullopt;
  }

  // The transcripts of `session`'s sub-agents in the account: beside its transcript, or in its side
  // folder.
  std::map<stdfs::path, std::string> subagents_of(const std::string& slug, const std::string& session) const {
    std::map<stdfs::path, std::string> found;
    auto transcript = cs::find_transcript(account_dir(slug), session);
    if (!transcript) return found;
    for (const auto& entry : stdfs::directory_iterator(transcript->parent_path()))
      if (cs::subagent_parent(entry.path()) == session) found[entry.path()] = Sandbox::read(entry.path());
    const stdfs::path side = transcript->parent_path() / session / "subagents";
    if (stdfs::is_directory(side))
      for (const auto& entry : stdfs::directory_iterator(side))
        if (entry.path().extension() == ".jsonl") found[entry.path()] = Sandbox::read(entry.path());
    return found;
  }

  // The major version of the tool that wrote the session, as its transcript records it.
  int tool_major(const std::string& session) const {
    auto transcript = cs::find_transcript(account_dir("a"), session);
    if (!transcript) return 0;
    std::smatch version;
    const std::string text = Sandbox::read(*transcript);
    return std::regex_search(text, version, std::regex(R"re("version":"(\d+)\.)re")) ? std::stoi(version[1]) : 0;
  }

  // The account's launcher in print mode with the user's turn given as the tool's stream of JSON
  // messages, as an IDE's extension starts it: its result line.
  nlohmann::json streamed(const std::string& slug, const nlohmann::json& message) const {
    std::vector<std::string> argv{"-c", R"(cd "$0" && printf '%s\n' "$1" | "$2" -p --input-format stream-json --output-format stream-json --verbose)",
                                  project().string(), message.dump(), launcher(slug)};
    auto ran = engine::platform::run_captured("bash", argv);
    EXPECT_TRUE(ran && ran->success) << (ran ? ran->out + ran->err : ran.error());
    if (!ran) return nullptr;
    nlohmann::json result;
    for (size_t at = 0, end; at < ran->out.size(); at = end + 1) {
      end = ran->out.find('\n', at);
      if (end == std::string::npos) end = ran->out.size();
      auto line = nlohmann::json::parse(ran->out.substr(at, end - at), nullptr, false);
      if (line.is_object() && line.value("type", "") == "result") result = line;
    }
    return result;
  }

  ModelServer alpha{"alpha"};
  ModelServer beta{"beta", {"model-b"}};
};

// A session whose sub-agent the tool ran is forked into the other account: every sub-agent goes
// with it naming the fork, and the tool goes on with the fork there, under the fork's id and with
// the whole conversation, sub-agent's report included.
TEST_P(SubagentsInterop, AForkCarriesItsSubagentsAndGoesOnInTheOtherAccount) {
  ASSERT_TRUE(print("a", "which tools are there").success);
  auto call = subagent_call(alpha);
  ASSERT_TRUE(call) << "the tool offered the model no tool that starts a sub-agent";
  const std::string prompt = "[call-tool " + call->first + " " + call->second.dump() + "]";
  Printed made = print("a", prompt, {"--allowedTools", call->first});
  const std::string original = made.session();
  ASSERT_FALSE(original.empty()) << made.out << made.err;
  const auto asked_agent = alpha.asked("list the files");
  ASSERT_EQ(std::ranges::count_if(asked_agent, [](const auto& request) { return request.last_text().find("[call-tool") == std::string::npos; }), 1)
      << "the sub-agent did not run";
  const auto source_agents = subagents_of("a", original);
  // The tool keeps its sub-agents' transcripts from its 2.0 releases on; 1.0 kept none.
  if (tool_major(original) >= 2) {
    ASSERT_FALSE(source_agents.empty()) << "the tool wrote no sub-agent's transcript";
  }

  auto fork = cs::copy(account_dir("a"), account_dir("b"), original);
  ASSERT_TRUE(fork.has_value()) << fork.error();
  const auto copied_agents = subagents_of("b", fork->id);
  EXPECT_EQ(copied_agents.size(), source_agents.size());
  bool ran_the_prompt = false;
  for (const auto& [path, text] : copied_agents) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(text.find(original), std::string::npos);
    EXPECT_EQ(text.find(account_dir("a").string()), std::string::npos);
    EXPECT_NE(text.find("\"sessionId\":\"" + fork->id + "\""), std::string::npos);
    ran_the_prompt = ran_the_prompt || std::regex_search(text, k_agent_report);
  }
  EXPECT_EQ(ran_the_prompt, !source_agents.empty());

  Printed resumed = print("b", "second words", resume("B", fork->id));
  EXPECT_EQ(resumed.text(), "beta heard model-b: second words") << resumed.out << resumed.err;
  EXPECT_EQ(resumed.session(), fork->id);
  auto asked = beta.asked("second words");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(session_named(asked[0]), fork->id);
  const std::string conversation = asked[0].body["messages"].dump();
  // The sub-agent's report, and the reply that followed it.
  EXPECT_TRUE(std::regex_search(conversation, k_agent_report)) << conversation;
  EXPECT_TRUE(std::regex_search(conversation, std::regex(R"(alpha heard [^:"]+: \[call-tool )"))) << conversation;
  EXPECT_EQ(conversation.find(original), std::string::npos);
}

// A session an IDE's extension started, whose first text is the file open in the IDE, is listed
// under the prompt that follows it, and copies under it too.
TEST_P(SubagentsInterop, AnIdeStartedSessionIsListedUnderItsPrompt) {
  const std::string opened = "<ide_opened_file>The user opened the file " + (project() / "main.cpp").string() +
                             " in the IDE. This may or may not be related to the current task.</ide_opened_file>";
  const nlohmann::json message = {
      {"type", "user"},
      {"message",
       {{"role", "user"}, {"content", {{{"type", "text"}, {"text", opened}}, {{"type", "text"}, {"text", "Explain this file"}}}}}}};
  const nlohmann::json result = streamed("a", message);
  ASSERT_TRUE(result.is_object());
  const std::string id = result.value("session_id", "");
  ASSERT_FALSE(id.empty()) << result.dump();
  ASSERT_EQ(alpha.asked("Explain this file").size(), 1u);

  auto listed = cs::list(account_dir("a"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].title, "Explain this file");
  EXPECT_EQ(listed[0].cwd, project().string());

  auto fork = cs::copy(account_dir("a"), account_dir("b"), id);
  ASSERT_TRUE(fork.has_value()) << fork.error();
  EXPECT_EQ(fork->title, "Explain this file");
  EXPECT_EQ(cs::list(account_dir("b")), std::vector<cs::SessionSummary>{*fork});
}

LUMIVARA_IN_EVERY_TOOL_VERSION(SubagentsInterop);

}  // namespace
