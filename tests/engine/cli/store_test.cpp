// CLI accounts: the account store's listing, as listings meet renames, deletes and another
// process's turn, and the readers of the CLI tool's files.
#include "engine/cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/cli/imp_linux.h"
#include "engine/common/process.h"
#include "engine/platform.h"
#include "sandbox.h"
#include "store_fixture.h"
#include "turn_waits.h"

using namespace engine::cli;
using cli_test::CliTest;
using engine::json::Json;
using support::FakeSpec;
using support::Sandbox;
namespace stdfs = std::filesystem;
namespace imp = engine::cli::imp_linux;

// ---- Readers and texts ----

TEST(SizeText, UnitBoundaries) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the unit is chosen before rounding
      {1048576, "1.0 MB"},
      {uint64_t{1} << 30, "1.0 GB"},
      {uint64_t{1} << 40, "1.0 TB"},
      {uint64_t{1} << 50, "1024.0 TB"},
      {1024 + 51, "1.0 KB"},   // 1.0498...
      {1024 + 52, "1.1 KB"},   // 1.0507...
      {1024 * 5 / 4 + 1024, "2.2 KB"},  // 2.25 exactly: ties go to even
  };
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST(ExtractEmail, FirstAddressOfTheParsedText) {
  struct Case {
    const char* text;
    std::optional<std::string> email;
  };
  const Case cases[] = {
      {R"({"oauthAccount":{"emailAddress":"me@example.com"}})", "me@example.com"},
      {R"({"emailAddress" :  "a@b"})", "a@b"},
      {R"({"emailAddress":"no-at-sign"})", std::nullopt},
      {R"({"emailAddress":""})", std::nullopt},
      {R"({"emailAddress":"open@end)", std::nullopt},
      {R"({"emailAddress":)", std::nullopt},
      {R"({"email":"x@y"})", std::nullopt},
      {R"({"emailAddress":"first@x","emailAddress":"second@x"})", "second@x"},  // the last, as the tool reads it
      {R"({"emailAddress":"a@b\"c"})", "a@b\"c"},
      {R"({"emailAddress":"me\u0040example.com"})", "me@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_email(c.text), c.email) << c.text;
}

TEST_F(CliTest, DirSizeCountsLinksWithoutFollowingThem) {
  stdfs::path top = sandbox.root() / "tree";
  Sandbox::write(top / "a.txt", std::string(100, 'a'));
  Sandbox::write(top / "sub" / "deeper" / "b.bin", std::string(5000, 'b'));
  Sandbox::write(top / "sub" / "empty.txt", "");
  Sandbox::write(sandbox.root() / "outside" / "big", std::string(100000, 'x'));
  stdfs::create_symlink(sandbox.root() / "outside", top / "sub" / "to-dir");
  stdfs::create_symlink(sandbox.root() / "outside" / "big", top / "to-file");
  stdfs::create_symlink(top, top / "sub" / "loop");
  uint64_t links = (sandbox.root() / "outside").string().size() + (sandbox.root() / "outside" / "big").string().size() +
                   top.string().size();
  EXPECT_EQ(dir_size_bytes(top), 100 + 5000 + links);
  EXPECT_EQ(dir_size_bytes(sandbox.root() / "missing"), 0u);
  EXPECT_EQ(dir_size_bytes(top / "a.txt"), 0u);
}

TEST_F(CliTest, OnboardingMark) {
  stdfs::path file = dir("work") / ".claude.json";
  // The mark never makes the account's folder: one deleted meanwhile stays gone.
  mark_onboarded_at(dir("work"));
  EXPECT_FALSE(stdfs::exists(dir("work")));
  stdfs::create_directories(dir("work"));
  mark_onboarded_at(dir("work"));
  EXPECT_EQ(Sandbox::read(file), "{\n  \"hasCompletedOnboarding\": true\n}");

  Sandbox::write(file, R"({"z":1,"hasCompletedOnboarding":false,"a":{"y":1,"b":2}})");
  mark_onboarded_at(dir("work"));
  EXPECT_EQ(Sandbox::read(file),
            "{\n  \"a\": {\n    \"b\": 2,\n    \"y\": 1\n  },\n  \"hasCompletedOnboarding\": true,\n  \"z\": 1\n}");

  for (const char* untouched : {R"({"hasCompletedOnboarding":true, "b":1, "a":2})", "[1]", "{broken", "\"text\""}) {
    Sandbox::write(file, untouched);
    mark_onboarded_at(dir("work"));
    EXPECT_EQ(Sandbox::read(file), untouched);
  }
}

