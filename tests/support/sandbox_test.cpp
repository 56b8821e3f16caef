#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

using support::FakeSpec;
using support::SandboxTest;

TEST_F(SandboxTest, EnvironmentIsPrivate) {
  EXPECT_EQ(std::getenv("HOME"), sandbox.home().string());
  EXPECT_EQ(std::getenv("XDG_DATA_HOME"), sandbox.data_home().string());
  EXPECT_EQ(std::getenv("TMPDIR"), sandbox.tmp().string());
  EXPECT_EQ(std::getenv("TERMINAL"), nullptr);
  EXPECT_NE(std::system("which zenity >/dev/null 2>&1"), 0);  // no host program leaks in
}

TEST_F(SandboxTest, FakeRecordsArgumentsDirectoryAndEnvironment) {
  sandbox.fake("tool", FakeSpec{.stdout_text = "out\n", .status = 3, .record_env = {"WANTED", "ABSENT"}});
  sandbox.set_env("WANTED", "yes");
  std::string odd = "a b\n\"$x`\\%";
  std::string command = "cd / && tool '" + odd + "' '' > " + (sandbox.tmp() / "out").string();
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 3);
  auto calls = sandbox.calls("tool");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{odd, ""}));
  EXPECT_EQ(calls[0].cwd, "/");
  EXPECT_EQ(calls[0].env["WANTED"], "yes");
  EXPECT_EQ(calls[0].env["ABSENT"], std::nullopt);
  EXPECT_EQ(support::Sandbox::read(sandbox.tmp() / "out"), "out\n");
}

TEST_F(SandboxTest, FakeScriptRunsWithTheArguments) {
  sandbox.fake("term", FakeSpec{.script = R"(shift; exec "$@")"});
  sandbox.fake("inner", FakeSpec{.status = 0});
  EXPECT_EQ(std::system("term -e inner x 'y z'"), 0);
  auto calls = sandbox.calls("inner");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"x", "y z"}));
}
