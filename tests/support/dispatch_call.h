#pragma once
// Requests through the real dispatcher, and the one way the tests spell a reply: "ok:" and the
// JSON body, or "err:" and the JSON text of the rejection.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/dispatch.h"
#include "app/commands/table.h"
#include "engine/common/json.h"
#include "eventually.h"

namespace support {

inline std::string reply_text(const app::Reply& reply) { return (reply.ok ? "ok:" : "err:") + reply.body; }

// A reply that is ok with the JSON `body`.
inline std::string ok(std::string_view body) { return reply_text(app::Reply{true, std::string(body)}); }

// A reply that is the rejection whose text the user sees is `text`.
inline std::string err(std::string_view text) { return reply_text(app::reply::error(text)); }

// Sends one request through the dispatcher and waits for its reply.
inline std::string call(app::Application& application, std::string_view command, std::string_view arguments = "{}") {
  auto args = app::Arguments::from_json(arguments);
  EXPECT_TRUE(args.has_value()) << arguments;
  if (!args) return "unsent";
  // Shared with the responder, which may still answer after a test that gave up on it.
  auto done = std::make_shared<std::promise<app::Reply>>();
  auto reply = done->get_future();
  bool handled =
      app::dispatch_command(application, command, *args, [done](app::Reply r) { done->set_value(std::move(r)); });
  EXPECT_TRUE(handled) << command;
  if (!handled) return "unhandled";
  // The bound only ends a test that would hang.
  if (reply.wait_for(k_hang_guard) != std::future_status::ready) {
    ADD_FAILURE() << still_waiting("the answer to " + std::string(command)).message();
    return "unanswered";
  }
  return reply_text(reply.get());
}

// The body of a reply that must be ok, read as JSON (null when the reply is not ok).
inline engine::json::Json call_json(app::Application& application, std::string_view command,
                                    std::string_view arguments = "{}") {
  const std::string reply = call(application, command, arguments);
  EXPECT_TRUE(reply.starts_with("ok:")) << command << " " << arguments << ": " << reply;
  return reply.starts_with("ok:") ? engine::json::Json::parse(reply.substr(3)) : engine::json::Json();
}

// One request and the reply it must get, spelled by `ok` or `err`.
struct CommandCase {
  std::string command;
  std::string arguments;
  std::string reply;
};

inline void expect_replies(app::Application& application, std::span<const CommandCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.arguments);
    EXPECT_EQ(call(application, c.command, c.arguments), c.reply);
  }
}

// The words of a command test, for `using namespace support::commands;`.
namespace commands {
using support::call;
using support::call_json;
using support::CommandCase;
using support::err;
using support::expect_replies;
using support::ok;
}  // namespace commands

}  // namespace support
