// What every entry of the process runner gives the programs it starts: the exact text of a start
// that fails, only the standard streams open, every signal at its default, the caller's process
// group and session, and a start that copies nothing of the caller.
#include "engine/common/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "kill_points.h"
#include "sandbox.h"

namespace platform = engine::platform;
namespace stdfs = std::filesystem;
using support::FakeSpec;
using support::Sandbox;
using support::SandboxTest;

#ifndef LUMIVARA_START_PROBE
#error "LUMIVARA_START_PROBE must name the program that starts a child through each entry"
#endif

namespace {

// One way of starting a program; the text of its failure, or none once started.
struct Entry {
  const char* name;
  bool waits;  // the program has ended when the start returns
  std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)> start;
};

std::vector<Entry> entries(const stdfs::path& dir) {
  auto text = [](const engine::Status& status) {
    return status ? std::nullopt : std::optional<std::string>(status.error());
  };
  return {
      {"run", true,
       [](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
         auto ran = platform::run(program, args);
         return ran.success ? std::nullopt : std::optional<std::string>(ran.output);
       }},
      {"run_captured", true,
       [](const std::string& program, const std::vector<std::string>& args) -> std::optional<std::string> {
         auto captured = platform::run_captured(program, args);
         if (!captured) return captured.error();
         return captured->success ? std::nullopt : std::optional<std::string>(captured->err);
       }},
      {"spawn_detached_in", false,
       [dir, text](const std::string& program, const std::vector<std::string>& args) {
         return text(platform::spawn_detached_in(program, args, dir));
       }},
      {"spawn_detached", false,
       [text](const std::string& program, const std::vector<std::string>& args) {
         return text(platform::spawn_detached(program, args));
       }},
  };
}

// A script that writes, into the file its first argument names, its signal mask, the signals it
// ignores but SIGQUIT, which bash ignores itself, its open descriptors and its process group and
// session, in one line.
const char* const k_report_script =
    R"(fds=; for f in /proc/$$/fd/*; do [ -L "$f" ] && fds="$fds ${f##*/}"; done
state=; while read -r key value; do case $key in
SigBlk:) state="$state$key $value ";;
SigIgn:) state="$state$key $(printf '%016x' $((0x$value & ~4))) ";; esac; done < /proc/$$/status
read -r -a stat < /proc/$$/stat
printf '%s| fds%s | group %s %s' "$state" "$fds" "${stat[4]}" "${stat[5]}" > "$1.part"
mv "$1.part" "$1")";

// Keeps opening descriptors without close-on-exec, each held a moment, as a library's thread
// may while another thread starts a program.
class Opener {
 public:
  Opener()
      : m_thread([this] {
          std::vector<int> held;
          while (!m_stop) {
            int fd = ::open("/dev/zero", O_RDONLY);
            if (fd >= 0) held.push_back(fd);
            if (held.size() < 16) continue;
            for (int open : held) ::close(open);
            held.clear();
          }
          for (int open : held) ::close(open);
        }) {}
  ~Opener() {
    m_stop = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace

TEST_F(SandboxTest, EveryEntryStartsItsProgramWithOnlyItsStreamsAndDefaultSignals) {
  sandbox.use_real("mv");
  sandbox.fake("report", FakeSpec{.script = k_report_script});
  const std::string expected = "SigBlk: 0000000000000000 SigIgn: 0000000000000000 | fds 0 1 2 | group " +
                               std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0));
  for (const Entry& entry : entries(sandbox.root())) {
    SCOPED_TRACE(entry.name);
    const stdfs::path report = sandbox.root() / (std::string(entry.name) + ".report");
    std::optional<std::string> failed;
    {
      // What the program must not inherit: descriptors another thread opens meanwhile, signals
      // this thread blocks and signals this process ignores.
      Opener opener;
      sigset_t blocked, saved_mask;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGUSR1);
      sigaddset(&blocked, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);
      auto saved_pipe = ::signal(SIGPIPE, SIG_IGN);
      auto saved_hup = ::signal(SIGHUP, SIG_IGN);
      for (int round = 0; round < 5 && !failed; ++round) {
        stdfs::remove(report);
        failed = entry.start("report", {report.string()});
        if (failed) break;
        if (!entry.waits) {
          EXPECT_TRUE(support::eventually([&] { return stdfs::exists(report); }, "the program's report"));
        }
        EXPECT_EQ(Sandbox::read(report), expected) << "round " << round;
      }
      ::signal(SIGHUP, saved_hup);
      ::signal(SIGPIPE, saved_pipe);
      ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    }
    EXPECT_EQ(failed, std::nullopt);
  }
}

TEST_F(SandboxTest, EveryEntryReportsWhyAProgramCouldNotStart) {
  const stdfs::path later = sandbox.root() / "later";
  Sandbox::write(sandbox.bin() / "not-executable", "#!/bin/sh\n");
  Sandbox::write(sandbox.bin() / "no-format", "\x7f" "ELF but nothing more");
  ::chmod((sandbox.bin() / "no-format").c_str(), 0755);
  Sandbox::write(sandbox.bin() / "no-interpreter", "#!/nonexistent/interpreter\n");
  ::chmod((sandbox.bin() / "no-interpreter").c_str(), 0755);
  stdfs::create_directories(sandbox.bin() / "a-folder");
  // A program that one folder of PATH holds without leave to run it and a later one holds runnable
  // is started from the later one, as a shell would.
  Sandbox::write(sandbox.bin() / "shadowed", "#!/bin/sh\n");
  sandbox.fake_at(later / "shadowed");
  sandbox.set_env("PATH", std::string(std::getenv("PATH")) + ":" + later.string());
  struct Case {
    const char* program;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no-such-program", "No such file or directory"},
      {"/nonexistent/tool", "No such file or directory"},
      {"not-executable", "Permission denied"},
      {"no-format", "Exec format error"},
      {"no-interpreter", "No such file or directory"},
      {"a-folder", "Permission denied"},
      {"", "No such file or directory"},
      {"shadowed", std::nullopt},
  };
  for (const Entry& entry : entries(sandbox.root()))
    for (const Case& c : cases) EXPECT_EQ(entry.start(c.program, {}), c.error) << entry.name << ": " << c.program;
  EXPECT_EQ(sandbox.wait_for_calls(later / "shadowed", 4).size(), 4u);
}

