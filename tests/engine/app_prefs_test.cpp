#include "engine/app_prefs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sandbox.h"

using engine::app_prefs::AppPrefs;
using engine::json::Json;
using support::Sandbox;
using support::SandboxTest;

namespace {

struct FileCase {
  const char* label;
  std::string text;
  AppPrefs expected;
};

const AppPrefs k_defaults;

}  // namespace

TEST_F(SandboxTest, NoFileGivesTheDefaults) {
  AppPrefs prefs = engine::app_prefs::get();
  EXPECT_EQ(prefs, k_defaults);
  EXPECT_TRUE(prefs.tray);
  EXPECT_EQ(prefs.close_to_tray, std::nullopt);
  EXPECT_FALSE(prefs.background_usage_check);
  EXPECT_TRUE(prefs.usage_alerts);
  EXPECT_FALSE(std::filesystem::exists(sandbox.cli_root()));
}

TEST_F(SandboxTest, FileReadingRules) {
  const FileCase cases[] = {
      {"only tray", R"({"tray": false})", {.tray = false}},
      {"all four", R"({"tray":false,"close_to_tray":true,"background_usage_check":true,"usage_alerts":false})",
       {false, true, true, false}},
      {"keys in another order", R"({"usage_alerts":false,"tray":false})", {.tray = false, .usage_alerts = false}},
      {"unknown keys of any value", R"({"x":{"a":[1,{"b":null}]},"Tray":"no","tray":false,"y":null})",
       {.tray = false}},
      {"close_to_tray null", R"({"close_to_tray":null})", {}},
      {"close_to_tray false", R"({"close_to_tray":false})", {.close_to_tray = false}},
      {"white space around", " \n\t{\"tray\":false}\r\n ", {.tray = false}},
      {"array with one value", "[false]", {.tray = false}},
      {"array with all values", "[true,false,true,false]", {true, false, true, false}},
      {"empty array", "[]", {}},
      // Every failure gives all defaults, never a partly read record.
      {"tray a text", R"({"usage_alerts":false,"tray":"false"})", {}},
      {"tray null", R"({"usage_alerts":false,"tray":null})", {}},
      {"close_to_tray a number", R"({"tray":false,"close_to_tray":1})", {}},
      {"duplicate key", R"({"tray":false,"tray":false})", {}},
      {"duplicate unknown key", R"({"usage_alerts":false,"x":1,"x":2})", {}},
      {"text after the brace", R"({"tray":false} x)", {}},
      {"a second value", R"({"tray":false}{"tray":false})", {}},
      {"number", "5", {}},
      {"string", R"("tray")", {}},
      {"null", "null", {}},
      {"too many array values", "[false,null,true,false,true]", {}},
      {"wrong type in array", "[false,\"x\"]", {}},
      {"truncated", R"({"tray":false,)", {}},
      {"empty file", "", {}},
      {"not UTF-8", "{\"tray\":false,\"x\":\"\xff\"}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox::write(engine::app_prefs::settings_path(), c.text);
    EXPECT_EQ(engine::app_prefs::get(), c.expected);
  }
}

TEST(AppPrefsReader, ErrorTextsNameTheRecord) {
  struct Case {
    const char* value;
    std::optional<std::string> duplicate;
    const char* error;
  };
  const Case cases[] = {
      {"null", std::nullopt, "invalid type: null, expected struct AppPrefs"},
      {"\"x\"", std::nullopt, "invalid type: string, expected struct AppPrefs"},
      {R"({"tray":"yes"})", std::nullopt, "field `tray`: invalid type: string, expected a boolean"},
      {R"({"tray":true})", "tray", "duplicate field `tray`"},
      {"[true,null,false,true,1]", std::nullopt, "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto read = engine::app_prefs::read_app_prefs(*engine::json::parse(c.value), c.duplicate);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST_F(SandboxTest, SetWritesAllFourKeysExactly) {
  ASSERT_TRUE(engine::app_prefs::set(k_defaults));
  EXPECT_EQ(Sandbox::read(engine::app_prefs::settings_path()),
            "{\n  \"tray\": true,\n  \"close_to_tray\": null,\n  \"background_usage_check\": false,\n"
            "  \"usage_alerts\": true\n}");

  const AppPrefs chosen{.tray = false, .close_to_tray = true, .background_usage_check = true, .usage_alerts = false};
  ASSERT_TRUE(engine::app_prefs::set(chosen));
  EXPECT_EQ(Sandbox::read(engine::app_prefs::settings_path()),
            "{\n  \"tray\": false,\n  \"close_to_tray\": true,\n  \"background_usage_check\": true,\n"
            "  \"usage_alerts\": false\n}");
  EXPECT_EQ(engine::app_prefs::get(), chosen);
  EXPECT_EQ(engine::app_prefs::to_json(chosen), *engine::json::parse(Sandbox::read(engine::app_prefs::settings_path())));
}

TEST_F(SandboxTest, SetRepairsAMalformedFileOnceItIsKeptAndLeavesNoTemporary) {
  const auto path = engine::app_prefs::settings_path();
  Sandbox::write(path, "{\"tray\": fal");
  auto refused = engine::app_prefs::set({.usage_alerts = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not save the application settings: " + path.string() +
                                 " does not read (parse error at line 1, column 12: syntax error while parsing value - "
                                 "invalid literal). Nothing was saved over it, and its contents are kept in " +
                                 path.string() + ".damaged-1; save again to start the file afresh.");
  EXPECT_EQ(Sandbox::read(path), "{\"tray\": fal");
  ASSERT_TRUE(engine::app_prefs::set({.usage_alerts = false}));
  EXPECT_EQ(engine::app_prefs::get(), (AppPrefs{.usage_alerts = false}));
  // Besides the file of turns at it, which every change takes.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.cli_root()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".app-settings.json.lock", "app-settings.json", "app-settings.json.damaged-1"}));
  EXPECT_EQ(Sandbox::read(path.string() + ".damaged-1"), "{\"tray\": fal");
}

TEST_F(SandboxTest, SetFailsNamingWhatWasRefusedWhenTheDirectoryCannotBeMade) {
  // A file where the CLI root's parent should be: no directory can be made, even as root.
  Sandbox::write(sandbox.data_home() / "lumivara", "not a directory");
  auto stored = engine::app_prefs::set(k_defaults);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Could not save the application settings: Not a directory");
}
