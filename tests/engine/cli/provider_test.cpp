// Provider settings read from and written into the CLI tool's settings.json, and the saved model lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "engine/cli/cli.h"
#include "sandbox.h"
#include "small_disk.h"
#include "store_fixture.h"

using namespace engine::cli;
using cli_test::CliTest;
using cli_test::mode_of;
using engine::json::Json;
using support::FakeSpec;
using support::Sandbox;
namespace stdfs = std::filesystem;

namespace engine::cli {
// GoogleTest finds this through the namespace of its argument, so it has to be in engine::cli and
// not in the anonymous namespace below. Failed comparisons then show a model as compact JSON
// instead of raw bytes.
void PrintTo(const ProviderModel& m, std::ostream* out) { *out << json::compact(to_json(m)); }
}  // namespace engine::cli

namespace {

// Works on one account, Work, made before each test. `settings()` belongs to that account, while
// `models_file()` is shared by all accounts and holds one list for each slug.
class ProviderTest : public support::SandboxTest {
 protected:
  void SetUp() override { ASSERT_TRUE(create("Work")); }

  stdfs::path settings() const { return sandbox.cli_root() / "work" / "settings.json"; }
  stdfs::path models_file() const { return sandbox.cli_root() / "models.json"; }
  // Parsed, so that a comparison does not depend on spacing. Tests where the exact bytes matter
  // read the file as text instead.
  Json settings_json() const { return Json::parse(Sandbox::read(settings())); }
  // Gives a fixed text for a success, so a test that expects an error fails with a readable
  // difference instead of asking a successful result for its error.
  std::string error_of(const auto& result) const { return result ? std::string("(succeeded)") : result.error(); }

  // Key and address are stored exactly as given, blanks included, so tests can see what the save
  // itself trims. The model and bridge fields keep their defaults.
  static ProviderConfig api_key(std::optional<std::string> key, std::optional<std::string> base = std::nullopt) {
    ProviderConfig c;
    c.auth_mode = "api_key";
    c.api_key = std::move(key);
    c.base_url = std::move(base);
    return c;
  }
};

using Models = std::vector<ProviderModel>;

}  // namespace

TEST(UpstreamOf, Normalises) {
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> upstream;
  };
  // Blanks and trailing slashes go first, then one known ending: "/v1/chat/completions/" loses its
  // slash and then the whole ending. "/v1" alone stays, and with the ending "/chat/completions"
  // doubled one of the two remains. A base with nothing left after this gives no upstream.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  https://h.example/v1/chat/completions/ ", "https://h.example"},
      {"https://h.example///", "https://h.example"},
      {"https://h.example/api/chat/completions", "https://h.example/api"},
      {"https://h.example/v1", "https://h.example/v1"},
      {"https://h.example/chat/completions/chat/completions", "https://h.example/chat/completions"},
      {"   ", std::nullopt},
      {"///", std::nullopt},
      {"/chat/completions", std::nullopt},
      {"/v1/chat/completions//", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.value_or("(none)"));
    ProviderConfig config;
    config.base_url = c.base;
    EXPECT_EQ(upstream_of(config), c.upstream);
  }
}

TEST_F(ProviderTest, SaveAndLoadRoundTrip) {
  ProviderConfig c = api_key(" sk-1 ", " https://p.example/v1/chat/completions ");
  c.model = "  big  ";
  c.small_fast_model = " small ";
  // The bridge is off, so the port must not survive the save: the configuration expected below has
  // none.
  c.bridge_port = 9000;
  ASSERT_TRUE(set_provider_config("Work", c));
  // The model in the environment, where every version of the tool reads it first.
  EXPECT_EQ(Sandbox::read(settings()),
            "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"sk-1\",\n    \"ANTHROPIC_BASE_URL\": "
            "\"https://p.example/v1/chat/completions\",\n    \"ANTHROPIC_MODEL\": \"big\",\n"
            "    \"ANTHROPIC_SMALL_FAST_MODEL\": \"small\"\n  }\n}");
  // The file now holds a key, so it must be readable and writable by its owner alone.
  struct stat st;
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ProviderConfig loaded = api_key("sk-1", "https://p.example/v1/chat/completions");
  loaded.model = "big";
  loaded.small_fast_model = "small";
  EXPECT_EQ(get_provider_config("work"), loaded);

  // Back to the account's own sign-in: the provider keys go, everything else stays.
  Sandbox::write(settings(), R"({"theme":"dark","env":{"ANTHROPIC_API_KEY":"k","ANTHROPIC_AUTH_TOKEN":"t",)"
                             R"("ANTHROPIC_BASE_URL":"u","ANTHROPIC_MODEL":"legacy","OTHER":"1"},"model":"m"})");
  ProviderConfig oauth;
  // A model of blanks counts as none. With this mode the save removes both keys, the address and
  // the model, from the environment and from the top level, but keeps OTHER and the theme.
  oauth.auth_mode = "oauth";
  oauth.model = "   ";
  ASSERT_TRUE(set_provider_config("Work", oauth));
  EXPECT_EQ(settings_json(), Json::parse(R"({"env":{"OTHER":"1"},"theme":"dark"})"));
  // The mode is not stored as such. It is worked out from whether a key is present, so settings
  // without one read as the default configuration.
  EXPECT_EQ(get_provider_config("Work"), ProviderConfig{});
}

