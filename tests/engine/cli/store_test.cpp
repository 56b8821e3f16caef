// CLI accounts: the account store (listing, create, rename, delete and purge, the folders'
// modes) and the readers of the CLI tool's files.
#include "engine/cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "engine/cli/imp_linux.h"
#include "engine/ide.h"
#include "engine/common/process.h"
#include "engine/platform.h"
#include "sandbox.h"
#include "store_fixture.h"
#include "system_root.h"
#include "turn_waits.h"

using namespace engine::cli;
using cli_test::CliTest;
using cli_test::mode_of;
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

// ---- Resolving, creating, renaming, deleting ----

TEST_F(CliTest, ResolveSlug) {
  ASSERT_TRUE(create("Work Stuff").has_value());
  EXPECT_EQ(resolve_slug("Work Stuff"), "work-stuff");
  EXPECT_EQ(resolve_slug("work-stuff"), "work-stuff");
  ASSERT_TRUE(engine::cli::rename("Work Stuff", "Job").has_value());
  EXPECT_EQ(resolve_slug("Job"), "work-stuff");
  EXPECT_EQ(resolve_slug(" Job"), "job");  // the input is not trimmed
  EXPECT_EQ(resolve_slug("job"), "job");   // nor case-folded against the name file
  EXPECT_EQ(resolve_slug("Nobody"), "nobody");
  EXPECT_EQ(resolve_slug("!!!"), "");
  // An account left by an earlier version under the slug another one's name makes: the name
  // stays with the account shown under it.
  plant("job", "Other");
  EXPECT_EQ(resolve_slug("Job"), "work-stuff");
  EXPECT_EQ(resolve_slug("job"), "job");
  EXPECT_EQ(resolve_slug("Other"), "job");
}

TEST_F(CliTest, CreateWritesAccountAndRefuses) {
  ASSERT_TRUE(create("  Work  ").has_value());
  EXPECT_TRUE(stdfs::is_directory(dir("work")));
  EXPECT_EQ(Sandbox::read(name_file("work")), "  Work  ");  // as passed; a listing trims it

  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"!!!", "Name must contain letters or numbers."},
      {"", "Name must contain letters or numbers."},
      {"Work", "CLI account already exists: Work"},
      {"WORK!", "CLI account already exists: WORK!"},
      {"Launchers", "CLI account already exists: Launchers"},
      {"tab\there", "A profile name cannot contain line breaks or control characters."},
      {"line\nbreak", "A profile name cannot contain line breaks or control characters."},
      {"del\x7f", "A profile name cannot contain line breaks or control characters."},
      {"c1\u0085", "A profile name cannot contain line breaks or control characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Sandbox::read(name_file("work"));
    auto created = create(c.name);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.error);
    EXPECT_EQ(Sandbox::read(name_file("work")), before);
  }
  // Nothing was written for the refused names.
  EXPECT_FALSE(stdfs::exists(dir("tab-here")));
  EXPECT_FALSE(stdfs::exists(dir("line-break")));
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"launchers", "work"}));
}