// ---- Listing ----

TEST_F(CliTest, NoLaunchersDirectoryListsNothingAndWritesNothing) {
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root()));
}

TEST_F(CliTest, ListingFieldsInOrder) {
  sandbox.fake("claude");
  plant("work", " Work Stuff \n");
  Sandbox::write(dir("work") / "data.bin", std::string(1536, 'x'));
  Sandbox::write(dir("work") / ".claude.json", R"({"oauthAccount":{"emailAddress":"w@example.com"}})");
  Sandbox::write(dir("work") / ".credentials.json",
                 R"({"claudeAiOauth":{"expiresAt":1700000000000,"refreshTokenExpiresAt":1800000000000,)"
                 R"("subscriptionType":"max","rateLimitTier":"tier_5"}})");
  Sandbox::write(dir("work") / "settings.json", R"({"model":"opus"})");
  uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  // Measured before the onboarding mark rewrites .claude.json.
  uint64_t data = 1536 + Sandbox::read(dir("work") / ".claude.json").size() +
                  Sandbox::read(dir("work") / ".credentials.json").size() +
                  Sandbox::read(dir("work") / "settings.json").size();

  auto all = list();
  ASSERT_EQ(all.size(), 1u);
  const CliProfile& p = all[0];
  EXPECT_EQ(p.name, "Work Stuff");
  EXPECT_EQ(Sandbox::read(name_file("work")), "Work Stuff");
  EXPECT_EQ(p.data_size, size_text(data));
  // Some file systems keep no birth time; the directory was made a moment ago when one is kept.
  if (p.created) {
    EXPECT_LE(*p.created > now ? *p.created - now : now - *p.created, 5u);
  }
  ASSERT_TRUE(p.last_active.has_value());
  Json json = to_json(p);
  json["created"] = nullptr;
  json["last_active"] = nullptr;
  json["data_size"] = "";
  EXPECT_EQ(engine::json::compact(json),
            R"({"name":"Work Stuff","slug":"work","config_dir":")" + dir("work").string() +
                R"(","launcher_path":")" + launcher("work").string() +
                R"(","logged_in":true,"account_email":"w@example.com","data_size":"","created":null,)"
                R"("last_active":null,"auth_mode":"oauth","provider_model":"opus","token_expires_at":1700000000000,)"
                R"("refresh_expires_at":1800000000000,"subscription_type":"max","rate_limit_tier":"tier_5",)"
                R"("session_usage_pct":null,"weekly_usage_pct":null})");
  // Signed in: marked as onboarded, other keys kept.
  EXPECT_EQ(Sandbox::read(dir("work") / ".claude.json"),
            "{\n  \"hasCompletedOnboarding\": true,\n  \"oauthAccount\": {\n    \"emailAddress\": "
            "\"w@example.com\"\n  }\n}");
  // Every listing rewrites the launcher with the current executable.
  EXPECT_EQ(Sandbox::read(launcher("work")),
            imp::render_launcher("Work Stuff", dir("work").string(), (sandbox.bin() / "claude").string(),
                            launcher("work").string()));
}

