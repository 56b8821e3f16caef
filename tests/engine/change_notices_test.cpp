// What counts as a change of a watched folder, as the kernel tells it.
#include "engine/common/change_notices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

namespace stdfs = std::filesystem;
using engine::fs::ChangeNotices;
using engine::fs::Interest;
using support::Sandbox;

class Notices : public support::SandboxTest {
 protected:
  const stdfs::path folder = sandbox.root() / "watched";
};

TEST_F(Notices, WhatCountsAsAChange) {
  struct Case {
    const char* label;
    Interest interest;
    std::function<void(const stdfs::path&)> change;
    bool counts;
  };
  const Interest everything{};
  const Interest names{.names = {"kept"}};
  const Interest names_and_entries{.names = {"kept"}, .entries_made_or_removed = true};
  auto write = [](const char* name) { return [name](const stdfs::path& dir) { Sandbox::write(dir / name, "new"); }; };
  const Case cases[] = {
      {"nothing", everything, [](const stdfs::path&) {}, false},
      {"a file made", everything, write("made"), true},
      {"a file written in place", everything, write("kept"), true},
      {"a file renamed over another", everything,
       [](const stdfs::path& dir) { stdfs::rename(dir / "other", dir / "kept"); }, true},
      {"a file removed", everything, [](const stdfs::path& dir) { stdfs::remove(dir / "kept"); }, true},
      {"a file's mode changed", everything, [](const stdfs::path& dir) { ::chmod((dir / "kept").c_str(), 0600); },
       true},
      {"a file read", everything, [](const stdfs::path& dir) { (void)Sandbox::read(dir / "kept"); }, false},
      {"a turn's lock file taken", everything,
       [](const stdfs::path& dir) {
         const int fd = ::open((dir / ".profiles.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ::close(fd);
       },
       false},
      {"the folder's own time changed", names,
       [](const stdfs::path& dir) { ::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0); }, true},
      {"a file of a name that counts", names, write("kept"), true},
      {"a file of another name", names, write("made"), false},
      {"another file made, where entries count", names_and_entries, write("made"), true},
      {"another file written in place, where entries count", names_and_entries, write("other"), false},
      {"the folder removed", names, [](const stdfs::path& dir) { stdfs::remove_all(dir); }, true},
      {"the folder moved", names, [](const stdfs::path& dir) { stdfs::rename(dir, dir.string() + "-moved"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(folder);
    stdfs::remove_all(folder.string() + "-moved");
    Sandbox::write(folder / "kept", "old");
    Sandbox::write(folder / "other", "old");
    ChangeNotices notices;
    ASSERT_TRUE(notices.usable());
    ASSERT_TRUE(notices.watch(folder, c.interest));
    c.change(folder);
    EXPECT_EQ(notices.changed(), c.counts);
    // Every notice was taken: asked again, nothing has changed since.
    EXPECT_FALSE(notices.changed());
  }
}

TEST_F(Notices, AFolderThatIsNotThereCannotBeWatched) {
  ChangeNotices notices;
  EXPECT_FALSE(notices.watch(folder));
  Sandbox::write(folder / "file", "x");
  EXPECT_FALSE(notices.watch(folder / "file")) << "only folders are watched";
  EXPECT_TRUE(notices.watch(folder));
  notices.clear();
  Sandbox::write(folder / "file", "y");
  EXPECT_FALSE(notices.changed()) << "cleared, nothing is watched";
}

}  // namespace
