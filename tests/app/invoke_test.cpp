#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

using support::SandboxTest;

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome run(const std::string& command) {
  Outcome o{0, {}};
  FILE* pipe = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) o.out.append(buf, n);
  o.status = WEXITSTATUS(pclose(pipe));
  return o;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string k_invoke = std::string(LUMIVARA_BUILD_DIR) + "/lumivara-invoke";

}  // namespace

TEST_F(SandboxTest, InvokerAnswersOneCommand) {
  auto ok = run(k_invoke + " host_os");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "\"linux\"\n");
  auto missing = run(k_invoke + " hostOs '{}'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "\"Command hostOs not found\"\n");
}

TEST_F(SandboxTest, InvokerReadsRequestLines) {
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
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"id":"create","ok":null})", R"({"id":"pick","ok":"/picked"})",
                                             R"({"ok":"linux"})"}))
      << answered.out;
}