TEST_F(CliTest, ListingDegradesToNulls) {
  plant("gone", std::nullopt, /*with_dir=*/false);
  plant("blank", "  \n\t");
  Sandbox::write(dir("blank") / ".claude.json", "{broken");
  auto all = list();
  ASSERT_EQ(all.size(), 2u);
  const CliProfile* gone = find(all, "gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name, "gone");
  EXPECT_EQ(Sandbox::read(name_file("gone")), "gone");
  EXPECT_EQ(gone->data_size, "\u2014");
  EXPECT_FALSE(gone->logged_in);
  for (auto field : {gone->created, gone->last_active, gone->token_expires_at, gone->refresh_expires_at})
    EXPECT_EQ(field, std::nullopt);
  EXPECT_EQ(gone->account_email, std::nullopt);
  EXPECT_EQ(gone->session_usage_pct, std::nullopt);
  EXPECT_EQ(gone->weekly_usage_pct, std::nullopt);
  // Listing does not make the directory of an account that has none.
  EXPECT_FALSE(stdfs::exists(dir("gone")));

  const CliProfile* blank = find(all, "blank");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->name, "blank");
  EXPECT_EQ(blank->data_size, "7 B");
  EXPECT_EQ(Sandbox::read(dir("blank") / ".claude.json"), "{broken");
}

TEST_F(CliTest, TokenFieldsTakeOnlyTheirKinds) {
  struct Case {
    const char* credentials;
    std::optional<uint64_t> expires;
    std::optional<std::string> subscription;
  };
  const Case cases[] = {
      {R"({"claudeAiOauth":{"expiresAt":0,"subscriptionType":"pro"}})", 0, "pro"},
      {R"({"claudeAiOauth":{"expiresAt":18446744073709551615}})", UINT64_MAX, {}},
      {R"({"claudeAiOauth":{"expiresAt":-5,"subscriptionType":5}})", {}, {}},
      {R"({"claudeAiOauth":{"expiresAt":1.5}})", {}, {}},
      {R"({"claudeAiOauth":{"expiresAt":"1700000000000"}})", {}, {}},
      {R"({"claudeAiOauth":{"expiresAt":1e3}})", {}, {}},
      {R"({"claudeAiOauth":[1]})", {}, {}},
      {R"({"expiresAt":5})", {}, {}},
      {"not json", {}, {}},
  };
  plant("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    Sandbox::write(dir("a") / ".credentials.json", c.credentials);
    auto all = list();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].token_expires_at, c.expires);
    EXPECT_EQ(all[0].subscription_type, c.subscription);
    EXPECT_TRUE(all[0].logged_in);  // a regular file is a sign-in, whatever it holds
  }
}

TEST_F(CliTest, ApiKeyAccountIsSignedInAndOnboarded) {
  plant("key");
  plant("none");
  Sandbox::write(dir("key") / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":"sk"}})");
  auto all = list();
  ASSERT_EQ(all.size(), 2u);
  const CliProfile* key = find(all, "key");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->logged_in);
  EXPECT_EQ(key->auth_mode, "api_key");
  EXPECT_EQ(Sandbox::read(dir("key") / ".claude.json"), "{\n  \"hasCompletedOnboarding\": true\n}");
  // Signed in neither way: the tool's first run is still to come.
  EXPECT_FALSE(find(all, "none")->logged_in);
  EXPECT_FALSE(stdfs::exists(dir("none") / ".claude.json"));
}

TEST_F(CliTest, CachedUsageComesFromClaudeJson) {
  plant("u");
  Sandbox::write(dir("u") / ".claude.json", Sandbox::read(stdfs::path(LUMIVARA_FIXTURES) / "usage" / "claude.json"));
  auto reading = engine::usage::reading_from_claude_json(Sandbox::read(dir("u") / ".claude.json"));
  auto all = list();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].session_usage_pct, reading.session_pct);
  EXPECT_EQ(all[0].weekly_usage_pct, reading.weekly_pct);
  EXPECT_TRUE(reading.session_pct || reading.weekly_pct);
}

