#pragma once
// Runs one call through the real dispatcher and waits for its reply.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "app/commands/dispatch.h"

namespace support {

inline app::Reply call_command(app::Application& application, std::string_view name, std::string_view args_json = "{}") {
  auto args = app::Arguments::from_json(args_json);
  EXPECT_TRUE(args.has_value()) << args_json;
  if (!args) return {};
  std::promise<app::Reply> done;
  auto reply = done.get_future();
  bool handled = app::dispatch_command(application, name, *args, [&done](app::Reply r) { done.set_value(std::move(r)); });
  EXPECT_TRUE(handled) << name;
  if (!handled) return {};
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
  return reply.get();
}

// One call through the dispatcher as text: "ok:" or "err:" before the body.
inline std::string call_text(app::Application& application, std::string_view name, std::string_view args_json = "{}") {
  app::Reply r = call_command(application, name, args_json);
  return (r.ok ? "ok:" : "err:") + r.body;
}

}  // namespace support
