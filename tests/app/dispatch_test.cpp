#include "app/commands/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

#include "app/commands/table.h"
#include "app/headless_application.h"
#include "dispatch_call.h"
#include "eventually.h"
#include "recording_application.h"

using app::ArgReader;
using app::Arguments;
using engine::json::Json;

namespace {

Arguments args(const char* text) { return Arguments::from_json(text).value(); }

template <class T>
std::string error_of(const engine::Result<T>& result) {
  return result ? "" : result.error();
}

struct Pair {
  bool first = false;
  std::optional<std::string> second;
};

engine::Result<Pair> read_pair(const Json& value, std::optional<std::string> duplicate) {
  auto reader = TRY(engine::json::RecordReader::open(value, "struct Pair", 2, std::move(duplicate)));
  Pair p;
  p.first = TRY(reader.boolean("first", std::nullopt));
  p.second = TRY(reader.optional_string("second"));
  return p;
}

}  // namespace

TEST(ArgReader, EachKindRejectsWhatItCannotRead) {
  struct Case {
    const char* kind;
    const char* arguments;
    const char* error;  // "" when the read succeeds
  };
  const Case cases[] = {
      {"string", R"({"name":"a"})", ""},
      {"string", R"({})", "invalid args `name` for command `cmd`: command cmd missing required key name"},
      {"string", R"({"name":null})", "invalid args `name` for command `cmd`: invalid type: null, expected a string"},
      {"string", R"({"name":5})", "invalid args `name` for command `cmd`: invalid type: integer, expected a string"},
      {"optional string", R"({})", ""},
      {"optional string", R"({"name":null})", ""},
      {"optional string", R"({"name":true})",
      "invalid args `name` for command `cmd`: invalid type: boolean, expected a string"},
      {"boolean", R"({"name":false})", ""},
      {"boolean", R"({"name":"sk-ant-api03-SECRET"})",
      "invalid args `name` for command `cmd`: invalid type: string, expected a boolean"},
      {"boolean", R"({"name":null})", "invalid args `name` for command `cmd`: invalid type: null, expected a boolean"},
      {"optional boolean", R"({"name":null})", ""},
      {"optional boolean", R"({"name":0})",
      "invalid args `name` for command `cmd`: invalid type: integer, expected a boolean"},
      {"integer", R"({"name":0})", ""},
      {"integer", R"({"name":18446744073709551615})", ""},
      {"integer", R"({"name":-1})",
      "invalid args `name` for command `cmd`: invalid value: negative integer, expected u64"},
      {"integer", R"({"name":1.5})",
      "invalid args `name` for command `cmd`: invalid type: floating point, expected u64"},
      {"integer", R"({"name":"12"})", "invalid args `name` for command `cmd`: invalid type: string, expected u64"},
      {"integer", R"({"name":null})", "invalid args `name` for command `cmd`: invalid type: null, expected u64"},
      {"record", R"({"name":{"first":true,"extra":1}})", ""},
      {"record", R"({"name":[true,"x"]})", ""},
      {"record", R"({"name":[]})",
      "invalid args `name` for command `cmd`: invalid length 0, expected struct Pair with 2 elements"},
      {"record", R"({"name":{"first":true,"first":false}})",
      "invalid args `name` for command `cmd`: duplicate field `first`"},
      {"record", R"({"name":null})", "invalid args `name` for command `cmd`: invalid type: null, expected struct Pair"},
      {"record", R"({"name":{"second":"x"}})", "invalid args `name` for command `cmd`: missing field `first`"},
      {"record", R"({"name":{"first":"sk-ant-api03-SECRET"}})",
      "invalid args `name` for command `cmd`: field `first`: invalid type: string, expected a boolean"},
      {"record", R"({"name":[true,12345]})",
      "invalid args `name` for command `cmd`: field `second`: invalid type: integer, expected a string"},
      {"record", R"({})", "invalid args `name` for command `cmd`: command cmd missing required key name"},
      // Arguments that are not an object carry no keys at all.
      {"string", R"(["a"])", "invalid args `name` for command `cmd`: command cmd missing required key name"},
      {"optional string", R"("a")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.arguments);
    Arguments a = args(c.arguments);
    ArgReader reader("cmd", a);
    std::string kind = c.kind, error;
    if (kind == "string") error = error_of(reader.string("name"));
    else if (kind == "optional string") error = error_of(reader.optional_string("name"));
    else if (kind == "boolean") error = error_of(reader.boolean("name"));
    else if (kind == "optional boolean") error = error_of(reader.optional_boolean("name"));
    else if (kind == "integer") error = error_of(reader.integer("name"));
    else error = error_of(reader.record<Pair>("name", read_pair));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ArgReader, ValuesAndRawBytes) {
  Arguments a = args(R"({"s":"x","o":null,"n":42,"r":[true],"ignored":[1,2]})");
  ArgReader reader("cmd", a);
  EXPECT_EQ(reader.string("s").value(), "x");
  EXPECT_EQ(reader.optional_string("o").value(), std::nullopt);
  EXPECT_EQ(reader.optional_boolean("missing").value(), std::nullopt);
  EXPECT_EQ(reader.integer("n").value(), 42u);
  auto pair = reader.record<Pair>("r", read_pair).value();
  EXPECT_TRUE(pair.first);
  EXPECT_EQ(pair.second, std::nullopt);

  Arguments bytes = Arguments::raw_bytes();
  EXPECT_EQ(ArgReader("cmd", bytes).optional_string("path").error(),
            "invalid args `path` for command `cmd`: command cmd expected a value for key path but the IPC call "
            "used a bytes payload");
}

TEST(Reply, EncodingShapes) {
  using app::reply::encode;
  EXPECT_EQ(engine::json::compact(encode(std::optional<std::string>())), "null");
  EXPECT_EQ(engine::json::compact(encode(std::pair<std::optional<uint32_t>, std::optional<uint32_t>>({}, 7))),
            "[null,7]");
  EXPECT_EQ(engine::json::compact(encode(std::vector<std::string>{"a", "b"})), R"(["a","b"])");
  EXPECT_EQ(engine::json::compact(encode(uint64_t{3})), "3");
  app::usage_monitor::BoardEntry entry{.key = "cli:work", .kind = "cli", .name = "Work", .slug = "work"};
  entry.reading.weekly_pct = 12;
  EXPECT_EQ(engine::json::compact(encode(std::vector<app::usage_monitor::BoardEntry>{entry})),
            R"([{"key":"cli:work","kind":"cli","name":"Work","slug":"work","running":false,)"
            R"("reading":{"session_pct":null,"weekly_pct":12,"session_resets_at":null,"weekly_resets_at":null,)"
            R"("fetched_at":null},"stale":false}])");
  // A rejection is the bare error text as a JSON string.
  EXPECT_EQ(app::reply::error("No such profile: \"x\"").body, R"("No such profile: \"x\"")");
  EXPECT_FALSE(app::reply::error("x").ok);
}

TEST(Dispatch, NamesMatchExactly) {
  app::HeadlessApplication application;
  for (const char* name : {"Host_os", "host_os ", "", "launch_Profile", "host"}) {
    bool responded = false;
    EXPECT_FALSE(app::dispatch_command(application, name, args("{}"), [&](app::Reply) { responded = true; })) << name;
    EXPECT_FALSE(responded);
  }
  EXPECT_EQ(app::not_found_text("Host_os"), "Command Host_os not found");
}

TEST(Dispatch, HostOsIsAnsweredInPlace) {
  app::HeadlessApplication application;
  std::optional<app::Reply> reply;
  EXPECT_TRUE(app::dispatch_command(application, "host_os", args("[1]"), [&](app::Reply r) { reply = r; }));
  ASSERT_TRUE(reply.has_value());  // answered before dispatch returned
  EXPECT_EQ(support::reply_text(*reply), support::ok(R"("linux")"));
}

TEST(Dispatch, RestartWithoutAStagedUpdateIsRefused) {
  support::RecordingApplication application;
  EXPECT_EQ(support::call(application, "restart_to_update"), support::err("No update has been downloaded"));
}

TEST(Blocking, AThrowingJobIsAnsweredAndItsArgumentsAreNotLogged) {
  testing::internal::CaptureStderr();
  std::promise<app::Reply> done;
  app::blocking("set_cli_provider_config", [] () -> app::Reply { throw std::runtime_error("sk-secret-key"); },
                [&](app::Reply r) { done.set_value(std::move(r)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(support::k_hang_guard), std::future_status::ready) << support::still_waiting("the job's answer").message();
  app::Reply reply = future.get();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(support::reply_text(reply), support::err("background task panicked"));
  EXPECT_NE(logged.find("background task panicked"), std::string::npos);
  EXPECT_EQ(logged.find("sk-secret-key"), std::string::npos);
}

TEST(Blocking, ManySlowJobsDoNotHoldBackAFastCall) {
  // Forty jobs block until the fast call has been answered; a pool that did not grow with the
  // jobs in flight would never run the fast one.
  std::mutex m;
  std::condition_variable cv;
  bool fast_answered = false;
  std::atomic<int> slow_done{0};
  for (int i = 0; i < 40; ++i) {
    app::blocking("slow", [&]() -> app::Reply {
      std::unique_lock lock(m);
      cv.wait_for(lock, support::k_hang_guard, [&] { return fast_answered; });
      return app::reply::ok(nullptr);
    }, [&](app::Reply) { ++slow_done; });
  }
  app::HeadlessApplication application;
  EXPECT_EQ(support::call(application, "refresh_tray"), support::ok("null"));
  EXPECT_EQ(slow_done.load(), 0);
  {
    std::lock_guard lock(m);
    fast_answered = true;
  }
  cv.notify_all();
  EXPECT_TRUE(support::eventually([&] { return slow_done.load() >= 40; }, "the answers of the slow jobs"));
  EXPECT_EQ(slow_done.load(), 40);
}

TEST(Dispatch, TheCommandSetIsCompleteAndEachNameAppearsOnce) {
  std::vector<std::string> expected = {
      "add_cli_provider_model", "check_update", "claude_found", "cli_available", "copy_cli_session",
      "copy_desktop_session", "create_cli_profile", "create_profile", "delete_cli_profile", "delete_profile",
      "delete_workspace", "fetch_desktop_usage", "fetch_live_cli_usage", "get_account_browser_profile",
      "get_app_prefs", "get_browser_prefs", "get_cli_provider_config", "get_custom_terminal_path",
      "get_deeplink_status", "get_default_terminal", "get_desktop_exe_override", "get_launch_history",
      "get_reopen_after_update", "get_usage_board", "host_os", "launch_cli_profile", "launch_profile",
      "list_browser_profiles", "list_browsers", "list_cli_profiles", "list_cli_provider_models",
      "list_cli_sessions", "list_desktop_sessions", "list_ides", "list_profiles", "list_terminals",
      "list_workspaces", "login_cli_profile", "open_in_ide", "open_url", "open_workspace", "pick_browser_exe",
      "pick_desktop_exe", "pick_folder", "pick_terminal_exe", "prepare_update", "probe_cli_provider",
      "quit_profile", "refresh_all_usage", "refresh_cli_provider_models", "refresh_tray",
      "remove_cli_provider_model", "rename_cli_profile", "repair_profiles", "restart_to_update",
      "resume_cli_session", "reveal_path", "save_workspace", "set_account_browser_profile", "set_app_prefs",
      "set_browser_prefs", "set_cli_provider_config", "set_custom_terminal", "set_deeplink_broker",
      "set_default_terminal", "set_desktop_claude_code_isolation", "set_desktop_exe_override", "set_profile_color",
      "set_reopen_after_update", "update_cli_provider_model",
  };
  std::vector<std::string> rows;
  for (auto group : {app::app_commands(), app::desktop_commands(), app::settings_commands(), app::cli_commands(),
                     app::session_commands(), app::integration_commands()})
    for (const auto& row : group) rows.emplace_back(row.name);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(std::adjacent_find(rows.begin(), rows.end()), rows.end()) << "a command is declared twice";
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
}
