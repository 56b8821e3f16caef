// The atomic writer as the disk sees it: what reaches it before and after the rename, what a
// failed or interrupted write leaves behind, and what a later write sweeps away.
#include "engine/common/atomic_write.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/fs.h"
#include "engine/platform.h"
#include "file_size_limit.h"
#include "sandbox.h"
#include "stopped_child.h"
#include "temporaries.h"

namespace fs = engine::fs;
namespace stdfs = std::filesystem;
using support::FileSizeLimit;
using support::Leftover;
using support::Sandbox;
using support::SandboxTest;

namespace {

// The writer's calls of fsync and rename, in order, while a test listens.
std::mutex g_mutex;
bool g_listening = false;
std::vector<std::string> g_calls;

std::string path_of(int fd) {
  std::error_code ec;
  return stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

void note(std::string call) {
  std::lock_guard lock(g_mutex);
  if (g_listening) g_calls.push_back(std::move(call));
}

std::vector<std::string> listen(const std::function<void()>& work) {
  {
    std::lock_guard lock(g_mutex);
    g_calls.clear();
    g_listening = true;
  }
  work();
  std::lock_guard lock(g_mutex);
  g_listening = false;
  return g_calls;
}

}  // namespace

// In a child writer: the stop at its first fsync, as a writer stopped there on a slow disk.
static support::StoppedChild::StopHere g_stop_in_fsync;

// Seen before the C library's own, so every call the engine makes passes through here.
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  note("fsync " + path_of(fd));
  if (g_stop_in_fsync) std::exchange(g_stop_in_fsync, nullptr)();
  return real(fd);
}

// A flush that fails as a failing disk fails it, while a test asks for that.
static std::atomic<bool> g_failing_fdatasync = false;

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  note("fdatasync " + path_of(fd));
  if (g_failing_fdatasync) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  note(std::string("rename ") + from + " " + to);
  return real(from, to);
}

// A file system that does not know renameat2's flags, while a test asks for one.
static std::atomic<bool> g_no_rename_flags = false;

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(::dlsym(RTLD_NEXT, "renameat2"));
  if (g_no_rename_flags && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return real(from_dir, from, to_dir, to, flags);
}

namespace {

unsigned mode_of(const stdfs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class Umask {
 public:
  explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
  ~Umask() { ::umask(m_old); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t m_old;
};

class AtomicWrite : public SandboxTest {
 protected:
  stdfs::path dir = stdfs::canonical(sandbox.root()) / "folder";
  void SetUp() override {
    stdfs::create_directories(dir);
    // The user's key for temporaries is made by the first write and found by every later one.
    (void)fs::temp_name();
  }
};

}  // namespace

TEST_F(AtomicWrite, FlushesTheFileBeforeTheRenameAndTheFolderAfterOnlyWhenSynced) {
  struct Case {
    const char* label;
    fs::Durability durability;
    bool synced;
  };
  const Case cases[] = {
      {"synced", fs::Durability::Synced, true},
      {"unsynced", fs::Durability::Unsynced, false},
  };
  const stdfs::path target = dir / "work.sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    engine::Status written;
    auto calls = listen([&] { written = fs::write_atomic(target, "#!/bin/bash\n", {.durability = c.durability}); });
    ASSERT_TRUE(written) << written.error();
    ASSERT_EQ(calls.size(), c.synced ? 3u : 1u) << testing::PrintToString(calls);
    const std::string& rename = calls[c.synced ? 1 : 0];
    ASSERT_TRUE(rename.starts_with("rename " + dir.string() + "/")) << rename;
    const std::string temp = rename.substr(7, rename.find(' ', 7) - 7);
    EXPECT_TRUE(fs::is_temp_name(stdfs::path(temp).filename().string())) << temp;
    EXPECT_EQ(rename, "rename " + temp + " " + target.string());
    if (c.synced) {
      EXPECT_EQ(calls[0], "fsync " + temp);
      EXPECT_EQ(calls[2], "fsync " + dir.string());
    }
    EXPECT_EQ(Sandbox::read(target), "#!/bin/bash\n");
  }
}

// A synced file of many megabytes is flushed behind its writer as it grows, and what such a flush
// meets fails the write: the file's own flush at the end would not report that error again.
TEST_F(AtomicWrite, ALargeSyncedFileIsFlushedAsItGrowsAndAFailedFlushFailsIt) {
  const std::string mebibyte(1 << 20, 'm');
  const stdfs::path target = dir / "transcript.jsonl";
  for (bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "a flush fails" : "flushes succeed");
    g_failing_fdatasync = failing;
    engine::Status written;
    auto calls = listen([&] {
      written = [&]() -> engine::Status {
        fs::AtomicFile file = TRY(fs::AtomicFile::create(target));
        for (int i = 0; i < 40; ++i) TRY(file.write(mebibyte));
        return file.commit();
      }();
    });
    g_failing_fdatasync = false;
    // Flushes asked for while one runs are met by the next one, so how many there are varies.
    ASSERT_FALSE(calls.empty());
    const std::string temp = calls[0].substr(calls[0].find(' ') + 1);
    EXPECT_EQ(calls[0], "fdatasync " + temp);
    EXPECT_TRUE(fs::is_temp_name(stdfs::path(temp).filename().string())) << temp;
    if (failing) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "Input/output error");
      EXPECT_TRUE(names_in(dir).empty());
    } else {
      ASSERT_TRUE(written) << written.error();
      ASSERT_GE(calls.size(), 4u) << testing::PrintToString(calls);
      EXPECT_EQ(calls.end()[-3], "fsync " + temp);
      EXPECT_EQ(calls.end()[-2], "rename " + temp + " " + target.string());
      EXPECT_EQ(stdfs::file_size(target), 40u << 20);
    }
  }
}

