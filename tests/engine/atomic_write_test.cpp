// The atomic writers as the disk sees them: what reaches it before and after the rename, and what
// an interrupted write leaves behind.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/linux.h"
#include "engine/platform.h"
#include "sandbox.h"

namespace stdfs = std::filesystem;
using support::Sandbox;
using support::SandboxTest;

namespace {

// The writers' calls of fsync and rename, in order, while a test listens.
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

using Writer = std::function<engine::Status(const stdfs::path&)>;

struct WriterCase {
  const char* label;
  const char* file;
  Writer write;
  const char* temp_prefix;  // the temporary's name begins so
};

const WriterCase k_writers[] = {
    {"platform", "app-settings.json",
     [](const stdfs::path& p) { return engine::platform::write_atomic(p, "{}"); }, "app-settings.lumivara-tmp-"},
    {"linux", "work.sh", [](const stdfs::path& p) { return engine::linux::write_atomic(p, "#!/bin/bash\n", 0755); },
     "work.sh."},
    {"outside file", "settings.json",
     [](const stdfs::path& p) { return engine::platform::replace_file(p, "{}"); }, "settings.lumivara-tmp-"},
};

}  // namespace

TEST_F(SandboxTest, BothWritersFlushTheFileBeforeTheRenameAndTheFolderAfter) {
  const stdfs::path dir = stdfs::canonical(sandbox.root()) / "folder";
  stdfs::create_directories(dir);
  for (const auto& c : k_writers) {
    SCOPED_TRACE(c.label);
    const stdfs::path target = dir / c.file;
    engine::Status written;
    auto calls = listen([&] { written = c.write(target); });
    ASSERT_TRUE(written) << written.error();
    ASSERT_EQ(calls.size(), 3u) << testing::PrintToString(calls);
    const std::string temp_start = "fsync " + (dir / c.temp_prefix).string();
    EXPECT_TRUE(calls[0].starts_with(temp_start)) << calls[0];
    std::string temp = calls[0].substr(std::string("fsync ").size());
    EXPECT_EQ(calls[1], "rename " + temp + " " + target.string());
    EXPECT_EQ(calls[2], "fsync " + dir.string());
  }
}

TEST_F(SandboxTest, ATemporaryIsPrivateUntilItsContentIsComplete) {
  // A write cut short (here by a file-size limit, as a full disk would) leaves its temporary
  // behind: it must not carry the launcher's final mode with half a script in it.
  const stdfs::path dir = sandbox.root() / "launchers";
  stdfs::create_directories(dir);
  const stdfs::path target = dir / "work.sh";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = engine::linux::write_atomic(target, std::string(4096, '#'), 0755);
    ::_exit(written ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(stdfs::exists(target));
  std::vector<stdfs::path> left;
  for (const auto& entry : stdfs::directory_iterator(dir)) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].filename().string().starts_with("work.sh.")) << left[0];
  struct stat st;
  ASSERT_EQ(::stat(left[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SandboxTest, AStaleTemporaryOfTheSameFileGoesAtItsNextWrite) {
  struct Case {
    const char* label;
    size_t writer;       // index into k_writers
    const char* planted;
    int age_seconds;
    enum Kind { File, Folder, Link } kind;
    bool removed;
  };
  const Case cases[] = {
      {"launcher temporary, two minutes old", 1, "work.sh.4242-7.tmp", 120, Case::File, true},
      {"launcher temporary, just made", 1, "work.sh.4242-7.tmp", 5, Case::File, false},
      {"a folder of that name", 1, "work.sh.4242-7.tmp", 120, Case::Folder, false},
      {"a link of that name", 1, "work.sh.4242-7.tmp", 120, Case::Link, false},
      {"another file's temporary", 1, "home.sh.4242-7.tmp", 120, Case::File, false},
      {"not a process and counter", 1, "work.sh.old-7.tmp", 120, Case::File, false},
      {"not a temporary", 1, "work.sh.4242-7.tmp.keep", 120, Case::File, false},
      {"settings temporary, two minutes old", 0, "app-settings.lumivara-tmp-4242-0", 120, Case::File, true},
      {"settings temporary without a counter", 0, "app-settings.lumivara-tmp-4242", 120, Case::File, false},
      {"outside file's temporary", 2, "settings.lumivara-tmp-1-2", 3600, Case::File, true},
  };
  const stdfs::path dir = sandbox.root() / "folder";
  const auto now = static_cast<int64_t>(::time(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    const stdfs::path planted = dir / c.planted;
    switch (c.kind) {
      case Case::File: Sandbox::write(planted, "half"); break;
      case Case::Folder: stdfs::create_directory(planted); break;
      case Case::Link: stdfs::create_symlink("elsewhere", planted); break;
    }
    Sandbox::set_mtime(planted, now - c.age_seconds);
    const WriterCase& writer = k_writers[c.writer];
    ASSERT_TRUE(writer.write(dir / writer.file));
    std::error_code ec;
    EXPECT_EQ(!stdfs::exists(stdfs::symlink_status(planted, ec)), c.removed);
    // Nothing of the write itself is left beside the file.
    size_t entries = 0;
    for (const auto& entry : stdfs::directory_iterator(dir)) entries += entry.path() != planted;
    EXPECT_EQ(entries, 1u);
  }
}
