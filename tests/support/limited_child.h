#pragma once
// A child process whose files may grow to a few bytes only, as on a nearly full disk: a write
// past the limit either fails or stops the child right there, so that a test can kill it at that
// very point instead of at a time it guesses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

namespace support {

class LimitedChild {
 public:
  enum class AtLimit {
    Fail,   // the write fails with "File too large"
    Pause,  // the child stops inside the write until it is killed
  };

  // Runs `work` in a forked child; what it returns is handed back by `result`.
  LimitedChild(size_t limit, AtLimit at, const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(fds[0]);
      s_report_fd = fds[1];
      struct sigaction action {};
      action.sa_handler = at == AtLimit::Pause ? &stop_here : SIG_IGN;
      ::sigaction(SIGXFSZ, &action, nullptr);
      struct rlimit files{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &files);
      std::string said = "done: " + work();
      (void)!::write(fds[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    m_from = fds[0];
  }
  ~LimitedChild() {
    if (m_pid > 0) kill();
    if (m_from >= 0) ::close(m_from);
  }
  LimitedChild(const LimitedChild&) = delete;
  LimitedChild& operator=(const LimitedChild&) = delete;

  // With `AtLimit::Pause`: waits until the child stands at the limit; false when it ended first.
  bool wait_until_stopped() {
    char byte = 0;
    return ::read(m_from, &byte, 1) == 1 && byte == k_stopped;
  }

  // Ends the child with SIGKILL, which no clean-up of its own outlives, and reaps it.
  void kill() {
    ::kill(m_pid, SIGKILL);
    reap();
  }

  // What `work` returned, once the child has ended; empty when it never got that far.
  std::string result() {
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(m_from, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    reap();
    return said.starts_with("done: ") ? said.substr(6) : std::string();
  }

 private:
  static constexpr char k_stopped = '!';
  static inline int s_report_fd = -1;

  static void stop_here(int) {
    (void)!::write(s_report_fd, &k_stopped, 1);
    for (;;) ::pause();
  }

  void reap() {
    if (m_pid <= 0) return;
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  int m_pid = -1;
  int m_from = -1;
};

}  // namespace support
