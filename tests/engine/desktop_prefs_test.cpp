#include "engine/desktop_prefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "sandbox.h"

using engine::desktop_prefs::DesktopSettings;
using support::FakeSpec;
using support::Sandbox;
using support::SandboxTest;

namespace prefs = engine::desktop_prefs;

TEST_F(SandboxTest, NoFileGivesNoCustomExeAndReopening) {
  EXPECT_EQ(prefs::get_custom_exe(), std::nullopt);
  EXPECT_TRUE(prefs::get_reopen_after_update());
  EXPECT_EQ(prefs::load_settings_at(sandbox.root() / "nowhere.json"), DesktopSettings{});
}

TEST_F(SandboxTest, LoadFollowsTheReadingRules) {
  struct Case {
    const char* text;
    DesktopSettings expected;
  };
  const Case cases[] = {
      {R"({"custom_exe":"/opt/c","reopen_profiles_after_update":false})", {"/opt/c", false}},
      {R"({"custom_exe":null,"other":[1]})", {}},
      {R"({"custom_exe":""})", {"", true}},
      {R"(["/opt/c"])", {"/opt/c", true}},
      {R"({"custom_exe":5,"reopen_profiles_after_update":false})", {}},
      {R"({"reopen_profiles_after_update":null})", {}},
      {R"({"custom_exe":"/a","custom_exe":"/b"})", {}},
      {R"({"custom_exe":"/a"} [])", {}},
      {R"(["/a",false,true])", {}},
      {"", {}},
  };
  const auto path = sandbox.root() / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Sandbox::write(path, c.text);
    EXPECT_EQ(prefs::load_settings_at(path), c.expected);
  }
}

TEST_F(SandboxTest, SettersChangeOneFieldAndWriteTheWholeFile) {
  ASSERT_TRUE(prefs::set_custom_exe("/opt/claude/claude-desktop"));
  EXPECT_EQ(Sandbox::read(prefs::settings_path()),
            "{\n  \"custom_exe\": \"/opt/claude/claude-desktop\",\n  \"reopen_profiles_after_update\": true\n}");
  ASSERT_TRUE(prefs::set_reopen_after_update(false));
  EXPECT_EQ(prefs::get_custom_exe(), "/opt/claude/claude-desktop");
  EXPECT_FALSE(prefs::get_reopen_after_update());

  // Stored unchanged: an empty text is a value, none clears it.
  ASSERT_TRUE(prefs::set_custom_exe(" "));
  EXPECT_EQ(prefs::get_custom_exe(), " ");
  ASSERT_TRUE(prefs::set_custom_exe(""));
  EXPECT_EQ(prefs::get_custom_exe(), "");
  ASSERT_TRUE(prefs::set_custom_exe(std::nullopt));
  EXPECT_EQ(Sandbox::read(prefs::settings_path()),
            "{\n  \"custom_exe\": null,\n  \"reopen_profiles_after_update\": false\n}");
}

TEST_F(SandboxTest, SetterOnAMalformedFileWritesTheOtherFieldsDefaultOnceItIsKept) {
  const std::string malformed = R"({"custom_exe":"/opt/c","reopen_profiles_after_update":fals)";
  Sandbox::write(prefs::settings_path(), malformed);
  EXPECT_FALSE(prefs::set_reopen_after_update(false));
  EXPECT_EQ(Sandbox::read(prefs::settings_path()), malformed);
  EXPECT_EQ(Sandbox::read(prefs::settings_path().string() + ".damaged-1"), malformed);
  ASSERT_TRUE(prefs::set_reopen_after_update(false));
  EXPECT_EQ(Sandbox::read(prefs::settings_path()),
            "{\n  \"custom_exe\": null,\n  \"reopen_profiles_after_update\": false\n}");
}

TEST_F(SandboxTest, ConcurrentSettersKeepEachOthersField) {
  // Without serialising the read-modify-write, one setter would write back the other's old value.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(prefs::save_settings_at(prefs::settings_path(), {}));
    std::string exe = "/opt/c" + std::to_string(round);
    std::thread a([&] { EXPECT_TRUE(prefs::set_custom_exe(exe)); });
    std::thread b([&] { EXPECT_TRUE(prefs::set_reopen_after_update(false)); });
    a.join();
    b.join();
    ASSERT_EQ(prefs::load_settings_at(prefs::settings_path()), (DesktopSettings{exe, false})) << round;
  }
}

TEST_F(SandboxTest, SaveReplacesTheFileWholeAndReportsTheSystemText) {
  const auto path = prefs::settings_path();
  Sandbox::write(path, std::string(4096, ' ') + "{}");
  ASSERT_TRUE(prefs::save_settings_at(path, {"/x", false}));
  EXPECT_EQ(prefs::load_settings_at(path), (DesktopSettings{"/x", false}));
  // Besides the file of turns at it, which every change takes.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".desktop-settings.json.lock", "desktop-settings.json"}));

  Sandbox::write(sandbox.root() / "file", "");
  auto saved = prefs::save_settings_at(sandbox.root() / "file" / "desktop-settings.json", {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory");
  // The settings' own changes say what was refused.
  std::filesystem::remove_all(sandbox.data_home() / "lumivara");
  Sandbox::write(sandbox.data_home() / "lumivara", "a file where the folder should be");
  EXPECT_EQ(prefs::set_reopen_after_update(false).error(), "Could not save the Desktop settings: Not a directory");
}

TEST_F(SandboxTest, PickDesktopExeAsksThePickerAndStoresNothing) {
  sandbox.fake("zenity", FakeSpec{.stdout_text = "/opt/picked/claude-desktop\n"});
  EXPECT_EQ(prefs::pick_desktop_exe().value(), "/opt/picked/claude-desktop");
  auto calls = sandbox.calls("zenity");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"--file-selection", "--title=Choose the Claude Desktop program"}));
  EXPECT_EQ(prefs::get_custom_exe(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(prefs::settings_path()));

  sandbox.fake("zenity", FakeSpec{.status = 1});
  EXPECT_EQ(prefs::pick_desktop_exe().value(), std::nullopt);
}
