#include "engine/browser.h"

#include <gtest/gtest.h>

#include <thread>

#include "sandbox.h"

using namespace engine::browser;
namespace stdfs = std::filesystem;

namespace engine::browser {
void PrintTo(const BrowserPrefs& prefs, std::ostream* out) { *out << json::compact(to_json(prefs)); }
}  // namespace engine::browser

namespace {

class BrowserPrefsTest : public support::SandboxTest {
 protected:
  stdfs::path settings_file() const { return sandbox.cli_root() / "browser-settings.json"; }
};

const BrowserPrefs k_defaults{.browser_id = std::nullopt, .custom_path = std::nullopt, .reuse_profile = true};

}  // namespace

TEST_F(BrowserPrefsTest, DefaultsWithoutAFile) {
  EXPECT_EQ(get_prefs(), k_defaults);
  EXPECT_EQ(get_account_profile("work"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(settings_file()));
}

TEST_F(BrowserPrefsTest, SetPrefsWritesAllFourMembers) {
  ASSERT_TRUE(set_prefs(std::nullopt, std::nullopt, false).has_value());
  EXPECT_EQ(support::Sandbox::read(settings_file()),
            "{\n"
            "  \"browser_id\": null,\n"
            "  \"custom_path\": null,\n"
            "  \"reuse_profile\": false,\n"
            "  \"account_profiles\": {}\n"
            "}");
  EXPECT_EQ(get_prefs(), (BrowserPrefs{.reuse_profile = false}));

  ASSERT_TRUE(set_prefs("firefox", "/opt/firefox/firefox", true).has_value());
  EXPECT_EQ(get_prefs(), (BrowserPrefs{"firefox", "/opt/firefox/firefox", true}));
  // Written through a temporary sibling that does not stay behind; its lock file stays.
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root()))
    EXPECT_TRUE(entry.path().filename() == "browser-settings.json" || entry.path().filename() == ".browser-settings.json.lock") << entry.path();
}

TEST_F(BrowserPrefsTest, ReadsLeniently) {
  struct Case {
    const char* text;
    BrowserPrefs prefs;
  };
  const Case cases[] = {
      {R"({"reuse_profile": null})", k_defaults},
      {R"({"browser_id": "chrome"})", {"chrome", std::nullopt, true}},
      {R"({"browser_id": "chrome", "custom_path": "/x", "reuse_profile": false, "theme": "dark"})", {"chrome", "/x", false}},
      {"{}", k_defaults},
      {"not json", k_defaults},
      {"", k_defaults},
      {"[1, 2]", k_defaults},
      {R"({"browser_id": 5, "reuse_profile": false})", k_defaults},
      {R"({"reuse_profile": "no"})", k_defaults},
      {R"({"reuse_profile": false, "account_profiles": {"a": 1}})", k_defaults},
      {R"({"reuse_profile": false} trailing)", k_defaults},
  };
  for (const auto& c : cases) {
    support::Sandbox::write(settings_file(), c.text);
    EXPECT_EQ(get_prefs(), c.prefs) << c.text;
  }
  // A file that cannot be read counts as missing.
  stdfs::remove(settings_file());
  stdfs::create_directories(settings_file());
  EXPECT_EQ(get_prefs(), k_defaults);
}

TEST_F(BrowserPrefsTest, AccountBindings) {
  ASSERT_TRUE(set_prefs("firefox", "/usr/bin/firefox", false).has_value());
  ASSERT_TRUE(set_account_profile("zeta", "/profiles/z").has_value());
  ASSERT_TRUE(set_account_profile("work", "/profiles/one").has_value());
  ASSERT_TRUE(set_account_profile("work", "/profiles/two").has_value());
  EXPECT_EQ(get_account_profile("work"), "/profiles/two");
  EXPECT_EQ(get_account_profile("zeta"), "/profiles/z");
  EXPECT_EQ(get_account_profile("Work"), std::nullopt);  // the slug is taken as passed
  EXPECT_EQ(support::Sandbox::read(settings_file()),
            "{\n"
            "  \"browser_id\": \"firefox\",\n"
            "  \"custom_path\": \"/usr/bin/firefox\",\n"
            "  \"reuse_profile\": false,\n"
            "  \"account_profiles\": {\n"
            "    \"work\": \"/profiles/two\",\n"
            "    \"zeta\": \"/profiles/z\"\n"
            "  }\n"
            "}");

  ASSERT_TRUE(set_account_profile("work", std::nullopt).has_value());
  EXPECT_EQ(get_account_profile("work"), std::nullopt);
  ASSERT_TRUE(set_account_profile("never-bound", std::nullopt).has_value());
  EXPECT_EQ(get_account_profile("zeta"), "/profiles/z");
  EXPECT_EQ(get_prefs(), (BrowserPrefs{"firefox", "/usr/bin/firefox", false}));

  // Changing the preferences keeps every binding.
  ASSERT_TRUE(set_prefs(std::nullopt, std::nullopt, true).has_value());
  EXPECT_EQ(get_account_profile("zeta"), "/profiles/z");
  EXPECT_EQ(get_prefs(), k_defaults);
}