TEST_F(CliTest, ANameWhoseFilesWouldNotFitIsRefusedByCreateAndRenameAlike) {
  // The longest name made from a slug is the lock file of its name file, ".<slug>.name.lock": 11
  // bytes besides the slug, so a slug of 244 bytes is the longest that fits in 255. A rename keeps
  // the slug, but takes the same limit: a name of any length would go into the launcher three
  // times and into every listing.
  const char* too_long = "Name is too long: use at most 244 letters, numbers and spaces.";
  std::string spaced;  // "a-" 122 times and "b": 245 bytes of slug
  for (int i = 0; i < 122; ++i) spaced += "A  ";
  spaced += "B";
  struct Case {
    const char* label;
    std::string name;
    const char* error;  // none: created, and a rename to it succeeds
  };
  const Case cases[] = {
      {"a slug at the limit", std::string(244, 'a'), nullptr},
      {"one byte over", std::string(245, 'a'), too_long},
      {"a slug as long as a whole file name", std::string(255, 'w'), too_long},
      {"a slug longer than any file name", std::string(256, 'w'), too_long},
      {"separators as the slug counts them", spaced, too_long},
      {"ten megabytes", std::string(10 << 20, 'x'), too_long},
  };
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(sandbox.data_home()))
      out.push_back(stdfs::relative(entry.path(), sandbox.data_home()));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(sandbox.data_home() / "lumivara");
    auto created = create(c.name);
    const std::string slug = engine::platform::slugify(c.name);
    if (c.error) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), c.error);
      EXPECT_EQ(entries(), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(created.has_value()) << created.error();
      ASSERT_EQ(names(list()), std::vector<std::string>{c.name});
      ASSERT_TRUE(delete_account(c.name, Purge::Erase).has_value());
      EXPECT_FALSE(stdfs::exists(dir(slug)));
    }

    ASSERT_TRUE(create("Work").has_value());
    const auto before = entries();
    const std::string launcher_before = Sandbox::read(launcher("work"));
    auto renamed = engine::cli::rename("Work", c.name);
    if (c.error) {
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(renamed.error(), c.error);
      EXPECT_EQ(Sandbox::read(name_file("work")), "Work");
      EXPECT_EQ(Sandbox::read(launcher("work")), launcher_before);
      EXPECT_EQ(names(list()), std::vector<std::string>{"Work"});
    } else {
      ASSERT_TRUE(renamed.has_value()) << renamed.error();
      EXPECT_EQ(Sandbox::read(name_file("work")), c.name);
      EXPECT_EQ(names(list()), std::vector<std::string>{c.name});
      EXPECT_EQ(resolve_slug(c.name), "work");
    }
    EXPECT_EQ(entries(), before);
  }
}

TEST_F(CliTest, CreateReusesALeftOverDirectory) {
  Sandbox::write(dir("work") / ".credentials.json", "{}");
  ASSERT_TRUE(create("Work").has_value());
  EXPECT_EQ(Sandbox::read(dir("work") / ".credentials.json"), "{}");
}

TEST_F(CliTest, RenameKeepsTheSlugAndRefuses) {
  ASSERT_TRUE(create("Work").has_value());
  ASSERT_TRUE(create("Home").has_value());
  ASSERT_TRUE(engine::cli::rename("Work", "  Job  ").has_value());
  EXPECT_EQ(Sandbox::read(name_file("work")), "Job");
  EXPECT_NE(Sandbox::read(launcher("work")).find("launcher for \"Job\""), std::string::npos);
  ASSERT_TRUE(engine::cli::rename("Job", "!!!").has_value());
  ASSERT_TRUE(engine::cli::rename("work", "WORK").has_value());  // its own slug is no clash

  struct Case {
    const char* old_name;
    const char* new_name;
    const char* error;
  };
  const Case cases[] = {
      {"Nobody", "X", "No such CLI account: Nobody"},
      {"WORK", "   ", "Name must contain letters or numbers."},
      {"WORK", "", "Name must contain letters or numbers."},
      {"WORK", "a\nb", "A profile name cannot contain line breaks or control characters."},
      {"WORK", "  home ", "CLI account already exists:   home "},
      {"WORK", "HOME!", "CLI account already exists: HOME!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_name);
    auto renamed = engine::cli::rename(c.old_name, c.new_name);
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), c.error);
    EXPECT_EQ(Sandbox::read(name_file("work")), "WORK");
  }
  EXPECT_EQ(resolve_slug("Home"), "home");
}