TEST_F(ProviderTest, ApiKeyModeLeavesOneKeyTheOneShown) {
  // The tool sends every key it finds: a new key must not leave the old one to go along with it.
  Sandbox::write(settings(), R"({"env":{"ANTHROPIC_API_KEY":"old","ANTHROPIC_AUTH_TOKEN":"older"}})");
  // Both old variables go and the new key is written, trimmed, as ANTHROPIC_AUTH_TOKEN, whichever
  // variable held the old one.
  ASSERT_TRUE(set_provider_config("Work", api_key(" new ")));
  EXPECT_EQ(settings_json(), Json::parse(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"new"}})"));
  EXPECT_EQ(get_provider_config("Work"), api_key("new"));

  // A key field left empty leaves no key: the one stored was given for another provider, or for
  // this one by the user who has just cleared it.
  Sandbox::write(settings(), R"({"env":{"ANTHROPIC_API_KEY":"gone","ANTHROPIC_AUTH_TOKEN":"old"}})");
  ASSERT_TRUE(set_provider_config("Work", api_key("  ")));
  // The environment object stays, though empty, once its last key has gone.
  EXPECT_EQ(settings_json(), Json::parse(R"({"env":{}})"));
  // A save in api_key mode with a blank key therefore does not read back as api_key.
  EXPECT_EQ(get_provider_config("Work"), ProviderConfig{});

  // An "env" that is not an object starts again.
  Sandbox::write(settings(), R"({"env":[1],"x":true})");
  ASSERT_TRUE(set_provider_config("Work", api_key("k")));
  EXPECT_EQ(settings_json(), Json::parse(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k"},"x":true})"));
}

