// The atomic writer as the disk sees it: what reaches it before and after the rename, what a
// failed or interrupted write leaves behind, and what a later write sweeps away.
#include "engine/common/atomic_write.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/fs.h"
#include "engine/platform.h"
#include "sandbox.h"

namespace fs = engine::fs;
namespace stdfs = std::filesystem;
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

// Seen before the C library's own, so every call the engine makes passes through here.
extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  note("fsync " + path_of(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  note(std::string("rename ") + from + " " + to);
  return real(from, to);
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

// The file-size limit a full disk would impose, for the lifetime of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : m_old_handler(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    struct rlimit small = m_saved;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_old_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit m_saved{};
  void (*m_old_handler)(int);
};

class AtomicWrite : public SandboxTest {
 protected:
  stdfs::path dir = stdfs::canonical(sandbox.root()) / "folder";
  void SetUp() override { stdfs::create_directories(dir); }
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
    const std::string temp_start = (dir / ".lumivara-tmp-").string() + std::to_string(::getpid()) + "-";
    ASSERT_EQ(calls.size(), c.synced ? 3u : 1u) << testing::PrintToString(calls);
    const std::string& rename = calls[c.synced ? 1 : 0];
    ASSERT_TRUE(rename.starts_with("rename " + temp_start)) << rename;
    const std::string temp = rename.substr(7, rename.find(' ', 7) - 7);
    EXPECT_EQ(rename, "rename " + temp + " " + target.string());
    if (c.synced) {
      EXPECT_EQ(calls[0], "fsync " + temp);
      EXPECT_EQ(calls[2], "fsync " + dir.string());
    }
    EXPECT_EQ(Sandbox::read(target), "#!/bin/bash\n");
  }
}

