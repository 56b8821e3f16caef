// Sessions with sub-agents, in the layouts the CLI tool writes them: beside the session as
// "agent-<id>.jsonl" (its 2.0 releases, with warm-up agents beside every session), and inside the
// session's side folder under "subagents" (2.1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "engine/code_sessions.h"
#include "engine/common/json.h"
#include "sandbox.h"

namespace stdfs = std::filesystem;
namespace cs = engine::code_sessions;
namespace json = engine::json;
using support::Sandbox;

namespace engine::code_sessions {
void PrintTo(const SessionSummary& s, std::ostream* out) { *out << json::compact(to_json(s)); }
}  // namespace engine::code_sessions

namespace {

const std::string k_project = "-home-ada-loom";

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

// `value` as `width` lower-case hexadecimal digits.
std::string hex(int value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*x", width, static_cast<unsigned>(value));
  return text;
}

// The id of the i-th session of a listing's set-up.
std::string nth_id(int i) { return hex(i, 8) + "-2d3a-4e5f-8a9b-1c2d3e4f5a6b"; }

class Subagents : public support::SandboxTest {
 protected:
  stdfs::path account(const std::string& name) { return sandbox.root() / "accounts" / name; }
  stdfs::path project(const stdfs::path& config_dir) { return config_dir / "projects" / k_project; }

  stdfs::path put(const stdfs::path& path, const std::string& text, int64_t mtime = 1766222000) {
    Sandbox::write(path, text);
    Sandbox::set_mtime(path, mtime);
    return path;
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

}  // namespace