// Every other place the tool takes a key from, which it sends beside the account's own: a key
// script, a sign-in token in the settings' environment, and the key an older version's own
// sign-in kept in .claude.json. A provider save leaves the key it gives, or none.
TEST_F(ProviderTest, AProviderSaveLeavesNoOtherKey) {
  // Holds the tool's own state besides a possible stored key, so a save has to take out
  // `primaryApiKey` and leave the rest, such as `numStartups`.
  const stdfs::path state = sandbox.cli_root() / "work" / ".claude.json";
  struct Case {
    const char* label;
    ProviderConfig config;
    std::string settings, state;  // afterwards
  };
  ProviderConfig oauth;
  // With api_key mode the key script, the sign-in token and the stored key all go, whether or not
  // a new key is given. With the account's own sign-in those three stay, and what goes is the
  // provider's ANTHROPIC_API_KEY and address.
  const Case cases[] = {
      {"new key", api_key("new", "https://b.example"),
       R"({"env":{"ANTHROPIC_AUTH_TOKEN":"new","ANTHROPIC_BASE_URL":"https://b.example"},"theme":"dark"})",
       R"({"numStartups":3})"},
      {"key cleared", api_key(std::nullopt, "https://b.example"),
       R"({"env":{"ANTHROPIC_BASE_URL":"https://b.example"},"theme":"dark"})", R"({"numStartups":3})"},
      // The account's own sign-in: what the service's sign-in kept is the account's.
      {"own sign-in", oauth,
       R"({"apiKeyHelper":"echo old-script","env":{"CLAUDE_CODE_OAUTH_TOKEN":"old-token"},"theme":"dark"})",
       R"({"numStartups":3,"primaryApiKey":"old-stored"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each round plants the same old keys in both files, so no case depends on what the one before
    // it left.
    Sandbox::write(settings(), R"({"theme":"dark","apiKeyHelper":"echo old-script","env":{)"
                               R"("ANTHROPIC_API_KEY":"old-env","CLAUDE_CODE_OAUTH_TOKEN":"old-token",)"
                               R"("ANTHROPIC_BASE_URL":"https://a.example"}})");
    Sandbox::write(state, R"({"numStartups":3,"primaryApiKey":"old-stored"})");
    ::chmod(state.c_str(), 0644);
    ASSERT_TRUE(set_provider_config("Work", c.config));
    EXPECT_EQ(settings_json(), Json::parse(c.settings));
    EXPECT_EQ(Json::parse(Sandbox::read(state)), Json::parse(c.state));
    // Rewritten for this user alone, as it names the account.
    EXPECT_EQ(mode_of(state), c.config.auth_mode == "api_key" ? 0600u : 0644u);
  }

  // A .claude.json that does not read is left as it is; one without a stored key is not written.
  for (const std::string& kept : {std::string("{broken"), std::string(R"({"numStartups":3})")}) {
    // Both texts must come back byte for byte, and the mode must still be 0644: a rewrite would
    // have narrowed it to 0600, as in the cases above.
    SCOPED_TRACE(kept);
    Sandbox::write(state, kept);
    ::chmod(state.c_str(), 0644);
    ASSERT_TRUE(set_provider_config("Work", api_key("k")));
    EXPECT_EQ(Sandbox::read(state), kept);
    EXPECT_EQ(mode_of(state), 0644u);
  }
}

TEST_F(ProviderTest, BridgeIsRefusedWithAKeyAndDroppedOtherwise) {
  stdfs::path bridge = sandbox.cli_root() / "work" / "lumivara-bridge.json";
  Sandbox::write(bridge, R"({"enabled":true,"upstream":"http://u","port":7})");
  Sandbox::write(settings(), R"({"a":1})");
  ProviderConfig c = api_key("k");
  c.bridge = true;
  // The refusal comes before anything is written: settings.json and the bridge file are both as
  // they were, and the port is still read from the latter.
  EXPECT_EQ(error_of(set_provider_config("Work", c)),
            "The provider bridge isn't available on Linux yet \u2014 turn Bridge off to save.");
  EXPECT_EQ(Sandbox::read(settings()), R"({"a":1})");
  EXPECT_TRUE(stdfs::exists(bridge));
  EXPECT_EQ(get_provider_config("Work")->bridge_port, 7);

  // The same configuration, its bridge flag still set, is accepted without a key. The flag is
  // dropped and the bridge file removed, so the bridge reads as off and without a port.
  c.auth_mode = "oauth";
  ASSERT_TRUE(set_provider_config("Work", c));
  EXPECT_FALSE(stdfs::exists(bridge));
  auto loaded = get_provider_config("Work");
  EXPECT_FALSE(loaded->bridge);
  EXPECT_EQ(loaded->bridge_port, std::nullopt);

  // A bridge file that cannot be removed fails the save after settings.json is written.
  stdfs::create_directories(bridge / "inside");
  // The bridge path is now a directory with something in it, which a plain remove refuses. The
  // caller gets an error although the key has been stored, so a failed save does not mean that
  // settings.json is unchanged.
  ASSERT_FALSE(set_provider_config("Work", api_key("k2")));
  EXPECT_EQ(settings_json()["env"]["ANTHROPIC_AUTH_TOKEN"], "k2");
}

TEST_F(ProviderTest, SettingsThatCannotBeEditedAreLeftAlone) {
  struct Case {
    std::string content;
    std::string error;
  };
  // The first error ends with the parser's own words, so the check below compares the beginning of
  // the message.
  const Case cases[] = {
      {"{oops", "existing settings.json is not valid JSON: "},
      {"[1,2]", "settings.json root is not an object"},
      {"\"text\"", "settings.json root is not an object"},
      {"{\"a\":\"\xff\"}", "existing settings.json is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Each of these texts must survive the refused save unchanged, since writing a fresh object
    // over it would lose what the user had there.
    Sandbox::write(settings(), c.content);
    auto saved = set_provider_config("Work", api_key("k"));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(c.error)) << saved.error();
    EXPECT_EQ(Sandbox::read(settings()), c.content);
  }

  stdfs::remove(settings());
  // A directory in the file's place can be opened but not read, which gives an error of the
  // system, not of the parser. It must not be taken for a missing file.
  stdfs::create_directories(settings());
  EXPECT_EQ(error_of(set_provider_config("Work", api_key("k"))), "existing settings.json cannot be read: Is a directory");
  stdfs::remove(settings());

  // Nothing, white space, or a byte-order mark with a newline counts as an empty object, so a save
  // goes ahead instead of reporting invalid JSON.
  for (const char* empty : {"", " \n\t ", "\xEF\xBB\xBF\n"}) {
    Sandbox::write(settings(), empty);
    ASSERT_TRUE(set_provider_config("Work", api_key("k")));
    EXPECT_EQ(settings_json(), Json::parse(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k"}})"));
  }
  stdfs::remove(settings());
  // A missing file is created, and even a default configuration leaves an empty environment object
  // in it.
  ASSERT_TRUE(set_provider_config("Work", ProviderConfig{}));
  EXPECT_EQ(settings_json(), Json::parse(R"({"env":{}})"));
}

TEST_F(ProviderTest, RewritesKeepOtherKeysAsWrittenAndDropAByteOrderMark) {
  // Numbers the outside programs wrote, as a double or a 64-bit integer would not give them back.
  const std::string numbers =
      R"("numbers":{"big":123456789012345678901234567890,"below":-9223372036854775809,)"
      R"("pi":3.141592653589793238462643,"price":2.50,"zero":-0,"list":[1E2,[-0.0, 7]],)"
      R"("huge":1e400,"neg":-1e400,"far":0.1e999999999999999999})";
  // Keys come out sorted and indented, but each number keeps its own spelling. 1e400 does not fit
  // a double and -9223372036854775809 is one below the smallest 64-bit integer; 2.50, 1E2 and -0
  // would fit but come back spelled differently.
  const std::string numbers_written =
      "\"numbers\": {\n    \"below\": -9223372036854775809,\n    \"big\": 123456789012345678901234567890,\n"
      "    \"far\": 0.1e999999999999999999,\n    \"huge\": 1e400,\n"
      "    \"list\": [\n      1E2,\n      [\n        -0.0,\n        7\n      ]\n    ],\n"
      "    \"neg\": -1e400,\n    \"pi\": 3.141592653589793238462643,\n    \"price\": 2.50,\n    \"zero\": -0\n  }";
  stdfs::path account = sandbox.cli_root() / "work";
  // The expected file is `after`, then the numbers, then the closing brace. This works because
  // keys are sorted and both "env" and "hasCompletedOnboarding" come before "numbers"; a case that
  // adds a key sorting later would need another layout.
  struct Case {
    const char* label;
    const char* file;
    std::string before;  // the file's content after the numbers
    std::function<void()> rewrite;
    std::string after;  // the file's content before the numbers
  };
  ProviderConfig oauth;
  oauth.model = "opus";
  const Case cases[] = {
      {"onboarding mark", ".claude.json", "}", [&] { mark_onboarded_at(account); },
       "{\n  \"hasCompletedOnboarding\": true,\n  "},
      {"provider save", "settings.json", R"(,"env":{"OTHER":1.0}})",
       [&] { ASSERT_TRUE(set_provider_config("Work", oauth)); },
       "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"opus\",\n    \"OTHER\": 1.0\n  },\n  "},
      {"provider save of the model in use", "settings.json", R"(,"env":{"ANTHROPIC_MODEL":"sonnet"}})",
       [&] { ASSERT_TRUE(set_provider_config("Work", *get_provider_config("Work"))); },
       "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"sonnet\"\n  },\n  "},
  };
  for (const auto& c : cases) {
    // The expected text is the same with and without the mark, so a rewrite has to accept the mark
    // and leave it out.
    for (const char* mark : {"", "\xEF\xBB\xBF"}) {
      SCOPED_TRACE(std::string(c.label) + (*mark ? " after a byte-order mark" : ""));
      // Both files are removed so that a round starts with nothing but the file it is about.
      stdfs::remove(account / ".claude.json");
      stdfs::remove(account / "settings.json");
      // The inner brackets make a std::string first. Without them `mark + "{"` would try to add
      // two pointers, which does not compile.
      Sandbox::write(account / c.file, mark + ("{" + numbers) + c.before);
      c.rewrite();
      EXPECT_EQ(Sandbox::read(account / c.file), c.after + numbers_written + "\n}");
    }
  }
}

TEST_F(ProviderTest, SavesRefusedForWantOfRoomNameTheAccountAndChangeNothing) {
  // One megabyte, small enough to be filled completely below. Where such a file system cannot be
  // set up, the test is skipped rather than failed.
  support::SmallDisk disk(sandbox.data_home(), size_t{1} << 20);
  if (disk.refused()) GTEST_SKIP() << "no small file system to fill: " << *disk.refused();
  // Made once the disk is in place, so that the account's files lie on the disk that fills up.
  ASSERT_TRUE(create("Home"));
  const stdfs::path home_settings = sandbox.cli_root() / "home" / "settings.json";
  Sandbox::write(home_settings, R"({"theme":"dark"})");
  // Saved while there is still room, so that models.json exists and the removal below has a model
  // to take out.
  ASSERT_TRUE(add_provider_model("Home", "opus", std::nullopt));
  const std::string models = Sandbox::read(models_file());
  struct Case {
    const char* label;
    // Held as a function so that the save runs after the disk is full, not while the table is
    // being built.
    std::function<engine::Status()> save;
    const char* error;
  };
  const Case cases[] = {
      {"provider settings", [&] { return set_provider_config("Home", api_key("k")); },
       "Could not save the provider settings of Home: No space left on device"},
      {"a saved model", [&] { return add_provider_model("Home", "sonnet", std::nullopt); },
       "Could not save the models of Home: No space left on device"},
      {"a removed model", [&] { return remove_provider_model("Home", "opus"); },
       "Could not save the models of Home: No space left on device"},
  };
  disk.fill_leaving(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of(c.save()), c.error);
  }
  disk.unfill();
  // A failed save must leave the old bytes. Opening the file for writing in place would have
  // emptied it before the lack of room showed.
  EXPECT_EQ(Sandbox::read(home_settings), R"({"theme":"dark"})");
  EXPECT_EQ(Sandbox::read(models_file()), models);
}

TEST_F(ProviderTest, ReadsLeaveTheModelInUseAndASaveKeepsIt) {
  const std::string in_use = R"({"env":{"ANTHROPIC_MODEL":"env-model"},"model":"top-model"})";
  Sandbox::write(settings(), in_use);
  // Both places name a model, and the environment's wins over the top level.
  EXPECT_EQ(get_provider_config("Work")->model, "env-model");
  EXPECT_EQ(list_provider_models("Work"), (Models{{"env-model", std::nullopt}}));
  EXPECT_EQ(list()[0].provider_model, "env-model");
  EXPECT_EQ(Sandbox::read(settings()), in_use);

  // A save settles the two places on the model shown, which is the one the tool used, in the one
  // place every version reads first and none takes away.
  ASSERT_TRUE(set_provider_config("Work", *get_provider_config("Work")));
  EXPECT_EQ(settings_json(), Json::parse(R"({"env":{"ANTHROPIC_MODEL":"env-model"}})"));

  // An account an earlier Lumivara saved keeps its model, read from the top level, until a save
  // moves it.
  const std::string earlier = R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k"},"model":"top-model"})";
  Sandbox::write(settings(), earlier);
  EXPECT_EQ(get_provider_config("Work")->model, "top-model");
  EXPECT_EQ(list()[0].provider_model, "top-model");
  EXPECT_EQ(Sandbox::read(settings()), earlier);
  ASSERT_TRUE(set_provider_config("Work", *get_provider_config("Work")));
  EXPECT_EQ(settings_json(), Json::parse(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_MODEL":"top-model"}})"));
  ProviderConfig none = *get_provider_config("Work");
  // Clearing the model removes it without touching the key. It must not bring back a model from
  // the top level either, since the save before this one had already moved it from there.
  none.model = std::nullopt;
  ASSERT_TRUE(set_provider_config("Work", none));
  EXPECT_EQ(settings_json(), Json::parse(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"k"}})"));
}

TEST_F(ProviderTest, UnknownAccountsAreRefused) {
  // "launchers" is a folder beside the accounts' folders but not an account, and the empty name
  // has no folder of its own. Each has to be refused by the reads and the saves alike, with the
  // name repeated as it was given.
  for (const char* name : {"Nobody", "", "!!!", "launchers"}) {
    SCOPED_TRACE(name);
    std::string expected = std::string("No such CLI account: ") + name;
    EXPECT_EQ(error_of(get_provider_config(name)), expected);
    EXPECT_EQ(error_of(set_provider_config(name, api_key("k"))), expected);
    EXPECT_EQ(error_of(list_provider_models(name)), expected);
    EXPECT_EQ(error_of(add_provider_model(name, "m", std::nullopt)), expected);
    EXPECT_EQ(error_of(update_provider_model(name, "m", "n", std::nullopt)), expected);
  }
  // This is where a path built from an empty slug would lead: cli_root() itself.
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "settings.json"));
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "launchers" / "settings.json"));
  EXPECT_FALSE(stdfs::exists(models_file()));
}

