#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

const std::string kInvoke = std::string(LUMIVARA_BUILD_DIR) + "/lumivara-invoke";

}  // namespace

TEST_F(SandboxTest, InvokerAnswersOneCommand) {
  auto ok = run(kInvoke + " host_os");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "\"linux\"\n");
  auto missing = run(kInvoke + " hostOs '{}'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "\"Command hostOs not found\"\n");
}

TEST_F(SandboxTest, InvokerReadsRequestLines) {
  auto lines = run("printf '%s\\n' '{\"cmd\":\"host_os\"}' '{\"cmd\":\"nope\",\"args\":{}}' "
                   "'{\"cmd\":\"get_usage_board\"}' | " + kInvoke + " --stdin");
  EXPECT_EQ(lines.status, 0);
  EXPECT_EQ(lines.out, "{\"ok\":\"linux\"}\n{\"err\":\"Command nope not found\"}\n{\"ok\":[]}\n");
}
