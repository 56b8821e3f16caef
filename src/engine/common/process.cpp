#include "engine/common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "engine/common/fs.h"
#include "engine/common/text.h"

namespace engine::platform {

namespace stdfs = std::filesystem;

namespace {

// The names `set_for_this_process_only` set, which no child inherits.
struct Withheld {
  std::mutex mutex;
  std::vector<std::string> names;
};
Withheld WITHHELD;

std::vector<std::string> withheld_names() {
  std::lock_guard lock(WITHHELD.mutex);
  return WITHHELD.names;
}

// `environ` without the entries of `names`.
std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    const bool withheld = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
    });
    if (!withheld) out.emplace_back(text);
  }
  return out;
}

using fs::UniqueFd;

Result<UniqueFd> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return fail(fs::os_error(errno));
  return UniqueFd(fd);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fs::os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the child needs, prepared before the fork: after it only async-signal-safe
// calls are allowed, since other threads may hold locks the child would inherit.
struct ChildPlan {
  std::vector<std::string> candidates;  // where to look for the program, in order
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;  // empty: this process's own environment
  const char* dir = nullptr;
  int streams[3] = {-1, -1, -1};  // become standard input, output and error
  int error_fd = -1;              // receives errno when the child cannot start the program
  int max_fd = 1024;
};

ChildPlan plan_child(const stdfs::path& program, const std::vector<std::string>& args) {
  ChildPlan plan;
  const std::string& name = program.native();
  if (name.empty()) {
    // Nothing to run; an empty candidate list reports ENOENT like execvp.
  } else if (name.find('/') != std::string::npos) {
    plan.candidates.push_back(name);
  } else {
    const char* path_var = std::getenv("PATH");
    std::string search = path_var ? path_var : "/bin:/usr/bin";
    size_t pos = 0;
    for (;;) {
      size_t colon = search.find(':', pos);
      std::string dir = search.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      plan.candidates.push_back(dir.empty() ? name : dir + "/" + name);
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  plan.arg_storage.push_back(name);
  plan.arg_storage.insert(plan.arg_storage.end(), args.begin(), args.end());
  for (auto& arg : plan.arg_storage) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  // Copied only when there is something to leave out; otherwise the child takes `environ`.
  if (const std::vector<std::string> names = withheld_names(); !names.empty()) {
    plan.env_storage = environment_without(names);
    for (auto& entry : plan.env_storage) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
  }
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    plan.max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  return plan;
}

[[noreturn]] void child_fail(int error_fd, int err) {
  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: standard streams, no other descriptors, the working directory,
// default signal dispositions and an empty signal mask, then the program.
[[noreturn]] void exec_child(const ChildPlan& plan) {
  // Everything is lifted above 2 first, so that placing one stream cannot overwrite another
  // stream's source or the error pipe.
  int error_fd = ::fcntl(plan.error_fd, F_DUPFD_CLOEXEC, 3);
  if (error_fd < 0) child_fail(plan.error_fd, errno);
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(plan.streams[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) child_fail(error_fd, errno);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(moved[i], i) < 0) child_fail(error_fd, errno);
  // Every other descriptor closes at exec; the error pipe must stay open until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd)
      if (fd != error_fd) ::close(fd);
  }
  if (plan.dir && ::chdir(plan.dir) != 0) child_fail(error_fd, errno);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The search of execvp, without its allocations: a program that is not in one directory
  // is looked for in the next, and one found but not executable is reported as such.
  int err = ENOENT;
  bool denied = false;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp.empty() ? environ : plan.envp.data());
    err = errno;
    bool not_here = err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT;
    if (err == EACCES) denied = true;
    else if (!not_here) child_fail(error_fd, err);
  }
  child_fail(error_fd, denied ? EACCES : err);
}

// Forks with every signal blocked, so the child runs none of the parent's handlers before it
// has reset them; returns what fork returned (0 in the child).
template <class InChild>
pid_t fork_child(InChild&& in_child) {
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) in_child();
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return pid;
}

// Waits for the end of the error pipe: nothing when the program was started, else its errno.
std::optional<int> read_start_error(int error_fd) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(error_fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof err) return err;
  return std::nullopt;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Reads both pipes to their end at the same time, so a child filling one never blocks.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