TEST_F(ProviderTest, ListingSeedsTheConfiguredModelOnce) {
  // With no saved list and no model in use there is nothing to add, so the listing must not create
  // the file.
  EXPECT_EQ(list_provider_models("Work"), Models{});
  EXPECT_FALSE(stdfs::exists(models_file()));

  Sandbox::write(settings(), R"({"env":{"ANTHROPIC_MODEL":" legacy-model "}})");
  ASSERT_TRUE(add_provider_model("Work", "first", std::string("First")));
  // The model in use is trimmed and appended after the saved ones, without a label. The second
  // listing finds it there and does not add it again.
  EXPECT_EQ(list_provider_models("Work"), (Models{{"first", "First"}, {"legacy-model", std::nullopt}}));
  EXPECT_EQ(list_provider_models("work"), (Models{{"first", "First"}, {"legacy-model", std::nullopt}}));
  EXPECT_EQ(Sandbox::read(models_file()),
            "{\n  \"work\": [\n    {\n      \"id\": \"first\",\n      \"label\": \"First\"\n    },\n    {\n"
            "      \"id\": \"legacy-model\",\n      \"label\": null\n    }\n  ]\n}");
}

TEST_F(ProviderTest, AddTrimsRelabelsAndCaps) {
  EXPECT_EQ(error_of(add_provider_model("Work", "  ", std::nullopt)), "Model id cannot be empty.");
  ASSERT_TRUE(add_provider_model("Work", "  m0  ", std::string("  Zero  ")));
  // A label of blanks counts as none, while a real one is trimmed, as "  Zero  " shows.
  ASSERT_TRUE(add_provider_model("Work", "m1", std::string("   ")));
  EXPECT_EQ(list_provider_models("Work"), (Models{{"m0", "Zero"}, {"m1", std::nullopt}}));
  // Adding an id that is already saved replaces its label in place, so giving no label here clears
  // "Zero" and m0 stays first.
  ASSERT_TRUE(add_provider_model("Work", "m0", std::nullopt));
  EXPECT_EQ(list_provider_models("Work"), (Models{{"m0", std::nullopt}, {"m1", std::nullopt}}));
  // Ids differ by case, so M0 is a third model and not a new label for m0.
  ASSERT_TRUE(add_provider_model("Work", "M0", std::nullopt));

  // Adds m3 to m19, 17 models, to the three already there, which gives exactly the limit of 20.
  for (int i = 3; i < 20; ++i) ASSERT_TRUE(add_provider_model("Work", "m" + std::to_string(i), std::nullopt));
  EXPECT_EQ(list_provider_models("Work")->size(), 20u);
  std::string before = Sandbox::read(models_file());
  EXPECT_EQ(error_of(add_provider_model("Work", "m20", std::nullopt)),
            "This account already has 20 saved models \u2014 remove one first.");
  EXPECT_EQ(Sandbox::read(models_file()), before);
  // Allowed at the limit, because m19 is already saved and the list does not grow.
  ASSERT_TRUE(add_provider_model("Work", "m19", std::string("Nineteen")));
  EXPECT_EQ(list_provider_models("Work")->back(), (ProviderModel{"m19", "Nineteen"}));

  // Changing an id that is not saved appends, past the cap too.
  ASSERT_TRUE(update_provider_model("Work", "absent", "m21", std::nullopt));
  EXPECT_EQ(list_provider_models("Work")->size(), 21u);
  EXPECT_EQ(list_provider_models("Work")->back().id, "m21");
}