TEST_F(CliTest, SortedByLowerCasedNamesKeepingDirectoryOrderForTies) {
  plant("c", "carol");
  plant("b", "Bob");
  plant("a", "alice");
  plant("e1", "\u00c9mile");  // "é" sorts after every ASCII letter
  plant("z", "zoe");
  plant("w1", "Work");
  plant("w2", "work");
  auto all = list();
  std::vector<std::string> ties;
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root() / "launchers"))
    if (entry.path().extension() == ".sh" && entry.path().stem().string()[0] == 'w')
      ties.push_back(Sandbox::read(name_file(entry.path().stem().string())));
  std::vector<std::string> expected{"alice", "Bob", "carol"};
  expected.insert(expected.end(), ties.begin(), ties.end());
  expected.push_back("zoe");
  expected.push_back("\u00c9mile");
  EXPECT_EQ(names(all), expected);
}

TEST_F(CliTest, OneExecutableLookupPerListing) {
  stdfs::path real_which = sandbox.root() / "tools" / "which";
  sandbox.fake("which", FakeSpec{.script = "exec " + real_which.string() + " \"$@\""});
  sandbox.fake("claude");
  for (const char* name : {"One", "Two", "Three"}) plant(engine::platform::slugify(name), std::string(name));
  EXPECT_EQ(list().size(), 3u);
  EXPECT_EQ(sandbox.calls("which").size(), 1u);
}

TEST_F(CliTest, ARenamedAccountResolvesWhileItIsListed) {
  // Every listing rewrites the name files; a look-up by display name meanwhile must still find
  // the account.
  ASSERT_TRUE(create("Work").has_value());
  ASSERT_TRUE(engine::cli::rename("Work", "Job").has_value());
  std::atomic<bool> done{false};
  std::thread lister([&] {
    for (int i = 0; i < 300; ++i) (void)list();
    done = true;
  });
  int misses = 0;
  while (!done)
    if (resolve_slug("Job") != "work") ++misses;
  lister.join();
  EXPECT_EQ(misses, 0);
}

TEST_F(CliTest, AnAccountDeletedDuringAListingStaysDeleted) {
  // A listing rewrites every launcher it found; one deleted after the listing read the launchers
  // folder must not come back. The test holds the accounts' turn, lets the listing find the
  // account and queue for the turn, and deletes it as a delete does, in the turn.
  ASSERT_TRUE(create("Acct").has_value());
  support::TurnWaits waits(sandbox.cli_root() / "launchers" / "accounts");
  std::thread lister;
  {
    auto turn = hold_accounts();
    lister = std::thread([] { (void)list(); });
    ASSERT_TRUE(waits.wait_until(1));
    stdfs::remove(launcher("acct"));
    stdfs::remove(name_file("acct"));
  }
  lister.join();
  EXPECT_FALSE(stdfs::exists(launcher("acct")));
  EXPECT_FALSE(stdfs::exists(name_file("acct")));
  EXPECT_TRUE(list().empty());
}

// Another process holding the accounts' turn: a listing of six accounts waits for it once, about
// one bound in all, and lists them all as they are, rewriting none of them without the turn.
TEST_F(CliTest, AListingBehindAnotherProcessWaitsForItOnceInAll) {
  const char* k_names[] = {"One", "Two", "Three", "Four", "Five", "Six"};
  for (const char* name : k_names) ASSERT_TRUE(create(name).has_value());
  Sandbox::write(name_file("one"), "  One  ");
  support::LockWaitLimit limit(std::chrono::milliseconds(50));
  support::OutsideHolder holder(sandbox.cli_root() / "launchers" / "accounts");
  std::atomic<size_t> waits{0};
  engine::fs::set_lock_wait_observer([&](const stdfs::path&) { ++waits; });
  const auto listed = list();
  engine::fs::set_lock_wait_observer(nullptr);
  // Once at the most: a listing that came to the turn only after its bound takes it at once or not at all.
  EXPECT_LE(waits.load(), 1u);
  EXPECT_EQ(listed.size(), 6u);
  EXPECT_EQ(Sandbox::read(name_file("one")), "  One  ");
  holder.let_go();
  EXPECT_EQ(list().size(), 6u);
  EXPECT_EQ(Sandbox::read(name_file("one")), "One");
}
