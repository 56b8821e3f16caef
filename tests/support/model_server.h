#pragma once
// A model provider's Messages API on 127.0.0.1 for the tests that run the real claude tool
// (fixtures/interop/model_server.py): replies that name the server and the model they were asked
// for, fixed usage figures, a tool call when the prompt asks for one, the provider's refusal of a
// model it lacks, and a record of every request.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback_server.h"

namespace support {

class ModelServer {
 public:
  // One request as the server received it: header names lower-cased, the body parsed (null when
  // it is no JSON).
  struct Request {
    std::string method, path;
    nlohmann::json headers, body;

    std::optional<std::string> header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
    }
    std::string model() const { return body.is_object() ? body.value("model", "") : ""; }
    // Every text of the last user message that holds no tool's result: the turn the user typed.
    std::string last_text() const {
      if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return "";
      const nlohmann::json& messages = body["messages"];
      for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
        if (message->value("role", "") != "user") continue;
        const nlohmann::json& content = (*message)["content"];
        if (content.is_string()) return content.get<std::string>();
        std::string text;
        bool tool_result = false;
        for (const auto& block : content) {
          if (!block.is_object()) continue;
          if (block.value("type", "") == "tool_result") tool_result = true;
          if (block.value("type", "") == "text") text += block.value("text", "") + "\n";
        }
        if (!tool_result && !text.empty()) return text;
      }
      return "";
    }
  };

  // `name` appears in every reply; with `models`, only those are served.
  explicit ModelServer(std::string name, std::vector<std::string> models = {}) {
    std::vector<std::string> args{std::move(name), log_path().string()};
    args.insert(args.end(), models.begin(), models.end());
    std::string port = m_server.start("interop/model_server.py", args);
    if (!port.empty()) m_base = "http://127.0.0.1:" + port;
  }

  // "http://127.0.0.1:<port>", empty when the server did not start.
  const std::string& base() const { return m_base; }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::ifstream in(log_path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto entry = nlohmann::json::parse(line);
      Request request{entry["method"], entry["path"], entry["headers"], nullptr};
      request.body = nlohmann::json::parse(entry["body"].get<std::string>(), nullptr, false);
      out.push_back(std::move(request));
    }
    return out;
  }

  // The Messages requests whose last turn holds `prompt`, oldest first.
  std::vector<Request> asked(const std::string& prompt) const {
    std::vector<Request> out;
    for (auto& request : requests())
      if (request.path.starts_with("/v1/messages") && !request.path.starts_with("/v1/messages/count_tokens") &&
          request.last_text().find(prompt) != std::string::npos)
        out.push_back(std::move(request));
    return out;
  }

 private:
  std::filesystem::path log_path() const { return m_server.dir() / "requests.log"; }

  LoopbackServer m_server;
  std::string m_base;
};

}  // namespace support