TEST_F(ProviderTest, UpdateRenamesInPlaceAndRefusesATakenId) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(add_provider_model("Work", id, std::nullopt));
  // The new id and label are trimmed, and the model keeps its place between a and c.
  ASSERT_TRUE(update_provider_model("Work", "b", " b2 ", std::string(" Bee ")));
  EXPECT_EQ(list_provider_models("Work"), (Models{{"a", std::nullopt}, {"b2", "Bee"}, {"c", std::nullopt}}));
  // Keeping the same id is not a clash with itself, so this is the way to change just the label.
  ASSERT_TRUE(update_provider_model("Work", "b2", "b2", std::string("Relabelled")));
  EXPECT_EQ((*list_provider_models("Work"))[1], (ProviderModel{"b2", "Relabelled"}));

  std::string before = Sandbox::read(models_file());
  // Refused because c belongs to another entry; going ahead would leave two models with one id.
  EXPECT_EQ(error_of(update_provider_model("Work", "a", "c", std::nullopt)),
            "A model \"c\" already exists for this account.");
  EXPECT_EQ(error_of(update_provider_model("Work", "a", " ", std::nullopt)), "Model id cannot be empty.");
  EXPECT_EQ(Sandbox::read(models_file()), before);

  // The old id is matched exactly, untrimmed.
  ASSERT_TRUE(update_provider_model("Work", " a", "d", std::nullopt));
  EXPECT_EQ(list_provider_models("Work")->back(), (ProviderModel{"d", std::nullopt}));
  EXPECT_EQ(list_provider_models("Work")->front().id, "a");
}

TEST_F(ProviderTest, RemoveAlwaysWrites) {
  // Unlike the other edits, a removal does not check that the account exists. It succeeds and
  // writes the file even though nothing was there to remove.
  ASSERT_TRUE(remove_provider_model("Nobody", "x"));
  EXPECT_EQ(Sandbox::read(models_file()), "{}");
  Sandbox::write(models_file(), R"({"work":[{"id":"a"},{"id":"b"},{"id":"a","label":"again"}],"other":[{"id":"a"}]})");
  // Both entries with this id go, the repeated one included, while the same id in the other
  // account's list stays.
  ASSERT_TRUE(remove_provider_model("Work", "a"));
  EXPECT_EQ(load_models_at(models_file()),
            (ModelLists{{"other", {{"a", std::nullopt}}}, {"work", {{"b", std::nullopt}}}}));
  ASSERT_TRUE(remove_provider_model("Work", "zzz"));
  // Removing the last model leaves an empty list under the slug, not a missing one.
  ASSERT_TRUE(remove_provider_model("Work", "b"));
  EXPECT_EQ(load_models_at(models_file()), (ModelLists{{"other", {{"a", std::nullopt}}}, {"work", {}}}));
}

