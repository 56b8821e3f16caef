// The identity of the installed Claude Desktop program, which tells the watchdog of an update.
#include "app/reopen_watch.h"

#include <gtest/gtest.h>

#include <functional>

#include "sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using app::reopen_watch::program_identity;

TEST(ProgramIdentity, ChangesWheneverTheProgramIsReplaced) {
  support::Sandbox sandbox;
  const stdfs::path program = sandbox.root() / "opt/claude/claude-desktop";
  const stdfs::path link = sandbox.root() / "bin/claude-desktop";
  // Each case starts from version 1.0 of the same size and time, reached through `link`.
  const auto install = [&] {
    std::error_code ec;
    stdfs::remove_all(sandbox.root() / "opt", ec);
    stdfs::remove(link, ec);
    support::Sandbox::write(program, "version 1.0");
    support::Sandbox::set_mtime(program, 1'700'000'000);
    stdfs::create_directories(link.parent_path());
    stdfs::create_symlink(program, link);
  };
  struct Case {
    const char* update;
    std::function<void()> apply;
    bool changes;
  } cases[] = {
      {"nothing", [] {}, false},
      {"the same file touched", [&] { support::Sandbox::set_mtime(program, 1'700'000'000, 1); }, true},
      {"a new copy of another size renamed over it",
       [&] {
         support::Sandbox::write(program.string() + ".new", "version 1.10");
         support::Sandbox::set_mtime(program.string() + ".new", 1'700'000'000);
         stdfs::rename(program.string() + ".new", program);
       },
       true},
      {"the link pointed at a new folder",
       [&] {
         const stdfs::path next = sandbox.root() / "opt/claude-1.1/claude-desktop";
         support::Sandbox::write(next, "version 1.1");
         support::Sandbox::set_mtime(next, 1'700'000'000);
         stdfs::remove(link);
         stdfs::create_symlink(next, link);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    install();
    const auto before = program_identity(link);
    ASSERT_TRUE(before.has_value());
    c.apply();
    const auto after = program_identity(link);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after != *before, c.changes) << *before << " / " << *after;
  }

  // No program, or one that is gone for the moment of an update: no identity, so no change is seen.
  EXPECT_EQ(program_identity(std::nullopt), std::nullopt);
  install();
  stdfs::remove(program);
  EXPECT_EQ(program_identity(link), std::nullopt);
}

}  // namespace
