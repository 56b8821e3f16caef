// The turns at the system's files: bounded waits that end with a text saying what is busy, and a
// lock file that is anything but a regular file refused, never taken for a turn of one process.
#include "engine/common/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

TEST_F(FileLockTest, ATurnMakesItsFolderWhereAskedSoThatOtherProcessesTakeTurnsToo) {
  struct Case {
    const char* label;
    fs::Parent parent;
    bool lock_file_made;  // and with it the folder
    mode_t mode;          // the folder's, when made
  };
  const Case cases[] = {
      {"an existing folder only", fs::Parent::Existing, false, 0},
      {"a public folder", fs::Parent::Public, true, 0755},
      {"a private folder", fs::Parent::Private, true, 0700},
  };
  const mode_t saved_umask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const stdfs::path missing = sandbox.root() / "missing";
    stdfs::remove_all(missing);
    const stdfs::path in_missing = missing / "inner" / "settings.json";
    auto taken = fs::lock_file(in_missing, k_busy, c.parent);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_EQ(stdfs::is_regular_file(fs::lock_file_path(in_missing)), c.lock_file_made);
    struct stat st{};
    if (c.lock_file_made) {
      ASSERT_EQ(::stat(in_missing.parent_path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    } else {
      EXPECT_FALSE(stdfs::exists(missing));
    }
  }
  ::umask(saved_umask);
  // A folder that cannot be made fails the turn with the reason.
  Sandbox::write(sandbox.root() / "plain", "");
  auto refused = fs::lock_file(sandbox.root() / "plain" / "settings.json", k_busy, fs::Parent::Private);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (sandbox.root() / "plain").string() + " is not a folder.");
}

TEST_F(FileLockTest, AWaitForATurnHeldByAnotherProcessEndsWithTheBusyText) {
  support::LockWaitLimit limit(std::chrono::milliseconds(50));
  support::TurnWaits waits(file);
  support::OutsideHolder holder(file);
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
  holder.let_go();
  EXPECT_TRUE(fs::lock_file(file, k_busy).has_value());
}

// However long the threads of one process wait behind each other, none of them is told that
// another process is busy: with no time allowed for waiting at all, every one of them still
// has its turn.
TEST_F(FileLockTest, TheThreadsOfOneProcessQueueForTheTurnAndAllHaveIt) {
  struct Case {
    const char* label;
    stdfs::path path;
  };
  const Case cases[] = {
      {"a file in a folder", file},
      {"a file in a folder that does not exist yet", sandbox.root() / "missing" / "settings.json"},
  };
  support::LockWaitLimit limit(std::chrono::milliseconds(0));
  constexpr size_t k_threads = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    support::TurnWaits waits(c.path);
    std::optional<engine::Result<fs::FileLock>> held(fs::lock_file(c.path, k_busy));
    ASSERT_TRUE(held->has_value()) << held->error();
    std::mutex mutex;
    std::vector<std::string> outcomes;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < k_threads; ++i)
      threads.emplace_back([&] {
        auto turn = fs::lock_file(c.path, k_busy);
        std::lock_guard lock(mutex);
        outcomes.push_back(turn ? "had it" : turn.error());
      });
    EXPECT_TRUE(waits.wait_until(k_threads));
    held.reset();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outcomes, std::vector<std::string>(k_threads, "had it"));
  }
  EXPECT_FALSE(stdfs::exists(sandbox.root() / "missing"));
}

// A command that takes one turn after another, as a listing takes one for each account, waits for
// another process once in all: its later turns are only tried.
TEST_F(FileLockTest, AllTheWaitsOfOneBoundEndTogether) {
  const stdfs::path other = file.parent_path() / "other.json";
  support::LockWaitLimit limit(std::chrono::milliseconds(500));
  support::OutsideHolder holder(file);
  support::OutsideHolder other_holder(other);
  std::atomic<size_t> waited{0};
  fs::set_lock_wait_observer([&](const stdfs::path&) { ++waited; });
  {
    const fs::WaitBound bound;
    for (const stdfs::path& path : {file, other, file, other, file, other}) {
      auto turn = fs::lock_file(path, k_busy);
      ASSERT_FALSE(turn.has_value());
      EXPECT_EQ(turn.error(), k_busy);
    }
    EXPECT_LE(waited.load(), 1u);
    // A free turn is had all the same.
    EXPECT_TRUE(fs::lock_file(file.parent_path() / "free.json", k_busy).has_value());
  }
  // Past the bound, a wait has its own time again.
  const size_t before = waited.load();
  EXPECT_FALSE(fs::lock_file(file, k_busy).has_value());
  EXPECT_EQ(waited.load(), before + 1);
  fs::set_lock_wait_observer(nullptr);
}