TEST_F(ProviderTest, AModelThatDoesNotReadIsKeptAndNoOtherListIsLostAtTheNextSave) {
  // What reads of each file, and the file once Work has saved one more model: an entry that does
  // not read stays as it stood, ahead of the entries that do; only a file that is not one JSON
  // object of lists is replaced, by the save after the one that kept a copy of it.
  struct Case {
    const char* text;
    ModelLists read;
    const char* saved;
    // Set for the last two cases. The first save then fails and leaves the file alone; the same
    // save repeated starts a new file.
    bool kept_first = false;  // the file does not read as a whole: the first save keeps it and is refused
  };
  // A label of 5 makes its entry unreadable, but an unknown field such as "extra" does not: the
  // entry reads and is written back without it. A pair like ["b","Bee"] reads as id and label and
  // is written back as an object. A value that is not a list, {"id":"x"} or null, is kept as it is
  // under its key.
  const Case cases[] = {
      {R"({"work":[{"id":"a","label":5},{"id":"b"}],"other":[{"id":"x"}]})",
       {{"work", {{"b", std::nullopt}}}, {"other", {{"x", std::nullopt}}}},
       R"({"other":[{"id":"x","label":null}],"work":[{"id":"a","label":5},{"id":"b","label":null},{"id":"n","label":null}]})"},
      {R"({"work":[{"id":"a"}],"other":[{"label":"no id"},{"id":"y","label":"Y"}]})",
       {{"work", {{"a", std::nullopt}}}, {"other", {{"y", "Y"}}}},
       R"({"other":[{"label":"no id"},{"id":"y","label":"Y"}],"work":[{"id":"a","label":null},{"id":"n","label":null}]})"},
      {R"({"work":[{"id":"a"}],"other":{"id":"x"},"third":null})",
       {{"work", {{"a", std::nullopt}}}},
       R"({"other":{"id":"x"},"third":null,"work":[{"id":"a","label":null},{"id":"n","label":null}]})"},
      {R"({"work":[{"id":"a","extra":1},["b","Bee"],{"id":"c","label":null}]})",
       {{"work", {{"a", std::nullopt}, {"b", "Bee"}, {"c", std::nullopt}}}},
       R"({"work":[{"id":"a","label":null},{"id":"b","label":"Bee"},{"id":"c","label":null},{"id":"n","label":null}]})"},
      {"[]", {}, R"({"work":[{"id":"n","label":null}]})", true},
      {"{", {}, R"({"work":[{"id":"n","label":null}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears the copies that an earlier round made of its own damaged file, so each round starts
    // without one.
    for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root()))
      if (entry.path().filename().string().starts_with("models.json.damaged-")) stdfs::remove(entry.path());
    Sandbox::write(models_file(), c.text);
    EXPECT_EQ(load_models_at(models_file()), c.read);
    auto work = c.read.find("work");
    // Listing goes through the same reading, so what does not read is left out here too, and a
    // slug without a readable list gives an empty one.
    EXPECT_EQ(list_provider_models("Work"), work == c.read.end() ? Models{} : work->second);
    if (c.kept_first) {
      EXPECT_FALSE(add_provider_model("Work", "n", std::nullopt));
      EXPECT_EQ(Sandbox::read(models_file()), c.text);
    }
    ASSERT_TRUE(add_provider_model("Work", "n", std::nullopt));
    EXPECT_EQ(Json::parse(Sandbox::read(models_file())), Json::parse(c.saved));
  }
}

TEST_F(ProviderTest, DamageInOneAccountsModelsLosesNothingOfAnyAccount) {
  // Two accounts' lists, one entry of Other's damaged as users' files are, then a save of Work's.
  // The damaged entry alone is left out and written back byte for byte; a file that does not read
  // at all is kept whole beside it before anything is written over it.
  struct Case {
    const char* label;
    std::string text;
    // Also the starting point of what is expected after each save: the new models are appended to
    // it, unless the file did not read at all.
    ModelLists read;           // what reads before the save
    std::string unread;        // the bytes that do not read, which every later file holds
    bool whole = false;        // the file does not read at all
  };
  const std::string work = R"("work":[{"id":"w1"}])";
  // Damage inside an entry costs that entry alone: the bad byte in "Caf\xe9" hides o1 while o2
  // still reads. A list given twice is joined, o1 then o2, and not replaced by the later one. A
  // cut-off tail or a stray comma spoils the whole file, so nothing reads.
  const Case cases[] = {
      {"a number past a double", R"({"other":[{"id":"o1"},{"id":"o2","label":1e400}],)" + work + "}",
       {{"other", {{"o1", std::nullopt}}}, {"work", {{"w1", std::nullopt}}}}, R"({"id":"o2","label":1e400})"},
      {"a byte-order mark", "\xEF\xBB\xBF" R"({"other":[{"id":"o1"}],)" + work + "}",
       {{"other", {{"o1", std::nullopt}}}, {"work", {{"w1", std::nullopt}}}}, ""},
      {"a Latin-1 byte", "{\"other\":[{\"id\":\"o1\",\"label\":\"Caf\xe9\"},{\"id\":\"o2\"}]," + work + "}",
       {{"other", {{"o2", std::nullopt}}}, {"work", {{"w1", std::nullopt}}}}, "{\"id\":\"o1\",\"label\":\"Caf\xe9\"}"},
      {"a cut-off tail", R"({"other":[{"id":"o1"}],"work":[{"id":"w1"},{"id":"w2")", {}, "", true},
      {"a trailing comma", R"({"other":[{"id":"o1"}],)" + work + ",}", {}, "", true},
      {"a duplicate key inside one entry", R"({"other":[{"id":"o1","id":"o9"},{"id":"o2"}],)" + work + "}",
       {{"other", {{"o2", std::nullopt}}}, {"work", {{"w1", std::nullopt}}}}, R"({"id":"o1","id":"o9"})"},
      {"a duplicate top-level list", R"({"other":[{"id":"o1"}],)" + work + R"(,"other":[{"id":"o2","label":"Two"}]})",
       {{"other", {{"o1", std::nullopt}, {"o2", "Two"}}}, {"work", {{"w1", std::nullopt}}}}, ""},
  };
  // The name given to the first copy. The copy of an earlier round is removed below so that each
  // round can expect this same name.
  const stdfs::path kept = models_file().string() + ".damaged-1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove(kept);
    Sandbox::write(models_file(), c.text);
    EXPECT_EQ(load_models_at(models_file()), c.read);
    ModelLists after = c.read;
    if (c.whole) {
      auto refused = add_provider_model("Work", "n", std::nullopt);
      ASSERT_FALSE(refused);
      // The message is checked in two parts, because the column between them depends on the
      // damage.
      EXPECT_TRUE(refused.error().starts_with("Could not save the models of Work: " + models_file().string() +
                                              " does not read (parse error at line 1, column "))
          << refused.error();
      EXPECT_TRUE(refused.error().ends_with("). Nothing was saved over it, and its contents are kept in " +
                                            kept.string() + "; save again to start the file afresh."))
          << refused.error();
      EXPECT_EQ(Sandbox::read(models_file()), c.text);
      EXPECT_EQ(Sandbox::read(kept), c.text);
      // The save after the refused one starts an empty file, so the old lists are then found in
      // the copy alone and must not be expected here.
      after.clear();
    }
    // For a file that did not read at all this is the second attempt, and it succeeds because its
    // contents have already been kept. For the others it is the first.
    ASSERT_TRUE(add_provider_model("Work", "n", std::nullopt));
    after["work"].push_back({"n", std::nullopt});
    EXPECT_EQ(load_models_at(models_file()), after);
    // A second save finds the same: what did not read still does not, and is still there.
    ASSERT_TRUE(add_provider_model("Work", "n2", std::nullopt));
    after["work"].push_back({"n2", std::nullopt});
    EXPECT_EQ(load_models_at(models_file()), after);
    const std::string saved = Sandbox::read(models_file());
    // Searched for in the raw text, since a parser could refuse or alter these bytes, such as the
    // Latin-1 one or the repeated "id".
    if (!c.unread.empty()) {
      EXPECT_NE(saved.find(c.unread), std::string::npos) << saved;
    }
    EXPECT_FALSE(saved.starts_with("\xEF\xBB\xBF"));
    // The copy still holds the damaged text after two more saves. Where just an entry was damaged
    // no copy is made, because the entry itself stays in the file.
    if (c.whole) {
      EXPECT_EQ(Sandbox::read(kept), c.text);
    } else {
      EXPECT_FALSE(stdfs::exists(kept));
    }
  }
}

