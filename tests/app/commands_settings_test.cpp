#include <gtest/gtest.h>

#include "app/headless_application.h"
#include "app/tray.h"
#include "dispatch_call.h"
#include "engine/app_prefs.h"
#include "engine/desktop_prefs.h"
#include "engine/linux/linux.h"
#include "recording_application.h"
#include "sandbox.h"
#include "system_root.h"

namespace stdfs = std::filesystem;
using namespace support::commands;
using support::FakeSpec;
using support::Sandbox;

namespace {

class SettingsCommands : public support::SandboxTest {
 protected:
  void SetUp() override {
    support::fake_desktop_programs(sandbox, {.xdg_mime = support::DesktopPrograms::XdgMime::SetsDefaults});
  }
  support::SystemRoot system{sandbox};
  support::RecordingApplication application;
};

const char* const k_default_view =
    R"({"tray":true,"close_to_tray":null,"background_usage_check":false,"usage_alerts":true,)"
    R"("close_to_tray_on":false,"tray_available":true})";

}  // namespace

TEST_F(SettingsCommands, DesktopSettingsRoundTrip) {
  const std::string program = sandbox.fake_at(sandbox.root() / "c d" / "claude").string();
  const std::string chosen = R"({"path":")" + program + R"("})";
  EXPECT_EQ(call(application, "get_desktop_exe_override"), ok("null"));
  EXPECT_EQ(call(application, "get_reopen_after_update"), ok("true"));
  EXPECT_EQ(call(application, "set_desktop_exe_override", chosen.c_str()), ok("null"));
  EXPECT_EQ(call(application, "get_desktop_exe_override"), ok("\"" + program + "\""));
  EXPECT_EQ(call(application, "set_reopen_after_update", R"({"on":false})"), ok("null"));
  EXPECT_EQ(call(application, "get_reopen_after_update"), ok("false"));
  EXPECT_EQ(call(application, "get_desktop_exe_override"), ok("\"" + program + "\""));

  // A missing path and a null one both clear the override.
  for (const char* arguments : {"{}", R"({"path":null})"}) {
    SCOPED_TRACE(arguments);
    ASSERT_TRUE(engine::desktop_prefs::set_custom_exe("/x"));
    EXPECT_EQ(call(application, "set_desktop_exe_override", arguments), ok("null"));
    EXPECT_EQ(call(application, "get_desktop_exe_override"), ok("null"));
  }
  EXPECT_FALSE(engine::desktop_prefs::get_reopen_after_update());
}

TEST_F(SettingsCommands, AProgramThatCannotRunIsRefusedAndNothingIsStored) {
  Sandbox::write(sandbox.root() / "notes.txt", "not a program");
  const std::string cases[] = {
      (sandbox.root() / "missing").string(),
      (sandbox.root() / "notes.txt").string(),
      sandbox.root().string(),
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    const std::string arguments = R"({"path":")" + path + R"("})";
    EXPECT_EQ(call(application, "set_desktop_exe_override", arguments.c_str()),
              err("Not an executable file: " + path));
    EXPECT_EQ(call(application, "get_desktop_exe_override"), ok("null"));
  }
}

TEST_F(SettingsCommands, BadArgumentsAreRejectedBeforeAnythingIsStored) {
  const CommandCase cases[] = {
      {"set_reopen_after_update", "{}",
       err("invalid args `on` for command `set_reopen_after_update`: command set_reopen_after_update missing required "
           "key on")},
      {"set_reopen_after_update", R"({"on":"false"})",
       err("invalid args `on` for command `set_reopen_after_update`: invalid type: string, expected a boolean")},
      {"set_desktop_exe_override", R"({"path":5})",
       err("invalid args `path` for command `set_desktop_exe_override`: invalid type: integer, expected a string")},
      {"set_deeplink_broker", R"({"on":null})",
       err("invalid args `on` for command `set_deeplink_broker`: invalid type: null, expected a boolean")},
      {"set_app_prefs", R"({"prefs":null})",
       err("invalid args `prefs` for command `set_app_prefs`: invalid type: null, expected struct AppPrefs")},
      {"set_app_prefs", "{}",
       err("invalid args `prefs` for command `set_app_prefs`: command set_app_prefs missing required key prefs")},
      {"set_app_prefs", R"({"prefs":{"tray":"no"}})",
       err("invalid args `prefs` for command `set_app_prefs`: field `tray`: invalid type: string, expected a boolean")},
      {"set_app_prefs", R"({"prefs":{"tray":false,"tray":true}})",
       err("invalid args `prefs` for command `set_app_prefs`: duplicate field `tray`")},
  };
  expect_replies(application, cases);
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root()));
  EXPECT_TRUE(application.actions().empty());
}