TEST_F(AtomicWrite, GivesExactlyTheModeAskedWhateverTheUmaskAndTheOldFile) {
  struct Case {
    const char* file;
    std::optional<unsigned> mode;
    mode_t umask;
    unsigned expected;
    bool keep_mode = false;
    bool old_file = true;  // of mode 0755
  };
  const Case cases[] = {
      {"none asked", std::nullopt, 027, 0640},
      {"none asked, open umask", std::nullopt, 0, 0666},
      {"launcher", 0700, 077, 0700},
      {"entry", 0644, 0, 0644},
      {"private", 0600, 022, 0600},
      {"old mode kept", std::nullopt, 077, 0755, true},
      {"asked over kept", 0600, 022, 0600, true},
      {"kept with no old file", std::nullopt, 027, 0640, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const stdfs::path target = dir / c.file;
    if (c.old_file) {
      Sandbox::write(target, "old content that is longer than the new");
      ::chmod(target.c_str(), 0755);
    }
    Umask guard(c.umask);
    ASSERT_TRUE(fs::write_atomic(target, std::string("body of ") + c.file, {.mode = c.mode, .keep_mode = c.keep_mode}));
    EXPECT_EQ(Sandbox::read(target), std::string("body of ") + c.file);
    EXPECT_EQ(mode_of(target), c.expected);
  }
  EXPECT_EQ(names_in(dir).size(), std::size(cases));
}

TEST_F(AtomicWrite, MakesTheTargetsFolderOnlyAsAskedAndPrivateWhereAsked) {
  struct Case {
    const char* label;
    fs::Parent parent;
    bool folder_there;  // of mode 0755
    std::optional<unsigned> folder_mode;  // none: the write fails and makes nothing
  };
  const Case cases[] = {
      {"existing, missing", fs::Parent::Existing, false, std::nullopt},
      {"existing, there", fs::Parent::Existing, true, 0755},
      {"public, missing", fs::Parent::Public, false, 0755},
      {"public, there", fs::Parent::Public, true, 0755},
      {"private, missing", fs::Parent::Private, false, 0700},
      {"private, there and open", fs::Parent::Private, true, 0700},
  };
  Umask guard(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const stdfs::path folder = dir / c.label / "inner";
    if (c.folder_there) {
      stdfs::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
    }
    auto written = fs::write_atomic(folder / "file", "body", {.parent = c.parent});
    ASSERT_EQ(written.has_value(), c.folder_mode.has_value());
    if (!c.folder_mode) {
      EXPECT_FALSE(stdfs::exists(dir / c.label));
      continue;
    }
    EXPECT_EQ(Sandbox::read(folder / "file"), "body");
    EXPECT_EQ(mode_of(folder), *c.folder_mode);
  }
}

TEST_F(AtomicWrite, ALinkAtTheTargetIsReplacedNeverFollowed) {
  const stdfs::path victim = sandbox.root() / "victim";
  Sandbox::write(victim, "precious");
  struct Case {
    const char* label;
    stdfs::path points_to;
  };
  const Case cases[] = {
      {"to a file", victim},
      {"dangling", sandbox.root() / "absent"},
      {"to a folder", sandbox.root()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const stdfs::path target = dir / "work.tint";
    stdfs::remove(target);
    stdfs::create_symlink(c.points_to, target);
    ASSERT_TRUE(fs::write_atomic(target, "#C2714F"));
    EXPECT_FALSE(stdfs::is_symlink(target));
    EXPECT_EQ(Sandbox::read(target), "#C2714F");
  }
  EXPECT_EQ(Sandbox::read(victim), "precious");
  EXPECT_FALSE(stdfs::exists(sandbox.root() / "absent"));
}

// A file that must not take another's place is put only where nothing is, on file systems with
// renameat2's flags and without them; whatever is there stays as it was.
TEST_F(AtomicWrite, AFileThatKeepsWhatIsThereNeverReplacesIt) {
  const fs::WriteOptions keep{.existing = fs::Existing::Keep};
  struct Case {
    const char* label;
    std::function<void(const stdfs::path&)> make;  // what is at the target already; none: nothing
  };
  const Case cases[] = {
      {"nothing", nullptr},
      {"a file", [](const stdfs::path& at) { Sandbox::write(at, "someone else's"); }},
      {"a dangling link", [&](const stdfs::path& at) { stdfs::create_symlink(sandbox.root() / "absent", at); }},
      {"an empty folder", [](const stdfs::path& at) { stdfs::create_directory(at); }},
  };
  for (const bool flags_known : {true, false}) {
    g_no_rename_flags = !flags_known;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.label << (flags_known ? "" : ", without renameat2's flags"));
      const stdfs::path target = dir / "agent-a1b2c3d.jsonl";
      stdfs::remove_all(target);
      if (c.make) c.make(target);
      const auto before = fs::FileKey::at(target);
      Sandbox::write(dir / "other", "");
      auto written = fs::write_atomic(target, "{}\n", keep);
      if (!c.make) {
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(Sandbox::read(target), "{}\n");
      } else {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "File exists");
        EXPECT_EQ(fs::FileKey::at(target), before);
      }
      EXPECT_EQ(names_in(dir), (std::set<std::string>{"agent-a1b2c3d.jsonl", "other"}));
    }
  }
  g_no_rename_flags = false;
}