TEST_F(ProviderTest, RefreshMergesTheDirectory) {
  Sandbox::write(sandbox.cli_root() / "work" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  Sandbox::write(models_file(), R"({"work":[{"id":"a","label":"Mine"},{"id":"b"}],"other":[{"id":"x"}]})");
  // The fake prints the body with the status marker right after it, so the reply has to be split
  // at the marker before it is parsed.
  sandbox.fake("curl", FakeSpec{.stdout_text = R"({"data":[{"id":"a","display_name":"A"},{"id":"b","display_name":"B"},)"
                                               R"({"id":"c","display_name":"C"},{"id":"c","display_name":"C2"},)"
                                               R"({"id":"d"}]}HTTP_STATUS:200)"});
  // A label the user gave stays ("Mine"), and a missing one is filled in from the reply ("B"). Of
  // the two entries for c the first counts, and d has no display name, so it gets no label.
  Models merged{{"a", "Mine"}, {"b", "B"}, {"c", "C"}, {"d", std::nullopt}};
  EXPECT_EQ(refresh_provider_models_from_anthropic("Work"), merged);
  EXPECT_EQ(load_models_at(models_file()), (ModelLists{{"other", {{"x", std::nullopt}}}, {"work", merged}}));

  std::string before = Sandbox::read(models_file());
  // An expired sign-in has its own error, and so have missing credentials below. In both cases the
  // saved list stays as it was.
  sandbox.fake("curl", FakeSpec{.stdout_text = "{}HTTP_STATUS:401"});
  EXPECT_EQ(error_of(refresh_provider_models_from_anthropic("Work")), "AUTH_EXPIRED");
  stdfs::remove(sandbox.cli_root() / "work" / ".credentials.json");
  EXPECT_EQ(error_of(refresh_provider_models_from_anthropic("Work")), "No stored credentials for this account.");
  EXPECT_EQ(Sandbox::read(models_file()), before);
}

TEST_F(ProviderTest, ConcurrentEditsKeepEveryChange) {
  ASSERT_TRUE(create("Play"));
  std::vector<std::thread> threads;
  // Odd numbers go to Work and even ones to Play, four each, all into one file. Results are
  // ignored in the threads: a failed or overwritten save shows as a short list below.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { (void)add_provider_model(i % 2 ? "Work" : "Play", "m" + std::to_string(i), std::nullopt); });
  for (auto& t : threads) t.join();
  auto lists = load_models_at(models_file());
  EXPECT_EQ(lists["work"].size(), 4u);
  EXPECT_EQ(lists["play"].size(), 4u);
}

TEST_F(ProviderTest, ReadsDuringASaveSeeTheWholeFile) {
  // The same configuration is saved each time, so a read that differs from it can only have met a
  // half-written or missing file.
  ProviderConfig saved = api_key("sk-1", "https://p.example");
  saved.model = "m";
  ASSERT_TRUE(set_provider_config("Work", saved));
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 300; ++i) (void)set_provider_config("Work", saved);
    done = true;
  });
  int torn = 0;
  // Reads go on for as long as the other thread saves. They are counted instead of asserted, so
  // that the thread is joined before a failure is reported.
  while (!done)
    if (get_provider_config("Work") != saved) ++torn;
  saver.join();
  EXPECT_EQ(torn, 0);
}

// ---- Provider configuration ----

TEST(ProviderConfigReader, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    // The name of a field that the text repeats is passed in separately, and the reader turns it
    // into an error.
    std::optional<std::string> duplicate;
    std::string result;  // compact JSON of the record, or the error text
  };
  const std::string empty_oauth =
      R"({"auth_mode":"oauth","base_url":null,"api_key":null,"model":null,"small_fast_model":null,)"
      R"("bridge":false,"bridge_port":null})";
  // An unknown mode such as "weird" reads as oauth and unknown fields are ignored. The array form
  // fills the fields in their order and leaves the rest at their defaults. Null is fine for an
  // optional field but not for `bridge`, and 70000 is refused because a 16-bit port ends at 65535.
  const Case cases[] = {
      {R"({"auth_mode":"oauth"})", {}, empty_oauth},
      {R"({"auth_mode":"weird","other":1,"base_url":null})", {}, empty_oauth},
      {R"({"auth_mode":"api_key","base_url":"https://p","api_key":"k","model":"m","small_fast_model":"s",)"
       R"("bridge":true,"bridge_port":8080})",
       {},
       R"({"auth_mode":"api_key","base_url":"https://p","api_key":"k","model":"m","small_fast_model":"s",)"
       R"("bridge":true,"bridge_port":8080})"},
      {R"(["api_key","https://p",null,"m"])", {},
       R"({"auth_mode":"api_key","base_url":"https://p","api_key":null,"model":"m","small_fast_model":null,)"
       R"("bridge":false,"bridge_port":null})"},
      {R"({"base_url":"x"})", {}, "missing field `auth_mode`"},
      {R"({"auth_mode":"oauth","auth_mode":"api_key"})", "auth_mode", "duplicate field `auth_mode`"},
      {R"({"auth_mode":1})", {}, "field `auth_mode`: invalid type: integer, expected a string"},
      {R"({"auth_mode":"oauth","bridge":null})", {}, "field `bridge`: invalid type: null, expected a boolean"},
      {R"({"auth_mode":"oauth","bridge_port":70000})", {}, "field `bridge_port`: invalid value: integer, expected u16"},
      {R"({"auth_mode":"oauth","model":5})", {}, "field `model`: invalid type: integer, expected a string"},
      {"null", {}, "invalid type: null, expected struct ProviderConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_provider_config(Json::parse(c.json), c.duplicate);
    EXPECT_EQ(read ? engine::json::compact(to_json(*read)) : read.error(), c.result);
  }
}