TEST_F(CliTest, ADisplayNameAnotherAccountShowsIsRefused) {
  // Two accounts under one name would leave one unreachable: a delete by that name could then
  // purge the other one's sign-in.
  ASSERT_TRUE(create("Work").has_value());
  ASSERT_TRUE(create("Home").has_value());
  ASSERT_TRUE(engine::cli::rename("Work", "Job").has_value());
  auto created = create(" Job ");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "CLI account already exists:  Job ");
  EXPECT_FALSE(stdfs::exists(dir("job")));
  auto renamed = engine::cli::rename("Home", "Job");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), "CLI account already exists: Job");
  EXPECT_EQ(resolve_slug("Job"), "work");
  ASSERT_TRUE(engine::cli::rename("Job", " Job ").has_value());  // its own name is no clash
}

TEST_F(CliTest, DeleteWithAndWithoutPurge) {
  ASSERT_TRUE(create("Keep").has_value());
  Sandbox::write(dir("keep") / ".credentials.json", "{}");
  ASSERT_TRUE(delete_account("Keep", Purge::Keep).has_value());
  EXPECT_FALSE(stdfs::exists(launcher("keep")));
  EXPECT_FALSE(stdfs::exists(name_file("keep")));
  EXPECT_TRUE(stdfs::exists(dir("keep") / ".credentials.json"));
  auto again = delete_account("Keep", Purge::Erase);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "No such CLI account: Keep");

  // Purge removes links as links: what they point at stays.
  ASSERT_TRUE(create("Gone").has_value());
  Sandbox::write(sandbox.root() / "outside" / "precious", "keep me");
  Sandbox::write(dir("gone") / "projects" / "p" / "t.jsonl", "{}");
  stdfs::create_symlink(sandbox.root() / "outside", dir("gone") / "projects" / "link-dir");
  stdfs::create_symlink(sandbox.root() / "outside" / "precious", dir("gone") / "link-file");
  ASSERT_TRUE(engine::cli::rename("Gone", "Renamed").has_value());
  ASSERT_TRUE(delete_account("Renamed", Purge::Erase).has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir("gone"))));
  EXPECT_FALSE(stdfs::exists(launcher("gone")));
  EXPECT_EQ(Sandbox::read(sandbox.root() / "outside" / "precious"), "keep me");

  // An account directory that is itself a link: the link goes, its target stays.
  ASSERT_TRUE(create("Linked").has_value());
  stdfs::remove(dir("linked"));
  stdfs::create_symlink(sandbox.root() / "outside", dir("linked"));
  ASSERT_TRUE(delete_account("linked", Purge::Erase).has_value());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir("linked"))));
  EXPECT_EQ(Sandbox::read(sandbox.root() / "outside" / "precious"), "keep me");

  // A directory that is already gone is no failure.
  ASSERT_TRUE(create("Bare").has_value());
  stdfs::remove(dir("bare"));
  EXPECT_TRUE(delete_account("Bare", Purge::Erase).has_value());
  EXPECT_FALSE(stdfs::exists(launcher("bare")));
}

