// A stand-in for an outside program. Its behaviour comes from "<own path>.spec" and every
// start, signal and exit is appended to "<own path>.log", so tests can see exactly what the
// system ran. It is a compiled program so that it shows up in /proc under its own name.
//
// Both files hold NUL-terminated tokens. The spec holds key/value pairs: stdout, stderr,
// status, env (a variable name to record, repeatable), script (bash run with the program's
// arguments once the call is logged), stay (keep running until a signal), ignore_term,
// child (an extra argument for one child started with the same arguments; like the helper
// processes of a real application, the child ends when its parent ends).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_log;
std::vector<std::pair<std::string, std::string>> g_spec;
bool g_ignore_term = false;

std::string read_all(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void append_log(const std::string& record) {
  int fd = open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, record.data(), record.size());
  (void)ignored;
  close(fd);
}

void token(std::string& out, const std::string& t) {
  out += t;
  out.push_back('\0');
}

void on_signal(int sig) {
  // Only async-signal-safe steps here: one write of a prepared record.
  const char* name = sig == SIGTERM ? "TERM" : sig == SIGINT ? "INT" : sig == SIGHUP ? "HUP" : "OTHER";
  char record[96];
  size_t len = 0;
  auto put = [&](const char* s) {
    size_t n = strlen(s);
    memcpy(record + len, s, n + 1);
    len += n + 1;
  };
  char pid[24];
  int p = getpid(), k = 0;
  char rev[24];
  do { rev[k++] = static_cast<char>('0' + p % 10); p /= 10; } while (p);
  for (int i = 0; i < k; ++i) pid[i] = rev[k - 1 - i];
  pid[k] = 0;
  put("signal");
  put(pid);
  put(name);
  int fd = open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = write(fd, record, len);
    (void)ignored;
    close(fd);
  }
  if (sig == SIGTERM && g_ignore_term) return;
  _exit(128 + sig);
}

std::vector<std::string> spec_values(const std::string& key) {
  std::vector<std::string> out;
  for (auto& [k, v] : g_spec)
    if (k == key) out.push_back(v);
  return out;
}

std::string spec_value(const std::string& key) {
  auto all = spec_values(key);
  return all.empty() ? std::string() : all.back();
}

}  // namespace

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 127;
  self[n] = 0;
  g_log = std::string(self) + ".log";
  std::string spec = read_all(std::string(self) + ".spec");
  for (size_t pos = 0; pos < spec.size();) {
    size_t a = spec.find('\0', pos);
    if (a == std::string::npos) break;
    size_t b = spec.find('\0', a + 1);
    if (b == std::string::npos) break;
    g_spec.emplace_back(spec.substr(pos, a - pos), spec.substr(a + 1, b - a - 1));
    pos = b + 1;
  }
  g_ignore_term = !spec_value("ignore_term").empty();
  bool stay = !spec_value("stay").empty();

  if (stay) {
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
  }

  std::string record;
  token(record, "call");
  token(record, std::to_string(getpid()));
  token(record, std::to_string(argc));
  for (int i = 0; i < argc; ++i) token(record, argv[i]);
  char cwd[PATH_MAX];
  token(record, getcwd(cwd, sizeof cwd) ? cwd : "");
  auto names = spec_values("env");
  token(record, std::to_string(names.size()));
  for (auto& name : names) {
    const char* value = getenv(name.c_str());
    token(record, name);
    token(record, value ? "1" : "0");
    token(record, value ? value : "");
  }
  append_log(record);

  bool is_child = false;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--type=", 7) == 0) is_child = true;
  std::string child_arg = spec_value("child");
  if (!child_arg.empty() && !is_child) {
    pid_t parent = getpid();
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      std::vector<char*> child_argv(argv, argv + argc);
      child_argv.push_back(child_arg.data());
      child_argv.push_back(nullptr);
      execv(self, child_argv.data());
      _exit(127);
    }
  }

  std::string out = spec_value("stdout"), err = spec_value("stderr");
  if (!out.empty()) { ssize_t ignored = write(1, out.data(), out.size()); (void)ignored; }
  if (!err.empty()) { ssize_t ignored = write(2, err.data(), err.size()); (void)ignored; }

  std::string script = spec_value("script");
  if (!script.empty()) {
    std::vector<char*> bash_argv{const_cast<char*>("/bin/bash"), const_cast<char*>("-c"), script.data(), argv[0]};
    for (int i = 1; i < argc; ++i) bash_argv.push_back(argv[i]);
    bash_argv.push_back(nullptr);
    execv("/bin/bash", bash_argv.data());
    return 127;
  }

  if (stay)
    for (;;) pause();
  std::string status = spec_value("status");
  return status.empty() ? 0 : atoi(status.c_str());
}