// These tests write files into the folder of the slug `work` and mostly read them with
// load_provider_config, which takes the folder and not the account's name.
class ProviderConfigTest : public CliTest {
 protected:
  stdfs::path settings() const { return dir("work") / "settings.json"; }
  void write_settings(const std::string& text) { Sandbox::write(settings(), text); }
};

TEST_F(ProviderConfigTest, ReadsTheModelTheToolUsesAndWritesNothing) {
  // A blank or non-string model in the environment falls back to the top level, and if that is
  // unusable too there is no model. Settings that are not valid JSON, or not an object, read as
  // having none instead of failing.
  struct Case {
    const char* settings;
    std::optional<std::string> model;
  };
  // The tool ranks "env.ANTHROPIC_MODEL" above the top-level "model".
  const Case cases[] = {
      {R"({"env":{"ANTHROPIC_MODEL":"  claude-x  "},"zeta":1,"alpha":true})", "claude-x"},
      {R"({"model":"top","env":{"ANTHROPIC_MODEL":"env","FOO":"1"}})", "env"},
      {R"({"model":"top","env":{"ANTHROPIC_MODEL":"  "}})", "top"},
      {R"({"model":"top","env":{"ANTHROPIC_MODEL":7}})", "top"},
      {R"({"model":"  ","env":{"ANTHROPIC_MODEL":7}})", std::nullopt},
      {R"({ "env": {"X": 1}, "b": 2, "a": 1 })", std::nullopt},
      {R"({"env":"ANTHROPIC_MODEL"})", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    write_settings(c.settings);
    EXPECT_EQ(load_provider_config(dir("work")).model, c.model);
    // Reading must not tidy the file: spacing, key order and even text that is not JSON stay byte
    // for byte.
    EXPECT_EQ(Sandbox::read(settings()), c.settings);
  }
  stdfs::remove(settings());
  // Missing settings read as the default configuration, and the read does not create the file.
  EXPECT_EQ(load_provider_config(dir("work")), ProviderConfig{});
  EXPECT_FALSE(stdfs::exists(settings()));
}

TEST_F(ProviderConfigTest, ReadsKeysUrlsAndModels) {
  struct Case {
    const char* settings;
    const char* bridge;  // nullptr: no bridge file
    ProviderConfig expected;
  };
  // An empty ANTHROPIC_AUTH_TOKEN gives way to ANTHROPIC_API_KEY; a filled one wins. The model is
  // trimmed, but the key and the small model are returned with their blanks. An enabled bridge
  // replaces the address with its upstream, if it has one; a disabled one changes nothing.
  const Case cases[] = {
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_API_KEY":"sk-2"}})", nullptr,
       {.auth_mode = "api_key", .api_key = "sk-2"}},
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":" tok ","ANTHROPIC_API_KEY":"sk-2"}})", nullptr,
       {.auth_mode = "api_key", .api_key = " tok "}},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://env","ANTHROPIC_SMALL_FAST_MODEL":" small "},"model":" big "})",
       nullptr, {.base_url = "https://env", .model = "big", .small_fast_model = " small "}},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://env"}})", R"({"enabled":true,"upstream":"https://up","port":9000})",
       {.base_url = "https://up", .bridge = true, .bridge_port = 9000}},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://env"}})", R"({"enabled":false,"upstream":"https://up"})",
       {.base_url = "https://env"}},
      {R"({"env":{"ANTHROPIC_BASE_URL":"https://env"}})", R"({"enabled":true})", {.base_url = "https://env", .bridge = true}},
      // A bridge file without `enabled`, with a duplicate key or with a bad port counts as off.
      {"{}", R"({"upstream":"https://up","port":1})", {}},
      {"{}", R"({"enabled":true,"enabled":true})", {}},
      {"{}", R"({"enabled":true,"port":-1})", {}},
      {R"({"env":{"ANTHROPIC_API_KEY":5},"model":5})", nullptr, {}},
      {R"({"env":[1]})", nullptr, {}},
      {"broken", "broken", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + std::string(" / ") + (c.bridge ? c.bridge : "-"));
    write_settings(c.settings);
    // Removed in each round, so a case without a bridge file does not read the one from the round
    // before.
    stdfs::remove(dir("work") / "lumivara-bridge.json");
    if (c.bridge) Sandbox::write(dir("work") / "lumivara-bridge.json", c.bridge);
    EXPECT_EQ(load_provider_config(dir("work")), c.expected);
  }
}

TEST_F(ProviderConfigTest, SettingsHoldingAKeyArePrivate) {
  write_settings(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"secret"}})");
  ::chmod(settings().c_str(), 0644);
  ProviderConfig config = load_provider_config(dir("work"));
  EXPECT_EQ(mode_of(settings()), 0644u);  // a read writes nothing
  // The configuration saved is the one just read, so the narrower mode comes from the save itself
  // and not from a new key.
  ASSERT_TRUE(set_provider_config("Work", config));
  EXPECT_EQ(mode_of(settings()), 0600u);

  write_settings(R"({"model":"m"})");
  ::chmod(settings().c_str(), 0644);
  // Without a key in the settings the save keeps the mode the file had, 0644 here, and does not
  // narrow it.
  ASSERT_TRUE(set_provider_config("Work", load_provider_config(dir("work"))));
  EXPECT_EQ(mode_of(settings()), 0644u);
}