TEST_F(AtomicWrite, AFailingStepLeavesTheTargetAsItWasAndNothingBeside) {
  struct Case {
    const char* label;
    std::function<engine::Status()> write;
    const char* error;
  };
  const Case cases[] = {
      {"a folder at the target", [&] { return fs::write_atomic(dir / "taken", "x"); }, "Is a directory"},
      {"out of room",
       [&] {
         FileSizeLimit limit(1024);
         return fs::write_atomic(dir / "kept.json", std::string(4096, 'x'));
       },
       "File too large"},
      {"out of room while streaming",
       [&]() -> engine::Status {
         FileSizeLimit limit(1024);
         auto file = TRY(fs::AtomicFile::create(dir / "kept.json"));
         TRY(file.write(std::string(1000, 'x')));
         auto failed = file.write(std::string(1000, 'x'));
         EXPECT_FALSE(stdfs::exists(file.temp_path()));  // gone at once, not when dropped
         EXPECT_EQ(file.commit(), failed);
         return failed;
       },
       "File too large"},
      {"no folder", [&] { return fs::write_atomic(dir / "missing" / "x.json", "x"); }, "No such file or directory"},
      {"the root", [&] { return fs::write_atomic("/", "x"); }, "Bad path."},
      {"a dot", [&] { return fs::write_atomic(dir / ".", "x"); }, "Bad path."},
      {"two dots", [&] { return fs::write_atomic(dir / "..", "x"); }, "Bad path."},
      {"no file name", [&] { return fs::write_atomic(dir / "", "x"); }, "Bad path."},
  };
  stdfs::create_directories(dir / "taken" / "inside");
  Sandbox::write(dir / "kept.json", "old and whole");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto written = c.write();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    EXPECT_EQ(Sandbox::read(dir / "kept.json"), "old and whole");
    EXPECT_TRUE(stdfs::is_directory(dir / "taken" / "inside"));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"taken", "kept.json"}));
  }
}

