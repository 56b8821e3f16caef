#include "sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.h"

#ifndef LUMIVARA_FAKE_PROGRAM
#error "LUMIVARA_FAKE_PROGRAM must name the compiled fake program"
#endif

namespace support {

namespace {

// Tools the generated scripts and the engine rely on; everything else must be asked for.
const char* const k_default_tools[] = {"bash", "sh", "env", "kill", "cat", "basename", "dirname", "which", "curl",
                                     "sleep", "mkdir", "rm", "ls", "true", "false", "printf", "flock"};

// Variables a test must never inherit from the machine it runs on.
const char* const k_cleared_vars[] = {"TERMINAL", "CLAUDE_CLI_BIN", "XDG_CURRENT_DESKTOP", "APPIMAGE",
                                    "USERPROFILE", "CLAUDE_CONFIG_DIR", "CLAUDE_USER_DATA_DIR",
                                    "CLAUDE_CODE_CHILD_SESSION", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
                                    "CURL_HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CACHE_HOME"};

std::optional<stdfs::path> find_on_host(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    stdfs::path candidate = stdfs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> tokens(const std::string& bytes) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\0', pos);
    if (end == std::string::npos) break;
    out.push_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

void spec_pair(std::string& out, const std::string& key, const std::string& value) {
  out += key;
  out.push_back('\0');
  out += value;
  out.push_back('\0');
}

}  // namespace

Sandbox::Sandbox() {
  std::string pattern = (stdfs::temp_directory_path() / "lumivara-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("cannot create the test sandbox");
  m_root = stdfs::canonical(made);
  for (auto dir : {home(), data_home(), config_home(), tmp(), bin(), m_root / "tools"}) stdfs::create_directories(dir);
  set_env("HOME", home());
  set_env("XDG_DATA_HOME", data_home());
  set_env("XDG_CONFIG_HOME", config_home());
  set_env("TMPDIR", tmp());
  // The runtime directory is the user's alone, as a login session makes it.
  stdfs::create_directories(runtime_dir());
  stdfs::permissions(runtime_dir(), stdfs::perms::owner_all);
  set_env("XDG_RUNTIME_DIR", runtime_dir());
  set_env("PATH", bin().string() + ":" + (m_root / "tools").string());
  for (const char* name : k_cleared_vars) unset_env(name);
  for (const char* tool : k_default_tools) use_real(tool);
}

Sandbox::~Sandbox() {
  kill_fakes();
  for (auto& [name, value] : m_saved_env) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::error_code ec;
  // Children may still be writing; make every directory writable so removal cannot fail.
  for (auto it = stdfs::recursive_directory_iterator(m_root, stdfs::directory_options::skip_permission_denied, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(m_root.c_str(), 0700);
  stdfs::remove_all(m_root, ec);
}

void Sandbox::remember(const std::string& name) {
  if (m_saved_env.count(name)) return;
  const char* value = getenv(name.c_str());
  m_saved_env[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void Sandbox::set_env(const std::string& name, const std::string& value) {
  remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void Sandbox::unset_env(const std::string& name) {
  remember(name);
  unsetenv(name.c_str());
}

void Sandbox::use_real(const std::string& name) {
  auto found = find_on_host(name);
  if (!found) return;
  stdfs::path link = m_root / "tools" / name;
  std::error_code ec;
  stdfs::create_symlink(*found, link, ec);
}

stdfs::path Sandbox::fake(const std::string& name, const FakeSpec& spec) { return fake_at(bin() / name, spec); }

stdfs::path Sandbox::fake_at(const stdfs::path& path, const FakeSpec& spec) {
  stdfs::create_directories(path.parent_path());
  std::error_code ec;
  stdfs::remove(path, ec);
  stdfs::copy_file(LUMIVARA_FAKE_PROGRAM, path, stdfs::copy_options::overwrite_existing);
  chmod(path.c_str(), 0755);
  std::string bytes;
  spec_pair(bytes, "stdout", spec.stdout_text);
  spec_pair(bytes, "stderr", spec.stderr_text);
  spec_pair(bytes, "status", std::to_string(spec.status));
  for (auto& name : spec.record_env) spec_pair(bytes, "env", name);
  if (!spec.script.empty()) spec_pair(bytes, "script", spec.script);
  if (spec.stay) spec_pair(bytes, "stay", "1");
  if (spec.ignore_term) spec_pair(bytes, "ignore_term", "1");
  if (!spec.child_arg.empty()) spec_pair(bytes, "child", spec.child_arg);
  write(path.string() + ".spec", bytes);
  stdfs::remove(path.string() + ".log", ec);
  m_fakes.push_back(path);
  return path;
}

void Sandbox::kill_fakes() const {
  for (const auto& fake : m_fakes) {
    for (const auto& call : calls(fake)) {
      // Only a process that still runs this fake: its id may have gone to another program.
      std::error_code ec;
      std::string exe = stdfs::read_symlink("/proc/" + std::to_string(call.pid) + "/exe", ec).string();
      if (ec) continue;
      if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
      if (exe == fake.string()) ::kill(call.pid, SIGKILL);
    }
  }
}

stdfs::path Sandbox::resolve(const stdfs::path& fake_path_or_name) const {
  return fake_path_or_name.has_parent_path() ? fake_path_or_name : bin() / fake_path_or_name;
}

namespace {

struct Log {
  std::vector<Call> calls;
  std::vector<Signal> signals;
};

Log parse_log(const std::string& bytes) {
  Log log;
  auto t = tokens(bytes);
  size_t i = 0;
  auto take = [&]() -> std::string { return i < t.size() ? t[i++] : std::string(); };
  while (i < t.size()) {
    std::string kind = take();
    if (kind == "call") {
      Call call;
      call.pid = std::atoi(take().c_str());
      int argc = std::atoi(take().c_str());
      for (int k = 0; k < argc; ++k) call.argv.push_back(take());
      call.cwd = take();
      int envc = std::atoi(take().c_str());
      for (int k = 0; k < envc; ++k) {
        std::string name = take();
        bool set = take() == "1";
        std::string value = take();
        call.env[name] = set ? std::optional<std::string>(value) : std::nullopt;
      }
      log.calls.push_back(std::move(call));
    } else if (kind == "signal") {
      int pid = std::atoi(take().c_str());
      log.signals.push_back({pid, take()});
    }
  }
  return log;
}

}  // namespace

std::vector<Call> Sandbox::calls(const stdfs::path& fake_path_or_name) const {
  return parse_log(read(resolve(fake_path_or_name).string() + ".log")).calls;
}

std::vector<Signal> Sandbox::signals(const stdfs::path& fake_path_or_name) const {
  return parse_log(read(resolve(fake_path_or_name).string() + ".log")).signals;
}

std::vector<Call> Sandbox::wait_for_calls(const stdfs::path& fake_path_or_name, size_t count, double seconds) const {
  std::vector<Call> got;
  // The caller judges what came; a shortfall is its failure to report.
  (void)eventually([&] { return (got = calls(fake_path_or_name)).size() >= count; }, "the fake's starts",
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
  return got;
}

void Sandbox::write(const stdfs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Sandbox::read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Sandbox::set_mtime(const stdfs::path& path, int64_t seconds, long nanoseconds) {
  struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                              {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

int ended_process() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

Ran run(const std::vector<std::string>& argv, const stdfs::path& cwd) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  Ran ran;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) ran.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) ran.signal = WTERMSIG(status);
  return ran;
}

}  // namespace support
