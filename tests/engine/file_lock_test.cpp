// The turns at the system's files: bounded waits that end with a text saying what is busy, and a
// lock file that is anything but a regular file refused, never taken for a turn of one process.
#include "engine/common/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "sandbox.h"
#include "turn_waits.h"

namespace fs = engine::fs;
namespace stdfs = std::filesystem;
using support::Sandbox;

namespace {

const std::string k_busy = "The test files are busy in another Lumivara process; try again in a moment.";

class FileLockTest : public support::SandboxTest {
 protected:
  stdfs::path file = sandbox.root() / "folder" / "settings.json";
  stdfs::path lock = sandbox.root() / "folder" / ".settings.json.lock";
  void SetUp() override { stdfs::create_directories(file.parent_path()); }
};

}  // namespace

TEST_F(FileLockTest, ALockFileThatIsNoRegularFileIsRefusedNamingItAndLeftAsItWas) {
  struct Case {
    const char* label;
    std::function<void()> plant;
    const char* kind;
  };
  const stdfs::path target = sandbox.root() / "elsewhere";
  const Case cases[] = {
      {"a folder", [&] { Sandbox::write(lock / "inside", "kept"); }, "a folder"},
      {"a link to a file", [&] { stdfs::create_symlink(target, lock); }, "a symbolic link"},
      {"a dangling link", [&] { stdfs::create_symlink(sandbox.root() / "nothing", lock); }, "a symbolic link"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, "a named pipe"},
  };
  Sandbox::write(target, "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(lock);
    c.plant();
    const auto before = stdfs::symlink_status(lock).type();
    auto taken = fs::lock_file(file, k_busy);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), lock.string() + " is " + c.kind +
                                 ", where Lumivara keeps a lock file; move it away and try again.");
    EXPECT_EQ(stdfs::symlink_status(lock).type(), before);
    EXPECT_FALSE(stdfs::exists(sandbox.root() / "nothing"));
  }
  EXPECT_EQ(Sandbox::read(target), "kept");
}

TEST_F(FileLockTest, AWaitForATurnHeldElsewhereEndsWithTheBusyText) {
  struct Case {
    const char* label;
    std::function<std::function<void()>()> hold;  // holds the turn; what lets it go
  };
  const Case cases[] = {
      {"an outside process",
       [&]() -> std::function<void()> {
         auto holder = std::make_shared<support::OutsideHolder>(file);
         return [holder] { holder->let_go(); };
       }},
      {"another thread of this process",
       [&]() -> std::function<void()> {
         auto held = std::make_shared<std::optional<fs::FileLock>>();
         auto taken = fs::lock_file(file);
         EXPECT_TRUE(taken.has_value());
         if (taken) held->emplace(std::move(*taken));
         return [held] { held->reset(); };
       }},
  };
  support::LockWaitLimit limit(std::chrono::milliseconds(50));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TurnWaits waits(file);
    auto let_go = c.hold();
    std::optional<engine::Result<fs::FileLock>> waited;
    std::thread([&] { waited.emplace(fs::lock_file(file, k_busy)); }).join();
    EXPECT_TRUE(waits.wait_until(1));
    ASSERT_FALSE(waited->has_value());
    EXPECT_EQ(waited->error(), k_busy);
    // A file named by default.
    std::optional<engine::Result<fs::FileLock>> unnamed;
    std::thread([&] { unnamed.emplace(fs::lock_file(file)); }).join();
    ASSERT_FALSE(unnamed->has_value());
    EXPECT_EQ(unnamed->error(), file.string() + " is busy in another Lumivara process; try again in a moment.");
    let_go();
    EXPECT_TRUE(fs::lock_file(file, k_busy).has_value());
  }
}

TEST_F(FileLockTest, AFolderThatDoesNotExistYetTakesTurnsWithinThisProcessAndMakesNothing) {
  const stdfs::path missing = sandbox.root() / "missing" / "settings.json";
  support::LockWaitLimit limit(std::chrono::milliseconds(20));
  auto held = fs::lock_file(missing, k_busy);
  ASSERT_TRUE(held.has_value()) << held.error();
  std::optional<engine::Result<fs::FileLock>> second;
  std::thread([&] { second.emplace(fs::lock_file(missing, k_busy)); }).join();
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error(), k_busy);
  EXPECT_FALSE(stdfs::exists(missing.parent_path()));
}