TEST_F(AtomicWrite, AStreamedFileAppearsOnlyWhenCommitted) {
  const stdfs::path target = dir / "transcript.jsonl";
  Sandbox::write(target, "old\n");
  {
    auto file = fs::AtomicFile::create(target, {.mode = 0600});
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write("one\n"));
    ASSERT_TRUE(file->write("two\n"));
    EXPECT_EQ(Sandbox::read(target), "old\n");
    EXPECT_EQ(mode_of(file->temp_path()), 0600u);
    fs::AtomicFile moved = std::move(*file);
    ASSERT_TRUE(moved.write("three\n"));
    ASSERT_TRUE(moved.commit());
  }
  EXPECT_EQ(Sandbox::read(target), "one\ntwo\nthree\n");
  EXPECT_EQ(mode_of(target), 0600u);
  {
    auto dropped = fs::AtomicFile::create(target);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("never\n"));
  }
  EXPECT_EQ(Sandbox::read(target), "one\ntwo\nthree\n");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"transcript.jsonl"});
}

TEST_F(AtomicWrite, FilesReplacingTheirTargetsTogetherAreAllOnDiskBeforeAnyIsRenamed) {
  Sandbox::write(dir / "name", "old name");
  Sandbox::write(dir / "tint", "old tint");
  {
    fs::AtomicFiles files;
    ASSERT_TRUE(files.add(dir / "name", "new name"));
    FileSizeLimit limit(1024);
    EXPECT_EQ(files.add(dir / "tint", std::string(4096, 't')).error(), "File too large");
  }
  EXPECT_EQ(Sandbox::read(dir / "name"), "old name");
  EXPECT_EQ(Sandbox::read(dir / "tint"), "old tint");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"name", "tint"}));

  fs::AtomicFiles files;
  ASSERT_TRUE(files.add(dir / "name", "new name"));
  ASSERT_TRUE(files.add(dir / "tint", "new tint"));
  engine::Status committed;
  auto calls = listen([&] { committed = files.commit(); });
  ASSERT_TRUE(committed) << committed.error();
  ASSERT_EQ(calls.size(), 6u) << testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with("fsync ") && calls[1].starts_with("fsync ")) << testing::PrintToString(calls);
  EXPECT_TRUE(calls[2].ends_with(" " + (dir / "name").string())) << calls[2];
  EXPECT_TRUE(calls[4].ends_with(" " + (dir / "tint").string())) << calls[4];
  EXPECT_EQ(files.placed(), (std::vector<stdfs::path>{dir / "name", dir / "tint"}));
  EXPECT_EQ(Sandbox::read(dir / "name"), "new name");
  EXPECT_EQ(Sandbox::read(dir / "tint"), "new tint");
}