TEST_F(BrowserPrefsTest, SetterReplacesAnUnparsableFileOnceItIsKept) {
  support::Sandbox::write(settings_file(), "{broken");
  EXPECT_FALSE(set_account_profile("work", "/p").has_value());
  EXPECT_EQ(support::Sandbox::read(settings_file()), "{broken");
  EXPECT_EQ(support::Sandbox::read(settings_file().string() + ".damaged-1"), "{broken");
  ASSERT_TRUE(set_account_profile("work", "/p").has_value());
  EXPECT_EQ(get_account_profile("work"), "/p");
  EXPECT_EQ(get_prefs(), k_defaults);
}

TEST_F(BrowserPrefsTest, ConcurrentSettersLoseNothing) {
  constexpr int k_threads = 8;
  constexpr int k_each = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < k_each; ++i) {
        std::string slug = "acct-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(set_account_profile(slug, "/profiles/" + slug).has_value());
        if (t == 0) {
          EXPECT_TRUE(set_prefs("firefox", std::nullopt, false).has_value());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto settings = load_settings_at(settings_file());
  EXPECT_EQ(settings.account_profiles.size(), size_t{k_threads * k_each});
  EXPECT_EQ(get_prefs(), (BrowserPrefs{"firefox", std::nullopt, false}));
}

TEST_F(BrowserPrefsTest, WriteFailureIsTheSystemText) {
  // The data home is a file, so the CLI root cannot be created.
  support::Sandbox::write(sandbox.root() / "not-a-dir", "");
  sandbox.set_env("XDG_DATA_HOME", (sandbox.root() / "not-a-dir").string());
  auto status = set_prefs("firefox", std::nullopt, true);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Could not save the browser settings: Not a directory");
  EXPECT_EQ(set_account_profile("work", "/p").error(), "Could not save the browser settings: Not a directory");
}

TEST_F(BrowserPrefsTest, LoadAndSaveAtAPath) {
  stdfs::path path = sandbox.root() / "nested" / "dir" / "b.json";
  BrowserSettings settings{.browser_id = "x", .reuse_profile = true, .account_profiles = {{"b", "/2"}, {"a", "/1"}}};
  ASSERT_TRUE(save_settings_at(path, settings).has_value());
  EXPECT_EQ(load_settings_at(path), settings);
  EXPECT_EQ(load_settings_at(sandbox.root() / "missing.json"), BrowserSettings{});
}

TEST(BrowserLinux, NothingDetectedAndNoPicker) {
  auto picked = pick_browser_exe();
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error(), "Choosing a custom browser is Windows-only for now.");
  EXPECT_TRUE(detect_browsers().empty());
  EXPECT_TRUE(list_profiles().empty());
}

TEST(BrowserJson, KeyOrder) {
  using engine::json::compact;
  EXPECT_EQ(compact(to_json(BrowserPrefs{"edge", std::nullopt, true})),
            R"({"browser_id":"edge","custom_path":null,"reuse_profile":true})");
  EXPECT_EQ(compact(to_json(BrowserApp{"firefox", "Firefox"})), R"({"id":"firefox","name":"Firefox"})");
  EXPECT_EQ(compact(to_json(BrowserProfile{"Default", "Person 1", std::nullopt})),
            R"({"dir":"Default","name":"Person 1","account":null})");
  EXPECT_EQ(compact(to_json(BrowserProfile{"Profile 2", "Work", "work"})),
            R"({"dir":"Profile 2","name":"Work","account":"work"})");
}
