#pragma once
// A child process stopped at an exact point of its work until the test lets it go on: in this
// PID namespace, or in one of its own under a pid that names no process of the test's namespace,
// as a writer in a sandbox or a container runs beside the test's writers.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace support {

class StoppedChild {
 public:
  enum class Namespace { Same, OwnPid };
  // Called by the work where it stops: it says so and waits to be let go.
  using StopHere = std::function<void()>;

  // Runs `work` in the child; its result is the child's exit status.
  StoppedChild(Namespace ns, const std::function<int(const StopHere& stop_here)>& work) {
    int said[2], gate[2];
    if (::pipe2(said, O_CLOEXEC) != 0 || ::pipe2(gate, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(said[0]);
      ::close(gate[1]);
      if (ns == Namespace::OwnPid) become_process_of_own_pid_namespace(said[1]);
      const int say = said[1], wait_on = gate[0];
      ::_exit(work([say, wait_on] {
        char byte = k_stopped;
        (void)!::write(say, &byte, 1);
        (void)!::read(wait_on, &byte, 1);
      }));
    }
    ::close(said[1]);
    ::close(gate[0]);
    m_said = said[0];
    m_gate = gate[1];
  }
  ~StoppedChild() {
    if (m_gate >= 0) ::close(m_gate);
    if (m_said >= 0) ::close(m_said);
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;

  // Waits until the child stands where it stops; otherwise why not. A text beginning "no PID
  // namespace" says that this machine gives none, for the test to skip with.
  std::optional<std::string> wait_until_stopped() {
    std::string said;
    char byte = 0;
    while (::read(m_said, &byte, 1) == 1 && byte != k_stopped) said.push_back(byte);
    if (byte == k_stopped) return std::nullopt;
    return said.empty() ? "the child ended before it stopped" : said;
  }
  // Lets the child go on and waits for it; its exit status, -1 when it did not exit.
  int let_go() {
    if (m_pid <= 0) return -1;
    ::close(std::exchange(m_gate, -1));
    int status = 0;
    ::waitpid(std::exchange(m_pid, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static constexpr char k_stopped = '\x01';

  // The first pid that names no process here.
  static pid_t free_pid() {
    for (pid_t pid = 2;; ++pid)
      if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
  }

  // Goes on as a process of a PID namespace of its own under such a pid; the processes before it
  // in that namespace wait for it and end with its status.
  static void become_process_of_own_pid_namespace(int said) {
    const pid_t wanted = free_pid();
    if (::unshare(CLONE_NEWPID) != 0) {
      std::string why = std::string("no PID namespace of its own here: ") + std::strerror(errno);
      (void)!::write(said, why.data(), why.size());
      ::_exit(2);
    }
    auto relay = [](pid_t child) {
      int status = 0;
      ::waitpid(child, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    };
    if (pid_t init = ::fork(); init > 0) relay(init);
    // Pids of the new namespace count up from 1, which this process holds.
    for (;;) {
      pid_t child = ::fork();
      if (child == 0) {
        if (::getpid() == wanted) return;
        ::_exit(0);
      }
      if (child == wanted) relay(child);
      ::waitpid(child, nullptr, 0);
      if (child > wanted) ::_exit(4);
    }
  }

  pid_t m_pid = -1;
  int m_said = -1, m_gate = -1;
};

}  // namespace support