TEST_F(AtomicWrite, AFolderMadeToAppearWholeIsPrivateLockedAndBesideItsFinalPlace) {
  const stdfs::path final_path = dir / "session-id";
  auto temp = fs::TempDir::create(final_path);
  ASSERT_TRUE(temp) << temp.error();
  const stdfs::path at = temp->path();
  EXPECT_EQ(at.parent_path(), dir);
  EXPECT_TRUE(fs::is_temp_name(at.filename().string())) << at;
  EXPECT_EQ(mode_of(at), 0700u);
  // Its lock file marks it, and its writer holds that lock.
  const stdfs::path lock = at / std::string(fs::k_temp_dir_lock);
  int probe = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  Sandbox::write(at / "subagents" / "a.jsonl", "x");
  ASSERT_TRUE(temp->place());
  temp->keep();
  EXPECT_EQ(temp->path(), final_path);
  EXPECT_EQ(Sandbox::read(final_path / "subagents" / "a.jsonl"), "x");
  EXPECT_EQ(names_in(final_path), std::set<std::string>{"subagents"});
  EXPECT_EQ(names_in(dir), std::set<std::string>{"session-id"});
}

// Only what proves to be a temporary of this user's that nobody holds is swept: its name verifies
// with the user's key and its lock is free. Everything else that merely looks like one is left
// whole, and nothing is followed or entered on the way.
TEST_F(AtomicWrite, ALaterWriteIntoTheFolderSweepsOnlyTemporariesNobodyHolds) {
  enum class Kind { Abandoned, AbandonedFolder, Folder, File, Link, Fifo };
  struct Case {
    const char* label;
    std::string name;  // none: an abandoned temporary's own name
    Kind kind;
    bool removed;
  };
  const stdfs::path victim = sandbox.root() / "victim";
  const Case cases[] = {
      {"a file its writer left", "", Kind::Abandoned, true},
      {"a folder its writer left, with files", "", Kind::AbandonedFolder, true},
      {"a folder whose name verifies but holds no lock file", fs::temp_name(), Kind::Folder, false},
      {"a link whose name verifies", fs::temp_name(), Kind::Link, false},
      {"a named pipe whose name verifies", fs::temp_name(), Kind::Fifo, false},
      {"a user's folder named as earlier versions named theirs",
       ".lumivara-tmp-" + std::to_string(support::ended_process()) + "-4", Kind::Folder, false},
      {"a user's file of the same look", ".lumivara-tmp-" + std::to_string(support::ended_process()) + "-5", Kind::File,
       false},
      {"a name whose tag is not the key's", ".lumivara-tmp-0123456789abcdef-0123456789abcdef", Kind::File, false},
      {"a verifying name in capitals", [] {
         std::string name = fs::temp_name();
         for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return name;
       }(), Kind::File, false},
      {"a verifying name and more", fs::temp_name() + ".keep", Kind::File, false},
  };
  struct Writer {
    const char* label;
    std::function<void(const stdfs::path&)> write;
  };
  const Writer writers[] = {
      {"write_atomic", [](const stdfs::path& d) { ASSERT_TRUE(fs::write_atomic(d / "other.json", "{}")); }},
      {"AtomicFile", [](const stdfs::path& d) { ASSERT_TRUE(fs::AtomicFile::create(d / "other.jsonl")); }},
      {"TempDir", [](const stdfs::path& d) { ASSERT_TRUE(fs::TempDir::create(d / "other")); }},
  };
  Sandbox::write(victim / "notes.txt", "precious");
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.label);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    // Writers still at work, however long ago they last wrote.
    auto held_file = fs::AtomicFile::create(dir / "held.json");
    auto held_folder = fs::TempDir::create(dir / "held");
    ASSERT_TRUE(held_file && held_folder);
    Sandbox::write(held_folder->path() / "part", "half");
    for (const stdfs::path& held : {held_file->temp_path(), held_folder->path()})
      Sandbox::set_mtime(held, static_cast<int64_t>(::time(nullptr)) - 3600);
    std::vector<stdfs::path> planted;
    for (const auto& c : cases) {
      stdfs::path path = dir / c.name;
      switch (c.kind) {
        case Kind::Abandoned: path = support::abandoned_temporary(dir, Leftover::File); break;
        case Kind::AbandonedFolder: path = support::abandoned_temporary(dir, Leftover::Folder); break;
        case Kind::Folder: Sandbox::write(path / "notes.txt", "mine"); break;
        case Kind::File: Sandbox::write(path, "mine"); break;
        case Kind::Link: stdfs::create_symlink(victim, path); break;
        case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      }
      planted.push_back(path);
    }
    writer.write(dir);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].label);
      EXPECT_EQ(!stdfs::exists(stdfs::symlink_status(planted[i])), cases[i].removed);
      if (cases[i].kind == Kind::Folder) {
        EXPECT_EQ(Sandbox::read(planted[i] / "notes.txt"), "mine");
      }
    }
    EXPECT_TRUE(stdfs::exists(held_file->temp_path()));
    EXPECT_EQ(Sandbox::read(held_folder->path() / "part"), "half");
  }
  EXPECT_EQ(Sandbox::read(victim / "notes.txt"), "precious");
}

