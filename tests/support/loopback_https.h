#pragma once
// An HTTPS server on 127.0.0.1 with a certificate made for this run, trusted only by the tests
// that are handed its authority file: serves the files put under its document root and logs
// the path of every request.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace support {

class LoopbackHttps {
 public:
  LoopbackHttps() : m_dir(m_server.dir()) {
    if (m_dir.empty()) return;
    std::filesystem::create_directories(docroot());
    std::string key = (m_dir / "key.pem").string();
    std::string make_cert = "PATH='" + k_host_path +
                            "' openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key + "' -out '" + ca().string() + "' 2>/dev/null";
    if (std::system(make_cert.c_str()) != 0) return;
    std::string port =
        m_server.start("update/https_server.py", {ca().string(), key, docroot().string(), log_path().string()});
    if (!port.empty()) m_base = "https://127.0.0.1:" + port;
  }

  LoopbackHttps(const LoopbackHttps&) = delete;
  LoopbackHttps& operator=(const LoopbackHttps&) = delete;

  // "https://127.0.0.1:<port>", empty when the server did not start.
  const std::string& base() const { return m_base; }
  // The certificate, which is its own authority.
  std::filesystem::path ca() const { return m_dir / "cert.pem"; }
  std::filesystem::path docroot() const { return m_dir / "docroot"; }

  // Serves `bytes` at `path` (beginning with "/") from now on; returns the file's address.
  std::string publish(const std::string& path, const std::string& bytes) const {
    std::filesystem::path file = docroot() / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return m_base + path;
  }

  // The path (with its query) of every request received so far, oldest first.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path log_path() const { return m_dir / "requests.log"; }

  LoopbackServer m_server;
  std::filesystem::path m_dir;
  std::string m_base;
};

}  // namespace support