Result<Captured> run_captured(const stdfs::path& program, const std::vector<std::string>& args) {
  UniqueFd null_in = TRY(open_null(O_RDONLY));
  Pipe out = TRY(make_pipe());
  Pipe err = TRY(make_pipe());
  Pipe start = TRY(make_pipe());
  ChildPlan plan = plan_child(program, args);
  plan.streams[0] = null_in.get();
  plan.streams[1] = out.write.get();
  plan.streams[2] = err.write.get();
  plan.error_fd = start.write.get();

  pid_t pid = fork_child([&] { exec_child(plan); });
  if (pid < 0) return fail(fs::os_error(errno));
  null_in.reset();
  out.write.reset();
  err.write.reset();
  start.write.reset();
  if (auto start_error = read_start_error(start.read.get())) {
    wait_for(pid);
    return fail(fs::os_error(*start_error));
  }
  std::string out_bytes, err_bytes;
  drain(out.read.get(), err.read.get(), out_bytes, err_bytes);
  // Should draining have stopped early, a child still writing must not block the wait below.
  out.read.reset();
  err.read.reset();
  int status = wait_for(pid);
  bool success = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return Captured{success, text::lossy_utf8(out_bytes), text::lossy_utf8(err_bytes)};
}

RunOutput run(const stdfs::path& program, const std::vector<std::string>& args) {
  auto result = run_captured(program, args);
  if (!result) return RunOutput{false, std::move(result).error()};
  return RunOutput{result->success, std::move(result->out) + result->err};
}

Result<std::optional<stdfs::path>> find_program(std::string_view program) {
  auto found = TRY(could_not("run which", run_captured("which", {std::string(program)})));
  if (!found.success) return std::nullopt;
  std::string_view line = found.out;
  line = text::trim(line.substr(0, line.find('\n')));
  if (line.empty() || !fs::is_regular_file(stdfs::path(line))) return std::nullopt;
  return stdfs::path(line);
}

namespace {

// Starts the program and leaves it to init. `dir` null keeps the working directory; `null_streams`
// false gives it this process's standard streams.
Status spawn_orphan(const stdfs::path& program, const std::vector<std::string>& args, const char* dir,
                    bool null_streams) {
  // A standard stream this process lacks goes to the null device: the descriptors opened below
  // may take its number, and the start pipe handed on as a stream would keep the wait for the
  // start open for as long as the program runs.
  bool inherit[3];
  for (int i = 0; i < 3; ++i) inherit[i] = !null_streams && ::fcntl(i, F_GETFD) != -1;
  UniqueFd null_io = TRY(open_null(O_RDWR));
  Pipe start = TRY(make_pipe());
  ChildPlan plan = plan_child(program, args);
  for (int i = 0; i < 3; ++i) plan.streams[i] = inherit[i] ? i : null_io.get();
  plan.dir = dir;
  plan.error_fd = start.write.get();

  // The middle process exits at once and is reaped here; the program is left to init, so no
  // zombie stays behind and SIGCHLD keeps its default for the waits of `run`.
  pid_t middle = fork_child([&] {
    pid_t pid = ::fork();
    if (pid == 0) exec_child(plan);
    if (pid < 0) child_fail(plan.error_fd, errno);
    ::_exit(0);
  });
  if (middle < 0) return fail(fs::os_error(errno));
  null_io.reset();
  start.write.reset();
  auto start_error = read_start_error(start.read.get());
  wait_for(middle);
  if (start_error) return fail(fs::os_error(*start_error));
  return {};
}

}  // namespace

Status spawn_detached_in(const stdfs::path& program, const std::vector<std::string>& args, const stdfs::path& dir) {
  return spawn_orphan(program, args, dir.c_str(), true);
}

Status spawn_detached(const stdfs::path& program, const std::vector<std::string>& args) {
  return spawn_orphan(program, args, nullptr, false);
}

void set_for_this_process_only(const char* name, const char* value) {
  if (std::getenv(name)) return;
  if (::setenv(name, value, 0) != 0) return;
  std::lock_guard lock(WITHHELD.mutex);
  WITHHELD.names.emplace_back(name);
}

std::vector<std::string> child_environment() { return environment_without(withheld_names()); }

}  // namespace engine::platform