TEST_F(AtomicWrite, AnotherUsersTemporariesAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  for (Leftover kind : {Leftover::File, Leftover::Folder}) {
    const stdfs::path planted = support::abandoned_temporary(dir, kind);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(fs::write_atomic(dir / "mine.json", "{}"));
    EXPECT_TRUE(stdfs::exists(planted));
  }
}

namespace {

// What a child writer does: it makes a folder temporary with many files and a file temporary of
// 1 MiB beside their targets, stops where `stop_here` says (inside its first fsync when that is
// set up), and once let go places both. Its exit status is 0 when both landed.
int write_and_place(const stdfs::path& dir, const support::StoppedChild::StopHere& stop_here) {
  auto folder = fs::TempDir::create(dir / "side");
  if (!folder) return 5;
  for (int i = 0; i < 200; ++i) Sandbox::write(folder->path() / "tool-results" / (std::to_string(i) + ".txt"), "r");
  auto file = fs::AtomicFile::create(dir / "copy.jsonl");
  if (!file || !file->write(std::string(1 << 20, 'x'))) return 6;
  if (stop_here) stop_here();
  if (!file->complete() || !folder->place() || !file->commit()) return 7;
  folder->keep();
  return 0;
}

}  // namespace

// A writer stopped for a long while (in its first fsync on a slow disk, or in a machine that
// slept) or running in another PID namespace (a sandbox, a container) keeps its temporaries from
// every other writer's sweep, and lands them whole once it goes on.
class HeldTemporaries : public AtomicWrite {
 protected:
  void expect_kept_and_landed(support::StoppedChild& writer) {
    const std::set<std::string> temporaries = names_in(dir);
    ASSERT_EQ(temporaries.size(), 2u);
    for (const std::string& name : temporaries)
      Sandbox::set_mtime(dir / name, static_cast<int64_t>(::time(nullptr)) - 120);

    // Other writers into the same folder, each sweeping it first.
    ASSERT_TRUE(fs::write_atomic(dir / "settings.json", "{}"));
    ASSERT_TRUE(fs::TempDir::create(dir / "other"));
    std::set<std::string> expected = temporaries;
    expected.insert("settings.json");
    EXPECT_EQ(names_in(dir), expected);

    EXPECT_EQ(writer.let_go(), 0);
    EXPECT_EQ(Sandbox::read(dir / "copy.jsonl"), std::string(1 << 20, 'x'));
    EXPECT_EQ(names_in(dir / "side" / "tool-results").size(), 200u);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"copy.jsonl", "settings.json", "side"}));
  }
};

TEST_F(HeldTemporaries, AWriterStoppedInItsFirstFsyncKeepsThemHoweverLongItWaits) {
  support::StoppedChild writer(support::StoppedChild::Namespace::Same, [&](const auto& stop_here) {
    g_stop_in_fsync = stop_here;
    return write_and_place(dir, nullptr);
  });
  auto why = writer.wait_until_stopped();
  ASSERT_EQ(why, std::nullopt) << *why;
  expect_kept_and_landed(writer);
}

TEST_F(HeldTemporaries, AWriterInAnotherPidNamespaceKeepsThem) {
  support::StoppedChild writer(support::StoppedChild::Namespace::OwnPid,
                               [&](const auto& stop_here) { return write_and_place(dir, stop_here); });
  auto why = writer.wait_until_stopped();
  if (why && why->starts_with("no PID namespace")) GTEST_SKIP() << *why;
  ASSERT_EQ(why, std::nullopt) << *why;
  expect_kept_and_landed(writer);
}

