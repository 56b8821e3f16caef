#pragma once
// A plain HTTP server on 127.0.0.1 for the tests of the CLI side's curl requests: canned answers
// per method and path, and a record of every request it received.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_server.h"

namespace support {

class LoopbackHttp {
 public:
  LoopbackHttp() : m_dir(m_server.dir()) {
    if (m_dir.empty()) return;
    m_routes_json = nlohmann::json::object();
    save_routes();
    std::string port = m_server.start("cli/http_server.py", {routes_path().string(), log_path().string()});
    if (!port.empty()) m_base = "http://127.0.0.1:" + port;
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

  LoopbackServer m_server;
  std::filesystem::path m_dir;
  nlohmann::json m_routes_json;
  std::string m_base;
};

}  // namespace support
