// Starting the real program: the hand-over of a second launch, and starting without a session
// bus or without a display.
#include <chrono>
#include <fstream>
#include <sstream>

#include "shell_support.h"

namespace {

using support::pump_until;

const std::string k_program = std::string(LUMIVARA_BUILD_DIR) + "/lumivara";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

int line_count(const std::string& text) { return static_cast<int>(std::ranges::count(text, '\n')); }

class SingleInstanceTest : public support::ShellTest {};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverAndTheFirstWindowComesBack) {
  auto shell = make_shell();
  app::GtkShell* raw = shell.get();
  int handed_over = 0;
  shell->set_second_launch_handler([raw, &handed_over] {
    ++handed_over;
    raw->show_main();
  });
  ASSERT_TRUE(shell->build().has_value());
  ASSERT_TRUE(support::page_ready());
  GtkWidget* window = GTK_WIDGET(support::main_window());
  gtk_widget_hide(window);
  ASSERT_FALSE(gtk_widget_get_visible(window));

  auto started = std::chrono::steady_clock::now();
  support::Child second({k_program}, (sandbox.tmp() / "second.err").string());
  ASSERT_TRUE(pump_until([&] { return second.status().has_value(); }, 10));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(second.status(), 0);
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(read_file(sandbox.tmp() / "second.err"), "");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window); }, 2));
  EXPECT_EQ(handed_over, 1);
  // The second process never opened a window of its own.
  EXPECT_EQ(support::mapped_windows_named("Lumivara"), 1);
}

TEST_F(SingleInstanceTest, WithoutASessionBusTheApplicationStartsUnguarded) {
  // The test's own toolkit talks to the X server to count the windows.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.tmp() / "no-bus").string());
  support::Child app({k_program}, (sandbox.tmp() / "app.err").string());
  ASSERT_TRUE(pump_until([] { return support::mapped_windows_named("Lumivara") == 1; }, 20));
  EXPECT_FALSE(app.status().has_value());
  std::string err = read_file(sandbox.tmp() / "app.err");
  EXPECT_NE(err.find("Lumivara: no single-instance guard: no session bus\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Lumivara: no tray icon: "), std::string::npos) << err;
}

TEST_F(SingleInstanceTest, WithoutADisplayItSaysSoInOneLine) {
  sandbox.unset_env("DISPLAY");
  sandbox.unset_env("WAYLAND_DISPLAY");
  support::Child app({k_program}, (sandbox.tmp() / "app.err").string());
  ASSERT_TRUE(pump_until([&] { return app.status().has_value(); }, 10));
  EXPECT_NE(app.status(), 0);
  std::string err = read_file(sandbox.tmp() / "app.err");
  EXPECT_EQ(line_count(err), 1) << err;
  EXPECT_TRUE(err.starts_with("Lumivara: no display")) << err;
}

}  // namespace