TEST_F(CliTest, APurgeTakesTheAccountsSavedModelsWorkspacesAndLaunchHistoryAlong) {
  // Kept under the slug, they would go to the next account of the same name. A delete without
  // purge keeps them for it, as it keeps the folder; another account keeps its own either way.
  for (const char* name : {"Work", "Home"}) {
    ASSERT_TRUE(create(name).has_value());
    const std::string slug = engine::platform::slugify(name);
    ASSERT_TRUE(add_provider_model(name, "m", std::nullopt).has_value());
    push_launch_location(slug, "/p");
    ASSERT_TRUE(engine::ide::save_workspace(slug, name, "terminal", "Terminal", "/p", 1).has_value());
  }
  // Entries of Work's that do not read go with the rest of its own.
  auto add_unread = [&](const char* file, const std::function<void(Json&)>& add) {
    Json document = Json::parse(Sandbox::read(sandbox.cli_root() / file));
    add(document);
    Sandbox::write(sandbox.cli_root() / file, document.dump());
  };
  add_unread("models.json", [](Json& d) { d["work"].push_back(Json{{"id", "bad"}, {"label", 5}}); });
  add_unread("launch-history.json", [](Json& d) { d["work"].push_back(nullptr); });
  add_unread("workspaces.json", [](Json& d) { d.push_back(Json{{"id", 5}, {"account_slug", "work"}}); });
  // Saved models, launch folders and workspaces of a slug, as read and as kept in the files.
  auto kept = [&](const std::string& slug) {
    size_t count = load_models_at(sandbox.cli_root() / "models.json")[slug].size() + get_launch_history(slug).size();
    for (const auto& w : engine::ide::list_workspaces()) count += w.account_slug == slug;
    return count;
  };
  auto unread_of_work = [&] {
    const Json models = Json::parse(Sandbox::read(sandbox.cli_root() / "models.json"));
    const Json history = Json::parse(Sandbox::read(sandbox.cli_root() / "launch-history.json"));
    size_t count = models.contains("work") + history.contains("work");
    for (const Json& w : Json::parse(Sandbox::read(sandbox.cli_root() / "workspaces.json")))
      count += w.value("account_slug", "") == "work";
    return count;
  };
  struct Case {
    const char* label;
    Purge purge;
    size_t left;         // of Work's, for its next account
    size_t left_in_files;  // its lists and workspaces in the files, those that do not read included
  };
  const Case cases[] = {{"a delete without purge", Purge::Keep, 3, 4}, {"a purge", Purge::Erase, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(delete_account("Work", c.purge).has_value());
    ASSERT_TRUE(create("Work").has_value());
    EXPECT_EQ(kept("work"), c.left);
    EXPECT_EQ(unread_of_work(), c.left_in_files);
    EXPECT_EQ(list_provider_models("Work")->size(), c.left == 0 ? 0u : 1u);
    EXPECT_EQ(kept("home"), 3u);
  }
}

TEST_F(CliTest, APurgeThatFailsPartWayLeavesTheAccountDeletedAndSaysWhatIsLeft) {
  ASSERT_TRUE(create("Stuck").has_value());
  Sandbox::write(dir("stuck") / ".credentials.json", "{}");
  stdfs::path pinned = dir("stuck") / "projects" / "pinned";
  Sandbox::write(pinned, "x");
  // An immutable file cannot be removed, not even by root.
  sandbox.use_real("chattr");
  if (std::system(("chattr +i '" + pinned.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system does not take the immutable flag (chattr +i)";
  struct Unpin {
    stdfs::path path;
    ~Unpin() { (void)std::system(("chattr -i '" + path.string() + "'").c_str()); }
  } unpin{pinned};
  auto deleted = delete_account("Stuck", Purge::Erase);
  ASSERT_FALSE(deleted.has_value());
  // The folder left view before anything else went, and waits to be erased under a name of no one's.
  std::vector<stdfs::path> waiting;
  for (const auto& entry : stdfs::directory_iterator(sandbox.cli_root()))
    if (entry.path().filename().string().starts_with(".erase-")) waiting.push_back(entry.path());
  ASSERT_EQ(waiting.size(), 1u);
  unpin.path = waiting[0] / "projects" / "pinned";
  EXPECT_EQ(deleted.error(), "Stuck is deleted, but not all of its folder could be erased. Could not erase " +
                                 unpin.path.string() + ": Operation not permitted");
  EXPECT_FALSE(stdfs::exists(launcher("stuck")));
  EXPECT_FALSE(stdfs::exists(name_file("stuck")));
  EXPECT_TRUE(list().empty());
  // Nothing reaches the old folder again: an account of the same name starts signed out.
  ASSERT_TRUE(create("Stuck").has_value());
  EXPECT_FALSE(stdfs::exists(dir("stuck") / ".credentials.json"));
  // Once the file may go, the next listing erases the rest.
  (void)std::system(("chattr -i '" + unpin.path.string() + "'").c_str());
  EXPECT_EQ(names(list()), std::vector<std::string>{"Stuck"});
  EXPECT_FALSE(stdfs::exists(waiting[0]));

  // A launcher that cannot be removed keeps the account listed under its own name, its data whole.
  ASSERT_TRUE(create("Held").has_value());
  ASSERT_TRUE(engine::cli::rename("Held", "Still Held").has_value());
  Sandbox::write(dir("held") / ".credentials.json", "{}");
  ASSERT_EQ(std::system(("chattr +i '" + launcher("held").string() + "'").c_str()), 0);
  Unpin unpin_launcher{launcher("held")};
  auto refused = delete_account("Still Held", Purge::Erase);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Could not delete Still Held: Operation not permitted");
  EXPECT_TRUE(stdfs::exists(dir("held") / ".credentials.json"));
  auto listed = list();
  const CliProfile* held = find(listed, "held");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->name, "Still Held");
  EXPECT_TRUE(held->logged_in);
}

TEST_F(CliTest, AccountFoldersAndTheirStateAreThisUsersAlone) {
  ASSERT_TRUE(create("Work").has_value());
  EXPECT_EQ(mode_of(sandbox.cli_root()), 0700u);
  EXPECT_EQ(mode_of(sandbox.cli_root() / "launchers"), 0700u);
  EXPECT_EQ(mode_of(dir("work")), 0700u);
  // A script to run, holding nothing secret, in a folder nobody else may enter.
  EXPECT_EQ(mode_of(launcher("work")), 0755u);
  Sandbox::write(dir("work") / ".credentials.json", "{}");
  (void)list();
  EXPECT_EQ(mode_of(dir("work") / ".claude.json"), 0600u);
}

TEST_F(CliTest, FoldersAnEarlierVersionLeftOpenAreTightenedOnTheirNextWrite) {
  struct Case {
    const char* label;
    std::function<void()> write;
    std::vector<std::string> private_paths;  // relative to the CLI root
  };
  const Case cases[] = {
      {"an onboarding mark", [&] { mark_onboarded_at(dir("work")); }, {"work", "work/.claude.json"}},
      {"a provider save",
       [&] { ASSERT_TRUE(set_provider_config("Work", {.auth_mode = "oauth"}).has_value()); }, {"work"}},
      {"a new account", [&] { ASSERT_TRUE(create("Other").has_value()); }, {".", "launchers", "other"}},
      {"a rename", [&] { ASSERT_TRUE(engine::cli::rename("Work", "Job").has_value()); }, {".", "launchers"}},
      {"a launch in a folder", [&] { push_launch_location("work", "/p"); }, {"."}},
      {"a saved model", [&] { ASSERT_TRUE(add_provider_model("Work", "m", std::nullopt).has_value()); }, {"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(sandbox.cli_root());
    plant("work", std::string("Work"));
    Sandbox::write(dir("work") / ".credentials.json", "{}");
    Sandbox::write(dir("work") / ".claude.json", "{}");
    for (const char* open : {".", "launchers", "work"}) ::chmod((sandbox.cli_root() / open).c_str(), 0755);
    ::chmod((dir("work") / ".claude.json").c_str(), 0644);
    c.write();
    for (const auto& path : c.private_paths)
      EXPECT_EQ(mode_of(sandbox.cli_root() / path), stdfs::is_directory(sandbox.cli_root() / path) ? 0700u : 0600u)
          << path;
    // What the write did not touch stays as it was.
    for (const char* path : {".", "launchers", "work"}) {
      if (std::find(c.private_paths.begin(), c.private_paths.end(), path) == c.private_paths.end()) {
        EXPECT_EQ(mode_of(sandbox.cli_root() / path), 0755u) << path;
      }
    }
  }
}

TEST_F(CliTest, FoldersAboveTheAccountsMayBeLinksToAnotherDisk) {
  const stdfs::path disk = sandbox.root() / "disk";
  struct Case {
    const char* linked;    // below the data home: the folder moved to the disk and linked back
    const char* launcher;  // where the account's launcher then lies, below the disk's folder
    const char* kept_private;  // the folder below the disk's folder that is this user's alone
  };
  const Case cases[] = {
      {"lumivara", "cli/launchers/work.sh", "cli"},
      {"lumivara/cli", "launchers/work.sh", "."},
      {"lumivara/cli/launchers", "work.sh", "."},
  };
  ProviderConfig key;
  key.auth_mode = "api_key";
  key.api_key = "k";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked);
    stdfs::remove_all(sandbox.data_home() / "lumivara");
    stdfs::remove_all(disk);
    const stdfs::path at = sandbox.data_home() / c.linked;
    stdfs::create_directories(at.parent_path());
    stdfs::create_directories(disk / "folder");
    ::chmod((disk / "folder").c_str(), 0755);
    stdfs::create_symlink(disk / "folder", at);

    auto created = create("Work");
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_TRUE(engine::cli::rename("Work", "Job").has_value());
    ASSERT_TRUE(add_provider_model("Job", "opus", std::nullopt).has_value());
    ASSERT_TRUE(set_provider_config("Job", key).has_value());
    push_launch_location("work", "/p");
    EXPECT_EQ(names(list()), std::vector<std::string>{"Job"});
    EXPECT_EQ(get_provider_config("Job"), key);
    EXPECT_EQ(list_provider_models("Job")->size(), 1u);
    EXPECT_EQ(get_launch_history("Job"), std::vector<std::string>{"/p"});
    EXPECT_TRUE(stdfs::is_symlink(at));
    EXPECT_TRUE(stdfs::is_regular_file(disk / "folder" / c.launcher));
    EXPECT_EQ(mode_of(disk / "folder" / c.kept_private), 0700u);
  }
  // A link at an account's folder stays refused.
  stdfs::create_directories(disk / "elsewhere");
  stdfs::create_symlink(disk / "elsewhere", dir("home"));
  EXPECT_EQ(create("Home").error(),
            "Could not create the CLI account Home: " + dir("home").string() + " is a symbolic link, not a folder.");
  EXPECT_FALSE(stdfs::exists(launcher("home")));
}

TEST_F(CliTest, AFolderTheUserMadeReadOnlyIsRefusedAndStaysSo) {
  ASSERT_TRUE(create("Work").has_value());
  struct Case {
    const char* label;
    stdfs::path folder;
    std::function<engine::Status()> write;
    std::string error;
  };
  const Case cases[] = {
      {"a new account", sandbox.cli_root(), [] { return create("Home"); },
       "Could not create the CLI account Home: " + sandbox.cli_root().string() + " is read-only."},
      {"a rename", sandbox.cli_root() / "launchers", [] { return engine::cli::rename("Work", "Job"); },
       "Could not rename Work: " + (sandbox.cli_root() / "launchers").string() + " is read-only."},
      {"a saved model", sandbox.cli_root(), [] { return add_provider_model("Work", "m", std::nullopt); },
       "Could not save the models of Work: " + sandbox.cli_root().string() + " is read-only."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(::chmod(c.folder.c_str(), 0555), 0);
    auto written = c.write();
    EXPECT_EQ(written ? std::string("(written)") : written.error(), c.error);
    EXPECT_EQ(mode_of(c.folder), 0555u);
    ASSERT_EQ(::chmod(c.folder.c_str(), 0700), 0);
  }
  EXPECT_EQ(names(list()), std::vector<std::string>{"Work"});
  EXPECT_FALSE(stdfs::exists(sandbox.cli_root() / "models.json"));
}

TEST_F(CliTest, AListingTightensNoFolderItDoesNotWriteInto) {
  plant("work", std::string("Work"));
  Sandbox::write(dir("work") / ".credentials.json", "{}");
  Sandbox::write(dir("work") / ".claude.json", R"({"hasCompletedOnboarding":true})");
  ::chmod(dir("work").c_str(), 0755);
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(mode_of(dir("work")), 0755u);
}

TEST_F(CliTest, RefreshLauncherOnlyForExistingAccounts) {
  refresh_launcher("Ghost", "ghost");
  EXPECT_FALSE(stdfs::exists(launcher("ghost")));
  plant("real");
  refresh_launcher("Real Name", "real");
  EXPECT_EQ(Sandbox::read(name_file("real")), "Real Name");
  EXPECT_NE(Sandbox::read(launcher("real")).find("Lumivara account: Real Name"), std::string::npos);
}

TEST_F(CliTest, CredentialsText) {
  EXPECT_EQ(read_credentials_json("work"), std::nullopt);
  Sandbox::write(dir("work") / ".credentials.json", R"({"claudeAiOauth":{}})");
  EXPECT_EQ(read_credentials_json("work"), R"({"claudeAiOauth":{}})");
  EXPECT_TRUE(imp::login_present("work"));
  stdfs::create_directories(dir("dir") / ".credentials.json");
  EXPECT_FALSE(imp::login_present("dir"));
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

// The requests of one process, however many come at once, queue for the accounts' turn: none of
// them is told that another process is busy, even with no time at all allowed for waiting.
TEST_F(CliTest, ManyCreatesOfOneProcessAllHaveTheirTurn) {
  ASSERT_TRUE(create("First").has_value());
  support::LockWaitLimit limit(std::chrono::milliseconds(0));
  constexpr size_t k_creates = 32;
  support::TurnWaits waits(sandbox.cli_root() / "launchers" / "accounts");
  std::vector<std::string> outcomes(k_creates);
  std::vector<std::thread> creates;
  {
    // Held until every create waits behind it.
    auto turn = hold_accounts();
    ASSERT_TRUE(turn.has_value());
    for (size_t i = 0; i < k_creates; ++i)
      creates.emplace_back([&outcomes, i] {
        auto made = create("Account " + std::to_string(i));
        outcomes[i] = made ? "made" : made.error();
      });
    EXPECT_TRUE(waits.wait_until(k_creates));
  }
  for (auto& thread : creates) thread.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(k_creates, "made"));
  EXPECT_EQ(list().size(), k_creates + 1);
}

namespace {

// The data home on a small tmpfs of its own, so that a test can fill it up.
class FullDiskTest : public CliTest {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", sandbox.data_home().c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs on the data home here: " << std::strerror(errno);
    m_mounted = true;
  }
  void TearDown() override {
    if (m_mounted) ::umount2(sandbox.data_home().c_str(), MNT_DETACH);
  }
  // Fills the file system up, then frees `pages` pages of 4 KiB again.
  void fill_leaving(size_t pages) {
    stdfs::path filler = sandbox.data_home() / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    off_t size = 0;
    while (::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) size += 4096;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(4096 * pages)), 0);
    ::close(fd);
  }
  // Every path below the data home, the filler aside.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(sandbox.data_home()))
      if (entry.path().filename() != "filler") out.push_back(stdfs::relative(entry.path(), sandbox.data_home()));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  bool m_mounted = false;
};

}  // namespace

TEST_F(FullDiskTest, ARefusedCreateChangesNothingAndLeavesNothing) {
  // One page free takes the launcher but not the name file after it.
  for (size_t free_pages : {0, 1}) {
    SCOPED_TRACE(free_pages);
    stdfs::remove_all(sandbox.cli_root());
    stdfs::remove(sandbox.data_home() / "filler");
    ASSERT_TRUE(create("Home").has_value());
    fill_leaving(free_pages);
    const auto before = entries();
    auto created = create("Work");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "Could not create the CLI account Work: No space left on device");
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(names(list()), std::vector<std::string>{"Home"});
  }
}