// A folder dropped once it stood in its place, and debris erased by name, are erased only when
// what stands there is still what was meant: whatever took its place meanwhile is left whole.
TEST_F(AtomicWrite, ErasingNeverFollowsAFolderThatMoved) {
  const stdfs::path final_path = dir / "session-id";
  {
    auto temp = fs::TempDir::create(final_path);
    ASSERT_TRUE(temp);
    Sandbox::write(temp->path() / "ours.txt", "ours");
    ASSERT_TRUE(temp->place());
    // Another writer moves the placed folder away and puts its own there.
    ASSERT_EQ(std::rename(final_path.c_str(), (dir / "moved").c_str()), 0);
    Sandbox::write(final_path / "theirs.txt", "theirs");
  }
  EXPECT_EQ(Sandbox::read(final_path / "theirs.txt"), "theirs");
  EXPECT_EQ(Sandbox::read(dir / "moved" / "ours.txt"), "ours");

  struct stat moved {};
  ASSERT_EQ(::lstat((dir / "moved").c_str(), &moved), 0);
  EXPECT_TRUE(fs::remove_debris(final_path, &moved));
  EXPECT_EQ(Sandbox::read(final_path / "theirs.txt"), "theirs");
  EXPECT_TRUE(fs::remove_debris(dir / "moved", &moved));
  EXPECT_TRUE(fs::remove_debris(dir / "gone"));
  EXPECT_EQ(names_in(dir), std::set<std::string>{"session-id"});
}

// The names' key is the user's, made once by whichever process needs it first: a name one
// process makes verifies in every other with the same data home, and in none with another.
TEST_F(AtomicWrite, TemporaryNamesVerifyForEveryProcessOfTheUserAndNoOneElse) {
  constexpr int k_children = 6;
  int names[2], gate[2];
  ASSERT_EQ(::pipe(names), 0);
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < k_children; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      (void)!::read(gate[0], &byte, 1);
      const std::string name = fs::temp_name() + "\n";
      (void)!::write(names[1], name.data(), name.size());
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(names[1]);
  ::close(gate[1]);  // all of them at once
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = ::read(names[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(names[0]);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);

  std::vector<std::string> made;
  for (size_t at = 0, end; (end = said.find('\n', at)) != std::string::npos; at = end + 1)
    made.push_back(said.substr(at, end - at));
  ASSERT_EQ(made.size(), size_t{k_children});
  for (const std::string& name : made) EXPECT_TRUE(fs::is_temp_name(name)) << name;
  const stdfs::path lumivara = sandbox.data_home() / "lumivara";
  EXPECT_EQ(names_in(lumivara), std::set<std::string>{".temporaries.key"});
  EXPECT_EQ(mode_of(lumivara / ".temporaries.key"), 0600u);

  sandbox.set_env("XDG_DATA_HOME", (sandbox.root() / "another-data-home").string());
  for (const std::string& name : made) EXPECT_FALSE(fs::is_temp_name(name)) << name;
}

// A key that is no key is replaced, once, by whichever process finds it first: a name another
// process makes then verifies here, what stood at the key's place is kept beside it unless it held
// nothing (an empty file, a link, whose target is left as it was).
TEST_F(AtomicWrite, ADamagedKeyIsReplacedSoThatEveryProcessTagsWithOneKey) {
  const stdfs::path outside = sandbox.root() / "outside";
  Sandbox::write(outside, "not a key");
  struct Case {
    const char* label;
    std::function<void(const stdfs::path& key)> damage;
    bool kept;
  };
  const Case cases[] = {
      {"a folder", [](const stdfs::path& key) { Sandbox::write(key / "notes.txt", "the user's"); }, true},
      {"a link", [&](const stdfs::path& key) { stdfs::create_symlink(outside, key); }, false},
      {"an empty file", [](const stdfs::path& key) { Sandbox::write(key, ""); }, false},
      {"a file of another size", [](const stdfs::path& key) { Sandbox::write(key, "short"); }, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A data home whose key this process has not looked up yet.
    const stdfs::path home = sandbox.root() / ("data-" + std::to_string(round++));
    sandbox.set_env("XDG_DATA_HOME", home.string());
    const stdfs::path lumivara = home / "lumivara";
    stdfs::create_directories(lumivara);
    c.damage(lumivara / ".temporaries.key");

    int names[2];
    ASSERT_EQ(::pipe(names), 0);
    pid_t child = ::fork();
    if (child == 0) {
      const std::string name = fs::temp_name();
      (void)!::write(names[1], name.data(), name.size());
      ::_exit(0);
    }
    ::close(names[1]);
    std::string made;
    char buffer[256];
    for (ssize_t n; (n = ::read(names[0], buffer, sizeof buffer)) > 0;) made.append(buffer, static_cast<size_t>(n));
    ::close(names[0]);
    ::waitpid(child, nullptr, 0);

    EXPECT_TRUE(fs::is_temp_name(made)) << made;
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(lumivara / ".temporaries.key")));
    EXPECT_EQ(stdfs::file_size(lumivara / ".temporaries.key"), 16u);
    EXPECT_EQ(mode_of(lumivara / ".temporaries.key"), 0600u);
    std::vector<stdfs::path> aside;
    for (const auto& entry : stdfs::directory_iterator(lumivara))
      if (entry.path().filename().string().starts_with(".temporaries.key-damaged-")) aside.push_back(entry.path());
    EXPECT_EQ(aside.size(), c.kept ? 1u : 0u);
    if (aside.size() == 1 && std::string(c.label) == "a folder") {
      EXPECT_EQ(Sandbox::read(aside[0] / "notes.txt"), "the user's");
    }
    EXPECT_EQ(Sandbox::read(outside), "not a key");
  }
}

