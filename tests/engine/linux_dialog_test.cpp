/*
 * Checks how a folder or file is picked through zenity or kdialog, with fake programs that log
 * their arguments. The picker chooses a program, runs it and passes its exit status and output to
 * the parser, which gives a path or none. A cancelled dialog is a success without a value; an
 * error means that no dialog could be run.
 */
#include "engine/linux_dialog.h"

#include <gtest/gtest.h>

#include "sandbox.h"

using engine::linux_dialog::parse_dialog_output;
using support::FakeSpec;
using support::SandboxTest;

TEST(DialogOutput, FirstNonBlankLineWithoutTrailingSlashes) {
  struct Case {
    bool success;
    const char* output;
    std::optional<std::string> expected;
  };
  // In the fourth row two blank lines are skipped, "  /opt/x//  \r" is trimmed to "/opt/x//" and
  // then loses its slashes, and "second" is ignored. A path made of slashes alone keeps one, since
  // an empty result would no longer name the root.
  const Case cases[] = {
      {true, "/home/me/project/\n", "/home/me/project"},
      {true, "/\n", "/"},
      {true, "///\n", "/"},
      {true, "\n  \r\n  /opt/x//  \r\nsecond\n", "/opt/x"},
      {true, "", std::nullopt},
      {true, "\n \n", std::nullopt},
      {false, "/home/me\n", std::nullopt},  // cancelled, even with output
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_dialog_output(c.success, c.output), c.expected);
  }
}

TEST_F(SandboxTest, ZenityIsPreferredAndGetsTheTitle) {
  sandbox.fake("zenity", FakeSpec{.stdout_text = "/picked/dir/\n"});
  sandbox.fake("kdialog", FakeSpec{.stdout_text = "/wrong\n"});
  EXPECT_EQ(engine::linux_dialog::pick_folder("Select a project folder").value(), "/picked/dir");
  // A picked file goes through the same parsing, so the slash at the end is cut here too.
  EXPECT_EQ(engine::linux_dialog::pick_file("Choose a terminal program").value(), "/picked/dir");
  auto calls = sandbox.calls("zenity");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--file-selection", "--directory", "--title=Select a project folder"}));
  EXPECT_EQ(calls[1].args(), (std::vector<std::string>{"--file-selection", "--title=Choose a terminal program"}));
  EXPECT_TRUE(sandbox.calls("kdialog").empty());
}

TEST_F(SandboxTest, KdialogStartsInHomeOrUsrBinAndCancelGivesNone) {
  // The fake prints a path but exits with 1, so the status has to outweigh the output. Without a
  // zenity in the sandbox, kdialog is the one that runs.
  sandbox.fake("kdialog", FakeSpec{.stdout_text = "/x\n", .status = 1});
  EXPECT_EQ(engine::linux_dialog::pick_folder("T").value(), std::nullopt);
  EXPECT_EQ(engine::linux_dialog::pick_file("T").value(), std::nullopt);
  auto calls = sandbox.calls("kdialog");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--getexistingdirectory", sandbox.home().string(), "--title", "T"}));
  EXPECT_EQ(calls[1].args(), (std::vector<std::string>{"--getopenfilename", "/usr/bin", "--title", "T"}));
}

TEST_F(SandboxTest, NoDialogProgramAndUnstartableProgram) {
  const char* none =
      "No file dialog tool found — install `zenity` (GNOME) or `kdialog` (KDE) to pick a folder or program.";
  EXPECT_EQ(engine::linux_dialog::pick_folder("T").error(), none);
  EXPECT_EQ(engine::linux_dialog::pick_file("T").error(), none);
  // A program that cannot be started gives its name and the system's reason, unlike one that ran
  // and was cancelled.
  EXPECT_EQ(engine::linux_dialog::run_stdout("no-such-dialog", {}).error(), "no-such-dialog: No such file or directory");
}
