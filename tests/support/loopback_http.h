#pragma once
// A plain HTTP server on 127.0.0.1 for the tests of the CLI side's curl requests: canned answers
// per method and path, and a record of every request it received.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef LUMIVARA_FIXTURES
#error "LUMIVARA_FIXTURES must name the fixture directory"
#endif

namespace support {

// The search path the test program started with, before a sandbox replaced it.
inline const std::string k_host_path = [] {
  const char* path = getenv("PATH");
  return std::string(path ? path : "/usr/bin:/bin");
}();

class LoopbackHttp {
 public:
  LoopbackHttp() {
    // Not under TMPDIR: the sandbox points that at a folder whose contents the tests check.
    std::string pattern = "/tmp/lumivara-http-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    m_dir = pattern;
    m_routes_json = nlohmann::json::object();
    save_routes();
    int out[2];
    if (pipe(out) != 0) return;
    std::string script = std::string(LUMIVARA_FIXTURES) + "/cli/http_server.py";
    std::string routes = routes_path().string(), log = log_path().string();
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      setenv("PATH", k_host_path.c_str(), 1);
      execlp("python3", "python3", script.c_str(), routes.c_str(), log.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    if (!port.empty()) m_base = "http://127.0.0.1:" + port;
  }

  ~LoopbackHttp() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }

  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // "http://127.0.0.1:<port>", empty when the server did not start.
  const std::string& base() const { return m_base; }

  // Answers `method` `path` with this status and body from now on.
  void route(const std::string& method, const std::string& path, int status, const std::string& body) {
    m_routes_json[method + " " + path] = {{"status", status}, {"body", body}};
    save_routes();
  }

  // Every request received so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path routes_path() const { return m_dir / "routes.json"; }
  std::filesystem::path log_path() const { return m_dir / "requests.log"; }
  void save_routes() {
    // Replaced whole, so the server never reads half a file.
    std::filesystem::path temp = m_dir / "routes.json.tmp";
    std::ofstream(temp) << m_routes_json.dump();
    std::filesystem::rename(temp, routes_path());
  }

  std::filesystem::path m_dir;
  nlohmann::json m_routes_json;
  pid_t m_pid = -1;
  std::string m_base;
};

}  // namespace support
