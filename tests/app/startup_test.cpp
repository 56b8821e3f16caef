// Start-up without a display: the order of the steps, the setup, and what a close request does.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_application.h"
#include "app/tray.h"
#include "engine/app_prefs.h"
#include "engine/common/atomic_write.h"
#include "engine/platform.h"
#include "eventually.h"
#include "recording_application.h"
#include "sandbox.h"
#include "temporaries.h"

namespace {

using app::CloseAction;

TEST(CloseAction, HidesOnlyWhenAskedAndTheWindowCanComeBack) {
  struct Case {
    bool tray;
    std::optional<bool> close_to_tray;
    bool icon;
    bool host;
    CloseAction action;
  } cases[] = {
      {true, true, true, true, CloseAction::Hide},
      {true, std::nullopt, true, true, CloseAction::Close},  // unset counts as false
      {true, false, true, true, CloseAction::Close},
      {false, true, true, true, CloseAction::Close},  // the tray is off
      {true, true, false, true, CloseAction::Close},  // creating the icon failed
      {true, true, true, false, CloseAction::Close},  // no tray host would show the icon
  };
  for (const Case& c : cases) {
    engine::app_prefs::AppPrefs prefs;
    prefs.tray = c.tray;
    prefs.close_to_tray = c.close_to_tray;
    EXPECT_EQ(app::close_action(prefs, c.icon, c.host), c.action)
        << c.tray << " " << (c.close_to_tray ? int(*c.close_to_tray) : -1) << " " << c.icon << " " << c.host;
  }
}

// A window system that records what start-up asks of it.
class FakeShell : public app::Shell {
 public:
  app::HeadlessApplication& headless;
  engine::Result<app::Launch> launch = app::Launch::First;
  std::vector<std::string> calls;
  std::function<void()> second_launch;
  app::ShellHandlers handlers;

  explicit FakeShell(app::HeadlessApplication& app) : headless(app) {}

  app::Application& application() override { return headless; }
  void set_second_launch_handler(std::function<void()> handler) override {
    calls.push_back("second-launch handler");
    second_launch = std::move(handler);
  }
  void set_handlers(app::ShellHandlers h) override {
    calls.push_back("handlers");
    handlers = std::move(h);
  }
  engine::Result<app::Launch> build() override {
    calls.push_back("build");
    if (launch && *launch == app::Launch::First) {
      auto ready = handlers.setup();
      if (!ready) return engine::fail(ready.error());
    }
    return launch;
  }
  int run_event_loop() override {
    calls.push_back("event loop");
    handlers.exiting();
    return 7;
  }
  engine::Status create_tray(const app::tray::TrayModel&, bool visible) override {
    calls.push_back(visible ? "tray shown" : "tray hidden");
    return engine::fail("no tray here");
  }
};

class StartupTest : public support::SandboxTest {
 protected:
  // The background loop started by the setup holds the application for the rest of the run.
  app::HeadlessApplication& application = *new support::RecordingApplication();
};

TEST_F(StartupTest, RunsTheStepsInOrderAndTheSetupStartsTheRefresh) {
  engine::app_prefs::AppPrefs prefs;
  prefs.tray = false;
  prefs.close_to_tray = true;
  ASSERT_TRUE(engine::app_prefs::set(prefs).has_value());
  // What an install cut short by a crash a moment ago left beside the AppImage.
  std::filesystem::path image = sandbox.root() / "apps" / "Lumivara-x86_64.AppImage";
  sandbox.write(image, "image");
  sandbox.set_env("APPIMAGE", image.string());
  std::filesystem::path leftover =
      support::abandoned_temporary(image.parent_path(), support::Leftover::File, "half an image");

  FakeShell shell(application);
  testing::internal::CaptureStderr();
  EXPECT_EQ(app::run(shell), 7);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"second-launch handler", "handlers", "build", "tray hidden",
                                                   "event loop"}));
  EXPECT_EQ(err, "lumivara: no tray icon: no tray here\n");
  EXPECT_TRUE(app::tray::FAILED);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(support::Sandbox::read(image), "image");
  // The initial refresh runs on a thread of its own and lists the CLI accounts.
  auto listed = [&] { return application.usage_board().with_state([](const auto& s) { return s.cli_listed_at; }); };
  EXPECT_TRUE(support::eventually([&] { return listed() != 0; }, "the initial refresh's listing"));
  EXPECT_NE(listed(), 0u);

  // The handlers installed: a second launch shows the window, a close request follows the
  // preferences read at that moment, and the page's calls reach the dispatcher.
  shell.second_launch();
  EXPECT_EQ(application.actions().back(), "show_main");
  // This application's tray icon exists.
  EXPECT_EQ(shell.handlers.close_requested(), CloseAction::Close);  // the tray is off
  prefs.tray = true;
  ASSERT_TRUE(engine::app_prefs::set(prefs).has_value());
  EXPECT_EQ(shell.handlers.close_requested(), CloseAction::Hide);
  app::Reply reply;
  EXPECT_TRUE(shell.handlers.command("host_os", app::Arguments::from_value(engine::json::Json::object()),
                                     [&](app::Reply r) { reply = std::move(r); }));
  EXPECT_EQ(reply.body, "\"linux\"");
  EXPECT_FALSE(shell.handlers.command("nope", app::Arguments::from_value(engine::json::Json::object()), {}));
}

TEST_F(StartupTest, ASecondLaunchEndsWithStatusZeroAndAFailedBuildWithOne) {
  FakeShell handed(application);
  handed.launch = app::Launch::HandedOver;
  EXPECT_EQ(app::run(handed), 0);
  EXPECT_EQ(handed.calls.back(), "build");

  FakeShell broken(application);
  broken.launch = engine::fail("no display to open the window on");
  testing::internal::CaptureStderr();
  EXPECT_EQ(app::run(broken), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lumivara: no display to open the window on\n");
  EXPECT_EQ(broken.calls.back(), "build");
}

}  // namespace
