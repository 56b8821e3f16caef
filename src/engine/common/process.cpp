#include "engine/common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Everything the child needs, prepared before it starts. The child runs in this process's memory
// until the program takes its place, so it makes system calls alone: an allocation or a lock
// could meet another thread's.
struct ChildPlan {
  std::vector<std::string> candidates;  // where to look for the program, in order
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;  // empty: this process's own environment
  const char* dir = nullptr;
  int streams[3] = {-1, -1, -1};  // become standard input, output and error
  int error = 0;                  // the child's errno when it cannot start the program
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

[[noreturn]] void child_fail(ChildPlan& plan, int err) {
  plan.error = err;
  ::_exit(127);
}

// Runs in the child: standard streams, no other descriptors, the working directory, default
// signal dispositions and an empty signal mask, then the program.
[[noreturn]] void exec_child(ChildPlan& plan) {
  // Everything is lifted above 2 first, so that placing one stream cannot overwrite another
  // stream's source.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(plan.streams[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) child_fail(plan, errno);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(moved[i], i) < 0) child_fail(plan, errno);
  // Every other descriptor closes at exec, also one another thread opened meanwhile without
  // close-on-exec: the child has the descriptor table as it was when it started.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) ::close(fd);
  }
  if (plan.dir && ::chdir(plan.dir) != 0) child_fail(plan, errno);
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
    else if (!not_here) child_fail(plan, err);
  }
  child_fail(plan, denied ? EACCES : err);
}

int run_child(void* plan) { exec_child(*static_cast<ChildPlan*>(plan)); }

// The signal mask as the kernel takes it: every signal, glibc's own among them.
constexpr size_t k_kernel_sigset = (_NSIG - 1) / 8;
// The stack of a child until its program takes over: a few frames of system calls.
constexpr size_t k_child_stack = 64 * 1024;

// Starts `run(arg)` in a child that shares this process's memory, on a stack of its own, while
// the calling thread waits until the child has started its program or ended, as posix_spawn's
// child does: nothing of this process is copied, where a fork would copy the page tables of all
// of it (hundreds of MiB in the window) for every child. posix_spawn itself is not used since it
// starts the program with two of glibc's own signals ignored. Every signal stays blocked until
// the child has reset it, so the child runs none of this process's handlers. Makes system calls
// alone, so that a child may call it too. Returns 0 or the errno of what failed.
int start_sharing_memory(int (*run)(void*), void* arg, pid_t& pid) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = k_child_stack + page;
  void* stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // The lowest page guards against running off the stack.
  ::mprotect(stack, page, PROT_NONE);
  sigset_t all, saved;
  std::memset(&all, 0xff, sizeof all);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, k_kernel_sigset);
  pid = ::clone(run, static_cast<char*>(stack) + size, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
  const int err = pid < 0 ? errno : 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, k_kernel_sigset);
  ::munmap(stack, size);
  return err;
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
  ChildPlan plan = plan_child(program, args);
  plan.streams[0] = null_in.get();
  plan.streams[1] = out.write.get();
  plan.streams[2] = err.write.get();

  pid_t pid;
  if (int failed = start_sharing_memory(run_child, &plan, pid)) return fail(fs::os_error(failed));
  if (plan.error) {
    wait_for(pid);
    return fail(fs::os_error(plan.error));
  }
  null_in.reset();
  out.write.reset();
  err.write.reset();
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

std::optional<stdfs::path> look_up_program(std::string_view program) {
  auto found = find_program(program);
  if (found) return *found;
  // Every look-up fails alike until `which` is back: once is enough to tell why nothing is found.
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    std::fprintf(stderr, "lumivara: programs cannot be looked up on PATH: %s\n", found.error().c_str());
  return std::nullopt;
}

namespace {

// The middle process of a detached start: starts the program and ends at once.
int run_middle(void* arg) {
  auto& plan = *static_cast<ChildPlan*>(arg);
  pid_t pid;
  if (int err = start_sharing_memory(run_child, &plan, pid)) plan.error = err;
  // A program that could not start is reaped here rather than left to init.
  else if (plan.error) ::waitpid(pid, nullptr, 0);
  ::_exit(0);
}

// Starts the program and leaves it to init. `dir` null keeps the working directory; `null_streams`
// false gives it this process's standard streams.
Status spawn_orphan(const stdfs::path& program, const std::vector<std::string>& args, const char* dir,
                    bool null_streams) {
  // A standard stream this process lacks goes to the null device, whose descriptor may take its
  // number.
  bool inherit[3];
  for (int i = 0; i < 3; ++i) inherit[i] = !null_streams && ::fcntl(i, F_GETFD) != -1;
  UniqueFd null_io = TRY(open_null(O_RDWR));
  ChildPlan plan = plan_child(program, args);
  for (int i = 0; i < 3; ++i) plan.streams[i] = inherit[i] ? i : null_io.get();
  plan.dir = dir;

  // The middle process ends once the program has started and is reaped here; the program is left
  // to init, so no zombie stays behind and SIGCHLD keeps its default for the waits of `run`.
  pid_t middle;
  if (int err = start_sharing_memory(run_middle, &plan, middle)) return fail(fs::os_error(err));
  wait_for(middle);
  if (plan.error) return fail(fs::os_error(plan.error));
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