TEST_F(AtomicWrite, GivesExactlyTheModeAskedWhateverTheUmaskAndTheOldFile) {
  struct Case {
    const char* file;
    std::optional<unsigned> mode;
    mode_t umask;
    unsigned expected;
  };
  const Case cases[] = {
      {"none asked", std::nullopt, 027, 0640},
      {"none asked, open umask", std::nullopt, 0, 0666},
      {"launcher", 0700, 077, 0700},
      {"entry", 0644, 0, 0644},
      {"private", 0600, 022, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const stdfs::path target = dir / c.file;
    Sandbox::write(target, "old content that is longer than the new");
    ::chmod(target.c_str(), 0755);
    Umask guard(c.umask);
    ASSERT_TRUE(fs::write_atomic(target, std::string("body of ") + c.file, {.mode = c.mode}));
    EXPECT_EQ(Sandbox::read(target), std::string("body of ") + c.file);
    EXPECT_EQ(mode_of(target), c.expected);
  }
  EXPECT_EQ(names_in(dir).size(), std::size(cases));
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

TEST_F(AtomicWrite, ALinkPlantedAtTheTemporaryNameIsNeverFollowed) {
  const stdfs::path target = dir / "session.json";
  const stdfs::path victim = sandbox.root() / "victim";
  Sandbox::write(target, "old");
  Sandbox::write(victim, "precious");
  const stdfs::path planted = dir / fs::temp_name(::getpid(), fs::TEMP_SEQ.load());
  stdfs::create_symlink(victim, planted);

  auto result = fs::write_atomic(target, "secret");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File exists");
  EXPECT_EQ(Sandbox::read(victim), "precious");
  EXPECT_EQ(Sandbox::read(target), "old");
  EXPECT_TRUE(stdfs::is_symlink(planted));  // not its own, so not removed either
  EXPECT_TRUE(fs::write_atomic(target, "secret"));  // the next name is free
  EXPECT_EQ(Sandbox::read(target), "secret");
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

TEST_F(AtomicWrite, AFolderMadeToAppearWholeIsPrivateAndBesideItsFinalPlace) {
  const stdfs::path final_path = dir / "session-id";
  auto temp = fs::make_temp_dir(final_path);
  ASSERT_TRUE(temp) << temp.error();
  EXPECT_EQ(temp->parent_path(), dir);
  EXPECT_TRUE(temp->filename().string().starts_with(".lumivara-tmp-" + std::to_string(::getpid()) + "-"));
  EXPECT_TRUE(stdfs::is_directory(*temp));
  EXPECT_EQ(mode_of(*temp), 0700u);
  Sandbox::write(*temp / "subagents" / "a.jsonl", "x");
  ASSERT_EQ(std::rename(temp->c_str(), final_path.c_str()), 0);
  EXPECT_EQ(Sandbox::read(final_path / "subagents" / "a.jsonl"), "x");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"session-id"});
}

TEST_F(AtomicWrite, ALaterWriteIntoTheFolderSweepsWhatEndedWritersLeft) {
  enum class Kind { File, Folder, Link };
  struct Case {
    const char* label;
    std::string name;
    Kind kind;
    int age_seconds;
    bool removed;
  };
  const int ended = support::ended_process();
  const int me = ::getpid();
  const int alive = 1;  // init never ends
  const Case cases[] = {
      {"ended writer's file, just made", fs::temp_name(ended, 3), Kind::File, 0, true},
      {"ended writer's folder with files", fs::temp_name(ended, 4), Kind::Folder, 0, true},
      {"live writer's file, just made", fs::temp_name(alive, 5), Kind::File, 5, false},
      {"live writer's file, untouched for two minutes", fs::temp_name(alive, 6), Kind::File, 120, true},
      {"live writer's folder, however old", fs::temp_name(alive, 7), Kind::Folder, 3600, false},
      {"this process's file, just made", fs::temp_name(me, 1u << 30), Kind::File, 0, false},
      {"this process's folder", fs::temp_name(me, (1u << 30) + 1), Kind::Folder, 3600, false},
      {"a link of that name", fs::temp_name(ended, 8), Kind::Link, 3600, false},
      {"no counter", ".lumivara-tmp-" + std::to_string(ended), Kind::File, 3600, false},
      {"not a process", ".lumivara-tmp-x-1", Kind::File, 3600, false},
      {"not hidden", fs::temp_name(ended, 9).substr(1), Kind::File, 3600, false},
      {"longer", fs::temp_name(ended, 10) + ".keep", Kind::File, 3600, false},
  };
  struct Writer {
    const char* label;
    std::function<void(const stdfs::path&)> write;
  };
  const Writer writers[] = {
      {"write_atomic", [](const stdfs::path& d) { ASSERT_TRUE(fs::write_atomic(d / "other.json", "{}")); }},
      {"AtomicFile", [](const stdfs::path& d) { ASSERT_TRUE(fs::AtomicFile::create(d / "other.jsonl")); }},
      {"make_temp_dir", [](const stdfs::path& d) { ASSERT_TRUE(fs::make_temp_dir(d / "other")); }},
  };
  const stdfs::path victim = sandbox.root() / "victim";
  Sandbox::write(victim, "precious");
  const auto now = static_cast<int64_t>(::time(nullptr));
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.label);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    for (const auto& c : cases) {
      const stdfs::path planted = dir / c.name;
      switch (c.kind) {
        case Kind::File: Sandbox::write(planted, "half"); break;
        case Kind::Folder: Sandbox::write(planted / "subagents" / "agent.jsonl", "half"); break;
        case Kind::Link: stdfs::create_symlink(victim, planted); break;
      }
      Sandbox::set_mtime(planted, now - c.age_seconds);
    }
    writer.write(dir);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      std::error_code ec;
      EXPECT_EQ(!stdfs::exists(stdfs::symlink_status(dir / c.name, ec)), c.removed);
    }
  }
  EXPECT_EQ(Sandbox::read(victim), "precious");
}

TEST_F(AtomicWrite, AnotherUsersTemporariesAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const stdfs::path planted = dir / fs::temp_name(support::ended_process(), 1);
  Sandbox::write(planted, "theirs");
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  Sandbox::set_mtime(planted, static_cast<int64_t>(::time(nullptr)) - 3600);
  ASSERT_TRUE(fs::write_atomic(dir / "mine.json", "{}"));
  EXPECT_TRUE(stdfs::exists(planted));
}

TEST_F(AtomicWrite, AWriterKilledMidwayLeavesATemporaryThatTheNextWriteRemoves) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto file = fs::AtomicFile::create(dir / "copy.jsonl");
    if (!file || !file->write(std::string(1 << 20, 'x'))) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(names_in(dir).size(), 1u);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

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