TEST_F(AtomicWrite, AWriterKilledMidwayLeavesTemporariesThatTheNextWriteRemoves) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto file = fs::AtomicFile::create(dir / "copy.jsonl");
    if (!file || !file->write(std::string(1 << 20, 'x'))) ::_exit(3);
    auto folder = fs::TempDir::create(dir / "side");
    if (!folder) ::_exit(3);
    Sandbox::write(folder->path() / "subagents" / "agent.jsonl", "half");
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const size_t left = names_in(dir).size();
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(left, 2u);

  // Another target altogether: a killed copy writes under a fresh name every time.
  ASSERT_TRUE(fs::write_atomic(dir / "settings.json", "{}"));
  EXPECT_EQ(names_in(dir), std::set<std::string>{"settings.json"});
}

TEST_F(AtomicWrite, ConcurrentWritesOfOneTargetEndWhole) {
  const stdfs::path target = dir / "shared.json";
  std::set<std::string> contents;
  for (char c = 'a'; c < 'a' + 4; ++c) contents.insert(std::string(64 * 1024, c));
  std::vector<std::thread> writers;
  for (const auto& bytes : contents)
    writers.emplace_back([&, bytes] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::write_atomic(target, bytes));
    });
  for (auto& t : writers) t.join();
  EXPECT_TRUE(contents.count(Sandbox::read(target)));
  EXPECT_EQ(names_in(dir), std::set<std::string>{"shared.json"});
}

TEST_F(AtomicWrite, AnOutsideProgramsFileIsReplacedBesideTheFileItsLinkNames) {
  // A link the user made stays a link, and the file it names gets the new content.
  const stdfs::path real = sandbox.root() / "dotfiles" / "settings.json";
  Sandbox::write(real, "old");
  ::chmod(real.c_str(), 0640);
  const stdfs::path link = dir / "settings.json";
  stdfs::create_symlink(real, link);
  ASSERT_TRUE(engine::platform::replace_file(link, "new"));
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(Sandbox::read(real), "new");
  EXPECT_EQ(mode_of(real), 0640u);
  EXPECT_EQ(names_in(real.parent_path()), std::set<std::string>{"settings.json"});
}