TEST_F(SettingsCommands, AppPrefsViewAndItsEffects) {
  EXPECT_EQ(call(application, "get_app_prefs"), ok(k_default_view));

  EXPECT_EQ(call(application, "set_app_prefs",
                 R"({"prefs":{"tray":false,"close_to_tray":true,"background_usage_check":true,"usage_alerts":false}})"),
            ok(R"({"tray":false,"close_to_tray":true,"background_usage_check":true,"usage_alerts":false,)"
               R"("close_to_tray_on":true,"tray_available":true})"));
  // Already on: no second live check. The tray follows every time.
  EXPECT_EQ(call(application, "set_app_prefs", R"({"prefs":[false,false,true]})"),
            ok(R"({"tray":false,"close_to_tray":false,"background_usage_check":true,"usage_alerts":true,)"
               R"("close_to_tray_on":false,"tray_available":true})"));
  EXPECT_EQ(call(application, "set_app_prefs", R"({"prefs":{"background_usage_check":false}})"),
            ok(k_default_view));
  EXPECT_EQ(call(application, "set_app_prefs", R"({"prefs":{"background_usage_check":true,"extra":1}})"),
            ok(R"({"tray":true,"close_to_tray":null,"background_usage_check":true,"usage_alerts":true,)"
               R"("close_to_tray_on":false,"tray_available":true})"));
  EXPECT_EQ(application.actions(), (std::vector<std::string>{"tray_set_visible false", "tray_set_visible false",
                                                              "tray_set_visible true", "tray_set_visible true"}));

  app::tray::FAILED = true;
  EXPECT_EQ(call(application, "get_app_prefs"),
            ok(R"({"tray":true,"close_to_tray":null,"background_usage_check":true,"usage_alerts":true,)"
               R"("close_to_tray_on":false,"tray_available":false})"));
  app::tray::FAILED = false;
}

TEST_F(SettingsCommands, AppPrefsViewIsReadFromTheFile) {
  Sandbox::write(engine::app_prefs::settings_path(), R"({"close_to_tray":true,"usage_alerts":false})");
  EXPECT_EQ(call(application, "get_app_prefs"),
            ok(R"({"tray":true,"close_to_tray":true,"background_usage_check":false,"usage_alerts":false,)"
               R"("close_to_tray_on":true,"tray_available":true})"));
}

TEST_F(SettingsCommands, AByteOrderMarkIsReadPastAndANulMakesAPreferenceFileUnreadable) {
  const std::string tray_off =
      ok(R"({"tray":false,"close_to_tray":null,"background_usage_check":false,"usage_alerts":true,)"
         R"("close_to_tray_on":false,"tray_available":true})");
  const std::string defaults = ok(k_default_view);
  const std::string bom = "\xEF\xBB\xBF";
  const std::string nul(1, '\0');
  struct Case {
    const char* label;
    stdfs::path file;
    std::string text;
    const char* command;
    std::string reply;
  };
  const stdfs::path app = engine::app_prefs::settings_path();
  const stdfs::path desktop = sandbox.cli_root() / "desktop-settings.json";
  const Case cases[] = {
      {"app settings as written", app, R"({"tray":false})", "get_app_prefs", tray_off},
      {"app settings behind a mark", app, bom + R"({"tray":false})", "get_app_prefs", tray_off},
      {"app settings with text after a NUL", app, R"({"tray":false})" + nul + "garbage", "get_app_prefs", defaults},
      {"app settings ending in a NUL", app, R"({"tray":false})" + nul, "get_app_prefs", defaults},
      {"desktop settings as written", desktop, R"({"reopen_profiles_after_update":false})",
       "get_reopen_after_update", ok("false")},
      {"desktop settings behind a mark", desktop, bom + R"({"reopen_profiles_after_update":false})",
       "get_reopen_after_update", ok("false")},
      {"desktop settings with text after a NUL", desktop, R"({"custom_exe":"/opt/claude"})" + nul + "}",
       "get_desktop_exe_override", ok("null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox::write(c.file, c.text);
    EXPECT_EQ(call(application, c.command), c.reply);
    stdfs::remove(c.file);
  }
}

TEST_F(SettingsCommands, AFailedStoreChangesNothingElse) {
  Sandbox::write(sandbox.data_home() / "lumivara", "not a directory");
  EXPECT_EQ(call(application, "set_app_prefs", R"({"prefs":{"tray":false,"background_usage_check":true}})"),
            err("Could not save the application settings: Not a directory"));
  EXPECT_TRUE(application.actions().empty());
}

TEST_F(SettingsCommands, LinkRouting) {
  const std::string off =
      ok(R"({"supported":true,"enabled":false,"broker_installed":false,"current_handler":null,"active":false})");
  EXPECT_EQ(call(application, "get_deeplink_status"), off);
  EXPECT_EQ(call(application, "set_deeplink_broker", R"({"on":true})"), err("Claude Desktop not found."));
  EXPECT_EQ(call(application, "set_deeplink_broker", R"({"on":false})"), ok("null"));

  sandbox.fake_at(sandbox.root() / "system/usr/bin/claude-desktop");
  engine::linux::forget_bin();
  EXPECT_EQ(call(application, "set_deeplink_broker", R"({"on":true})"), ok("null"));
  EXPECT_EQ(call(application, "get_deeplink_status"),
            ok(R"({"supported":true,"enabled":true,"broker_installed":true,"current_handler":"lumivara-link.desktop",)"
               R"("active":true})"));
}

TEST_F(SettingsCommands, PickDesktopExe) {
  EXPECT_EQ(call(application, "pick_desktop_exe"),
            err("No file dialog tool found \u2014 install `zenity` (GNOME) or `kdialog` (KDE) to pick a folder or "
                "program."));
  sandbox.fake("kdialog", FakeSpec{.stdout_text = "/opt/claude/claude-desktop\n"});
  EXPECT_EQ(call(application, "pick_desktop_exe"), ok(R"("/opt/claude/claude-desktop")"));
  EXPECT_EQ(sandbox.calls("kdialog").at(0).args().back(), "Choose the Claude Desktop program");
  sandbox.fake("kdialog", FakeSpec{.status = 1});
  EXPECT_EQ(call(application, "pick_desktop_exe"), ok("null"));
  EXPECT_EQ(call(application, "get_desktop_exe_override"), ok("null"));
}
