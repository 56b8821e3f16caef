#pragma once
// A test server of the fixtures run by python3 on 127.0.0.1 with a private folder of its own:
// started with its arguments, its port read from its first line, stopped and its folder removed
// at the end.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef LUMIVARA_FIXTURES
#error "LUMIVARA_FIXTURES must name the fixture directory"
#endif

namespace support {

// The search path the test program started with, before a sandbox replaced it.
inline const std::string k_host_path = [] {
  const char* path = getenv("PATH");
  return std::string(path ? path : "/usr/bin:/bin");
}();

class LoopbackServer {
 public:
  // The folder is made at once, so a server's files can be put there before it starts.
  LoopbackServer() {
    // Not under TMPDIR: the sandbox points that at a folder whose contents the tests check.
    std::string pattern = "/tmp/lumivara-server-XXXXXX";
    if (mkdtemp(pattern.data())) m_dir = pattern;
  }

  ~LoopbackServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Empty when it could not be made.
  const std::filesystem::path& dir() const { return m_dir; }

  // Runs the fixture script (a path below the fixture directory) with these arguments and
  // returns the port it prints, empty when it did not start.
  std::string start(const std::string& script, const std::vector<std::string>& args) {
    int out[2];
    if (m_dir.empty() || pipe(out) != 0) return "";
    std::vector<std::string> argv{"python3", std::string(LUMIVARA_FIXTURES) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      setenv("PATH", k_host_path.c_str(), 1);
      execvp("python3", pointers.data());
      _exit(127);
    }
    close(out[1]);
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    return port;
  }

 private:
  std::filesystem::path m_dir;
  pid_t m_pid = -1;
};

}  // namespace support
