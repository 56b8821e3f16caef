#include "engine/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/common/text.h"

namespace engine::platform {

namespace stdfs = std::filesystem;

json::Json to_json(const Profile& profile) {
  return json::Json{{"name", profile.name},
                    {"slug", profile.slug},
                    {"app_path", profile.app_path},
                    {"data_path", profile.data_path},
                    {"running", profile.running},
                    {"data_size", profile.data_size},
                    {"tint", json::nullable(profile.tint)},
                    {"created", json::nullable(profile.created)},
                    {"last_active", json::nullable(profile.last_active)},
                    {"session_usage_pct", json::nullable(profile.session_usage_pct)},
                    {"weekly_usage_pct", json::nullable(profile.weekly_usage_pct)},
                    {"claude_config_path", json::nullable(profile.claude_config_path)}};
}

std::string slugify(std::string_view name) {
  // A NUL cannot belong to a name; dropped like punctuation, "work\0…" would stand for Work.
  if (name.find('\0') != std::string_view::npos) return {};
  // After lower-casing the text is valid UTF-8, whose multi-byte sequences hold no ASCII
  // bytes, so walking bytes drops exactly the non-ASCII characters.
  std::string lowered = text::to_lower(name);
  std::string slug;
  bool after_separator = false;
  for (char c : lowered) {
    if (c == ' ' || c == '-' || c == '_') {
      if (!after_separator) slug.push_back('-');
      after_separator = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(c);
      after_separator = false;
    }
  }
  size_t begin = slug.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  return slug.substr(begin, slug.find_last_not_of('-') - begin + 1);
}

std::string_view palette_color(size_t index) { return k_default_palette[index % k_default_palette.size()]; }

std::optional<std::string> resolve_color(std::string_view text) {
  std::string lowered = text::to_lower(text::trim(text));
  for (const auto& named : k_color_names)
    if (lowered == named.name) return std::string(named.hex);
  std::string_view digits = lowered;
  digits.remove_prefix(std::min(digits.find_first_not_of('#'), digits.size()));
  if (digits.size() != 6) return std::nullopt;
  std::string hex;
  for (char c : digits) {
    if (c >= 'a' && c <= 'f') hex.push_back(static_cast<char>(c - 'a' + 'A'));
    else if (c >= '0' && c <= '9') hex.push_back(c);
    else return std::nullopt;
  }
  return hex;
}

// ---- Atomic write ----

std::atomic<uint64_t> WRITE_ATOMIC_SEQ{0};

namespace {

// The umask cannot be read without setting it, and setting it races with other threads.
unsigned current_umask() {
  auto status = fs::read_file("/proc/self/status");
  if (status) {
    size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      const char* digits = status->c_str() + at + 7;
      char* end = nullptr;
      unsigned long value = std::strtoul(digits, &end, 8);
      if (end != digits) return static_cast<unsigned>(value & 0777);
    }
  }
  return 022;
}

}  // namespace

stdfs::path write_atomic_temp_path(const stdfs::path& target, uint64_t seq) {
  return write_atomic_temp_path(target, seq, ::getpid());
}

stdfs::path write_atomic_temp_path(const stdfs::path& target, uint64_t seq, int64_t pid) {
  stdfs::path temp = target;
  temp.replace_extension(fmt("lumivara-tmp-{}-{}", pid, seq));
  return temp;
}

void remove_stale_write_temps(const stdfs::path& target, fs::Leftovers which) {
  // The names say whose they are: the prefix is the target's, the rest the writer's pid and count.
  fs::remove_stale_temps(target.parent_path(), target.filename().replace_extension("lumivara-tmp-").native(), "",
                         which);
}

Status write_atomic(const stdfs::path& path, std::string_view bytes, std::optional<unsigned> mode) {
  const stdfs::path dir = path.parent_path();
  // What a crash left of earlier writes of this file.
  remove_stale_write_temps(path);
  stdfs::path temp = write_atomic_temp_path(path, WRITE_ATOMIC_SEQ.fetch_add(1));
  unsigned final_mode = mode ? *mode & 07777 : 0666 & ~current_umask();
  // Created new and private, so nothing planted at the name is followed or reused and the
  // bytes are never readable by others before they are complete and on disk.
  int fd = TRY(fs::create_new(temp, 0600));
  Status outcome = [&]() -> Status {
    TRY(fs::write_all(fd, bytes));
    if (::fsync(fd) != 0 || ::fchmod(fd, final_mode) != 0) return fail(fs::os_error(errno));
    return {};
  }();
  if (::close(fd) != 0 && outcome) outcome = fail(fs::os_error(errno));
  if (outcome && ::rename(temp.c_str(), path.c_str()) != 0) outcome = fail(fs::os_error(errno));
  if (!outcome) {
    ::unlink(temp.c_str());
    return outcome;
  }
  fs::sync_dir(dir);
  return {};
}

Result<stdfs::path> link_target(const stdfs::path& path) {
  stdfs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    stdfs::path next = stdfs::read_symlink(at, ec);
    if (ec) return fail(fs::os_error(ec));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return fail(fs::os_error(ELOOP));
}

Status replace_file(const stdfs::path& path, std::string_view bytes, std::optional<unsigned> mode) {
  stdfs::path target = TRY(link_target(path));
  if (!mode) {
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  return write_atomic(target, bytes, mode);
}

// ---- Child processes ----

namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return m_fd; }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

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
    ::execve(candidate.c_str(), plan.argv.data(), environ);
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

// ---- Environment, times and profile files ----

stdfs::path home() {
  const char* value = std::getenv("HOME");
  if (!value || !text::is_valid_utf8(value)) return ".";
  return value;
}

std::optional<uint64_t> to_secs(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  if (since < decltype(since)::zero()) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<uint64_t> to_secs(stdfs::file_time_type time) {
  return to_secs(std::chrono::file_clock::to_sys(time));
}

std::optional<stdfs::path> claude_config_dir_for(const stdfs::path& data_dir) {
  std::error_code ec;
  if (!stdfs::is_regular_file(data_dir / ".claude-code-isolated", ec)) return std::nullopt;
  return data_dir / "claude-config";
}

Status set_claude_code_isolation_marker(const stdfs::path& data_dir, bool on) {
  stdfs::path marker = data_dir / ".claude-code-isolated";
  if (on) {
    TRY(fs::create_dirs(data_dir / "claude-config"));
    return fs::write_file(marker, "1");
  }
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return fail(fs::os_error(errno));
  return {};
}

}  // namespace engine::platform
