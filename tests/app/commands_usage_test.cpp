// The usage commands through the dispatcher on the real board: get_usage_board, refresh_all_usage,
// refresh_tray, and the live check that set_app_prefs starts.
#include <gtest/gtest.h>

#include <future>

#include "app/headless_application.h"
#include "app/usage_monitor.h"
#include "dispatch_call.h"
#include "recording_application.h"
#include "sandbox.h"
#include "usage_world.h"

using engine::json::Json;
using namespace support::commands;
using support::FakeSpec;
using support::k_start;

namespace {

class UsageCommands : public support::SandboxTest {
 protected:
  void SetUp() override {
    world.add_desktop("Home");
    world.add_cli("Work");
    world.sign_in("work", k_start + 3600);
    world.add_cli("Keyed");
    support::Sandbox::write(world.cli_dir("keyed") / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"k"}})");
  }
  std::vector<std::string> keys(const Json& board) {
    std::vector<std::string> out;
    for (const auto& row : board) out.push_back(row["key"]);
    return out;
  }
  // A curl that answers only once `release` exists (or after ten seconds).
  void slow_curl() {
    sandbox.fake("curl", FakeSpec{.script = "for ((i = 0; i < 500; i++)); do [ -e '" + release.string() +
                                            "' ] && break; sleep 0.02; done; echo '{\"five_hour\":{\"utilization\":"
                                            "61}}HTTP_STATUS:200'"});
  }

  support::UsageWorld world{sandbox};
  support::RecordingApplication application{{}, world.clock()};
  std::filesystem::path release = sandbox.tmp() / "release";
};

}  // namespace

TEST_F(UsageCommands, RefreshAllUsageRebuildsChecksLiveAndAnswersTheBoard) {
  EXPECT_EQ(call_json(application, "get_usage_board"), Json::array());
  sandbox.fake("curl", FakeSpec{.stdout_text = R"({"five_hour":{"utilization":61}}HTTP_STATUS:200)"});
  Json board = call_json(application, "refresh_all_usage");
  EXPECT_EQ(keys(board), (std::vector<std::string>{"desktop:home", "cli:keyed", "cli:work"}));
  EXPECT_EQ(board[2]["reading"]["session_pct"], 61);
  EXPECT_EQ(board[1]["reading"]["session_pct"], nullptr);
  EXPECT_EQ(sandbox.calls("curl").size(), 1u);  // the API-key account is never checked live
  EXPECT_EQ(call_json(application, "get_usage_board"), board);
  // The page heard of the rebuild and of the live result.
  auto events = application.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "usage-board-changed");
  EXPECT_EQ(events[1].second, board);

  world.add_cli("Another");
  EXPECT_EQ(call_json(application, "refresh_tray"), nullptr);
  EXPECT_EQ(keys(call_json(application, "get_usage_board")).size(), 4u);
  EXPECT_EQ(sandbox.calls("curl").size(), 1u);
  EXPECT_EQ(application.tray_models().back().cli.size(), 3u);
}

TEST_F(UsageCommands, TheBoardAnswersAtOnceWhileALiveCheckWaitsOnCurl) {
  slow_curl();
  auto first = std::async(std::launch::async, [&] { return call_json(application, "refresh_all_usage"); });
  ASSERT_EQ(sandbox.wait_for_calls("curl", 1).size(), 1u);
  // Both answer while curl still waits: the board's copy, and a second refresh whose own live
  // check is refused as a second one.
  EXPECT_EQ(keys(call_json(application, "get_usage_board")).size(), 3u);
  EXPECT_EQ(keys(call_json(application, "refresh_all_usage")).size(), 3u);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(sandbox.calls("curl").size(), 1u);

  support::Sandbox::write(release, "");
  EXPECT_EQ(first.get()[2]["reading"]["session_pct"], 61);
}

TEST_F(UsageCommands, SwitchingBackgroundChecksOnStartsOneLiveCheck) {
  sandbox.fake("curl", FakeSpec{.stdout_text = R"({"five_hour":{"utilization":61}}HTTP_STATUS:200)"});
  struct Step {
    bool on;
    size_t checks;  // curl calls so far
  };
  const Step steps[] = {{false, 0}, {true, 1}, {true, 1}, {false, 1}, {true, 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.on);
    call_json(application, "set_app_prefs",
              std::string(R"({"prefs":{"background_usage_check":)") + (step.on ? "true" : "false") + "}}");
    application.usage_board().wait_for_tasks();
    EXPECT_EQ(sandbox.calls("curl").size(), step.checks);
  }
  EXPECT_EQ(call_json(application, "get_usage_board")[2]["reading"]["session_pct"], 61);
}