TEST_F(SandboxTest, ADetachedStartInAFolderThatIsNotThereSaysSo) {
  sandbox.fake("tool");
  Sandbox::write(sandbox.root() / "a-file", "");
  struct Case {
    stdfs::path dir;
    const char* error;
  };
  const Case cases[] = {
      {sandbox.root() / "missing", "No such file or directory"},
      {sandbox.root() / "missing" / "deeper", "No such file or directory"},
      {sandbox.root() / "a-file", "Not a directory"},
      {sandbox.root() / "a-file" / "below", "Not a directory"},
  };
  for (const Case& c : cases) {
    auto started = platform::spawn_detached_in("tool", {}, c.dir);
    ASSERT_FALSE(started) << c.dir;
    EXPECT_EQ(started.error(), c.error) << c.dir;
  }
  EXPECT_TRUE(sandbox.calls("tool").empty());
}

TEST_F(SandboxTest, RunCapturesAProgramWhileThisProcessHasNoStandardStreams) {
  sandbox.fake("tool", FakeSpec{.script = R"(read -r line; printf "out rc=$?"; printf err >&2)"});
  int saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 3; ++i) ::close(i);
  auto captured = platform::run_captured("tool", {});
  for (int i = 0; i < 3; ++i) {
    ::dup2(saved[i], i);
    ::close(saved[i]);
  }
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_TRUE(captured->success);
  EXPECT_EQ(captured->out, "out rc=1");
  EXPECT_EQ(captured->err, "err");
}

namespace {

// One system call of strace's log of one thread or process.
struct Traced {
  std::string call;   // "clone", "clone3", "fork", "vfork" or "execve"
  std::string flags;  // of a clone
  std::string path;   // of an execve
  bool ok = false;    // it returned without an error
};

// The calls of strace's `-ff` logs, by the thread or process they came from.
std::map<int, std::vector<Traced>> read_traces(const stdfs::path& folder, const std::string& stem) {
  std::map<int, std::vector<Traced>> traces;
  const std::regex line_form(R"(^(clone3?|fork|vfork|execve)\((.*)\) += (-?\d+).*$)");
  const std::regex flags_form(R"(flags=([A-Z0-9_|]+))");
  const std::regex path_form(R"re(^"([^"]*)")re");
  for (const auto& file : stdfs::directory_iterator(folder)) {
    const std::string name = file.path().filename().string();
    if (!name.starts_with(stem + ".")) continue;
    auto& calls = traces[std::stoi(name.substr(stem.size() + 1))];
    std::ifstream lines(file.path());
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_match(line, match, line_form)) continue;
      Traced traced{match[1], "", "", std::stol(match[3]) >= 0};
      const std::string arguments = match[2];
      if (std::smatch flags; std::regex_search(arguments, flags, flags_form)) traced.flags = flags[1];
      if (std::smatch path; std::regex_search(arguments, path, path_form)) traced.path = path[1];
      calls.push_back(std::move(traced));
    }
  }
  return traces;
}

bool has_flag(const std::string& flags, const std::string& flag) {
  std::istringstream words(flags);
  for (std::string word; std::getline(words, word, '|');)
    if (word == flag) return true;
  return false;
}

}  // namespace

TEST_F(SandboxTest, NoEntryStartsAProgramByCopyingThisProcess) {
  if (auto why = support::kill_points_unavailable(sandbox)) GTEST_SKIP() << *why;
  const stdfs::path logs = sandbox.root() / "traces";
  stdfs::create_directories(logs);
  const support::Ran ran = support::run({"strace", "-ff", "-qq", "-o", (logs / "probe").string(), "-e",
                                         "trace=clone,clone3,fork,vfork,execve", LUMIVARA_START_PROBE, "/bin/true"},
                                        sandbox.root());
  ASSERT_EQ(ran.status, 0) << ran.output;
  // The probe's own calls: those of the process that became the probe, its threads, and the
  // processes it made up to the program each became. A start that shares the probe's memory until
  // the program runs is a clone with CLONE_VM and CLONE_VFORK; one made by fork has neither.
  int starts = 0;
  for (const auto& [pid, calls] : read_traces(logs, "probe")) {
    bool probe_runs = true;
    for (const Traced& call : calls) {
      if (call.call == "execve") {
        if (call.ok) probe_runs = call.path == LUMIVARA_START_PROBE;
        continue;
      }
      if (!probe_runs) continue;
      EXPECT_TRUE(call.call == "clone" || call.call == "clone3") << pid << " called " << call.call;
      if (has_flag(call.flags, "CLONE_THREAD")) continue;
      EXPECT_TRUE(has_flag(call.flags, "CLONE_VM") && has_flag(call.flags, "CLONE_VFORK"))
          << pid << " made a process with " << call.flags;
      ++starts;
    }
  }
  // Two programs run to their end, and two detached ones, each through a middle process.
  EXPECT_EQ(starts, 6);
}
