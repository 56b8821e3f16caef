// Starting the real program: the hand-over of a second launch, and starting without a session
// bus or without a display.
#include <fstream>
#include <sstream>

#include "app/self_update.h"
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

  support::Child second({k_program}, (sandbox.tmp() / "second.err").string());
  ASSERT_TRUE(pump_until([&] { return second.status().has_value(); }, "the second start to end"));
  EXPECT_EQ(second.status(), 0);
  EXPECT_EQ(read_file(sandbox.tmp() / "second.err"), "");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_visible(window); }, "the window shown"));
  EXPECT_EQ(handed_over, 1);
  // The second process never opened a window of its own.
  EXPECT_EQ(support::mapped_windows_named("Lumivara"), 1);
}

TEST_F(SingleInstanceTest, WithoutASessionBusTheApplicationStartsUnguarded) {
  // The test's own toolkit talks to the X server to count the windows.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.tmp() / "no-bus").string());
  support::Child app({k_program}, (sandbox.tmp() / "app.err").string());
  ASSERT_TRUE(pump_until([] { return support::mapped_windows_named("Lumivara") == 1; }, "the window mapped"));
  // The setup runs once the window is there; the tray icon it creates needs no bus of its own.
  const auto icon = sandbox.runtime_dir() / "lumivara-tray/lumivara.png";
  EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(icon); }, "the tray icon"));
  EXPECT_FALSE(app.status().has_value());
  std::string err = read_file(sandbox.tmp() / "app.err");
  EXPECT_NE(err.find("lumivara: no single-instance guard: no session bus\n"), std::string::npos) << err;
}

TEST_F(SingleInstanceTest, WithoutADisplayItSaysSoInOneLine) {
  sandbox.unset_env("DISPLAY");
  sandbox.unset_env("WAYLAND_DISPLAY");
  support::Child app({k_program}, (sandbox.tmp() / "app.err").string());
  ASSERT_TRUE(pump_until([&] { return app.status().has_value(); }, "the start to end"));
  EXPECT_NE(app.status(), 0);
  std::string err = read_file(sandbox.tmp() / "app.err");
  EXPECT_EQ(line_count(err), 1) << err;
  EXPECT_TRUE(err.starts_with("lumivara: no display")) << err;
}

// A restart into a staged update installs it over the AppImage, gives up the name, starts the new
// image and ends this process through the exit event.
TEST_F(SingleInstanceTest, ARestartStartsTheUpdateAsTheFirstInstance) {
  // The new image asks the bus whether the name is still held when it starts.
  std::filesystem::path image = sandbox.root() / "apps" / "Lumivara.AppImage";
  support::Sandbox::write(image, "the old version");
  std::filesystem::permissions(image, std::filesystem::perms::owner_all);
  sandbox.set_env("APPIMAGE", image.string());
  sandbox.use_real("gdbus");
  std::string package =
      "#!/bin/sh\n"
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner com.nordquillan.lumivara.SingleInstance > \"$TMPDIR/held\"\n";
  std::filesystem::path exit_mark = sandbox.tmp() / "exited";
  auto restart = [&] {
    auto shell = make_shell({.exiting = [&] { support::Sandbox::write(exit_mark, "yes"); }});
    app::GtkShell* raw = shell.get();
    shell->set_second_launch_handler([raw] { raw->show_main(); });
    if (!shell->build()) std::_Exit(2);
    shell->pending_update().stage({.update = {.version = "0.5.0"}, .package = package});
    if (auto restarted = app::self_update::restart_to_update(*shell); !restarted) {
      std::fprintf(stderr, "%s\n", restarted.error().c_str());
      std::_Exit(3);
    }
    std::_Exit(shell->run_event_loop());
  };
  EXPECT_EXIT(restart(), ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(sandbox.tmp() / "held"); }, "the new image's start"));
  EXPECT_EQ(read_file(sandbox.tmp() / "held"), "(false,)\n");
  EXPECT_EQ(read_file(exit_mark), "yes");
  EXPECT_EQ(read_file(image), package);
}

}  // namespace
