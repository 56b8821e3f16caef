/*
 * Builds desktop profiles in a sandbox and checks how their session entries are summarized, listed
 * and copied to another profile. A session has two halves, an entry under the profile's
 * claude-code-sessions tree and a transcript under its configuration folder, joined by the entry's
 * cliSessionId, so the tests plant both or leave one out on purpose. Copying also reads the
 * account from the target's config.json and needs an index folder for that account, so a target is
 * signed in and given its folder before a copy can succeed. Results are judged by the returned
 * value or error text and by what lies on disk afterwards.
 */
#include "engine/desktop_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "limited_child.h"
#include "sandbox.h"
#include "session_printing.h"

namespace stdfs = std::filesystem;
using namespace engine::desktop_sessions;
namespace ds = engine::desktop_sessions;
using engine::json::SortedJson;
using support::Sandbox;

namespace {

// LUMIVARA_FIXTURES is not defined by this code, so the build has to supply it as the root of the
// fixture tree.
std::string fixture_text(const std::string& name) {
  return Sandbox::read(stdfs::path(LUMIVARA_FIXTURES) / "desktop_sessions" / name);
}

// Replaces every occurrence, but from is a regular expression and a $ in to has a special meaning.
// The callers pass plain markers such as @CLI@ and values made of ids or digits, so neither
// matters here; a marker with a dot or bracket would need escaping.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return std::regex_replace(text, std::regex(from), to);
}

// The helpers write just the parts of a profile that a test names, so a test leaves out a part by
// not calling its helper.
class DesktopSessions : public support::SandboxTest {
 protected:
  // The marker file decides where the configuration lies: inside the profile with it, in the
  // user's shared .claude folder without it. Calling this again with the same name returns the
  // same path, but leaving isolated at its default on a shared profile would add the marker and
  // isolate it.
  stdfs::path profile(const std::string& name, bool isolated = true) {
    stdfs::path dir = sandbox.data_home() / "lumivara" / "desktop" / name;
    stdfs::create_directories(dir);
    if (isolated) Sandbox::write(dir / ".claude-code-isolated", "");
    return dir;
  }
  // Just computes the path. A test that needs the folder to exist must create it or write an entry
  // into it.
  static stdfs::path index(const stdfs::path& data_dir, const std::string& account = "acct-1",
                           const std::string& folder = "org-1") {
    return data_dir / "claude-code-sessions" / account / folder;
  }
  // The file name is given without .json and is independent of the sessionId inside the text, so a
  // test can make the two disagree or leave the id out.
  static void entry(const stdfs::path& data_dir, const std::string& file, const std::string& json,
                    const std::string& folder = "org-1") {
    Sandbox::write(index(data_dir, "acct-1", folder) / (file + ".json"), json);
  }
  // Each transcript goes into the same project folder, which lets the copy tests check that a fork
  // keeps the project folder of its source.
  static void transcript(
      const stdfs::path& config_dir, const std::string& id,
      const std::string& text = "{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\n") {
    Sandbox::write(config_dir / "projects" / "-home-ada-loom" / (id + ".jsonl"), text);
  }
  // The account is pasted into the JSON without escaping, so it must not hold quotes or
  // backslashes.
  static void sign_in(const stdfs::path& data_dir, const std::string& account = "acct-1") {
    Sandbox::write(data_dir / "config.json", "{\"lastKnownAccountUuid\":\"" + account + "\"}");
  }
};

TEST_F(DesktopSessions, ConfigDirFollowsIsolationThenHome) {
  EXPECT_EQ(claude_config_dir(profile("iso")), profile("iso") / "claude-config");
  stdfs::path shared = profile("shared", false);
  EXPECT_EQ(claude_config_dir(shared), sandbox.home() / ".claude");
  sandbox.set_env("HOME", "");
  EXPECT_EQ(claude_config_dir(shared), ".claude");  // set but empty still counts as set
  // HOME has to be removed, not just emptied: an empty HOME counts as set and would still win over
  // USERPROFILE.
  sandbox.unset_env("HOME");
  sandbox.set_env("USERPROFILE", "/users/ada");
  EXPECT_EQ(claude_config_dir(shared), "/users/ada/.claude");
  sandbox.unset_env("USERPROFILE");
  // With neither variable set, the configuration is looked for below the current folder.
  EXPECT_EQ(claude_config_dir(shared), "./.claude");
}

TEST_F(DesktopSessions, SummaryOfAnEntry) {
  // No summary means that the JSON is not taken as a session at all, which differs from a summary
  // with fields left at their defaults.
  struct Case {
    const char* json;
    std::optional<engine::code_sessions::SessionSummary> summary;
  };
  // A sessionId must be a string, though it may be empty. Other fields of the wrong type are
  // dropped instead of spoiling the entry: a cwd of 7 is left out and a null title becomes
  // "Untitled session". A time counts when it is written as an unsigned 64-bit integer, so -1,
  // 1.5, 1e3 and "5" are ignored; 18446744073709551615, the largest such value, is kept, and one
  // more no longer fits and is ignored.
  const Case cases[] = {
      {R"({"sessionId":"local_a","title":"T","cwd":"/x","lastActivityAt":5})",
       {{.id = "local_a", .title = "T", .cwd = "/x", .last_activity_at = 5}}},
      // The title is kept as it is, white space and length included.
      {R"({"sessionId":"","title":"  two\n lines  "})", {{.id = "", .title = "  two\n lines  "}}},
      {R"({"sessionId":"s","title":"","cwd":7,"lastActivityAt":-1})",
       {{.id = "s", .title = "Untitled session"}}},
      {R"({"sessionId":"s","title":null,"lastActivityAt":1.5})",
       {{.id = "s", .title = "Untitled session"}}},
      {R"({"sessionId":"s","lastActivityAt":1e3})", {{.id = "s", .title = "Untitled session"}}},
      {R"({"sessionId":"s","lastActivityAt":"5"})", {{.id = "s", .title = "Untitled session"}}},
      {R"({"sessionId":"s","lastActivityAt":18446744073709551615})",
       {{.id = "s", .title = "Untitled session", .last_activity_at = 18446744073709551615u}}},
      {R"({"sessionId":"s","lastActivityAt":18446744073709551616})",
       {{.id = "s", .title = "Untitled session"}}},
      {R"({"sessionId":5,"title":"T"})", std::nullopt},
      {R"(["sessionId"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize(SortedJson::parse(c.json)), c.summary) << c.json;
}

TEST_F(DesktopSessions, ListKeepsLiveSessionsWithTranscriptsNewestFirst) {
  stdfs::path data = profile("p");
  stdfs::path config = claude_config_dir(data);
  // t-e gets a transcript although its entry is expected to be left out, so that a missing
  // transcript cannot be the reason. t-gone gets none, which is what rules out local_d.
  for (const char* id : {"t-a", "t-c", "t-f", "t-g", "t-h", "t-e"}) transcript(config, id);
  entry(data, "local_a",
        R"({"sessionId":"local_a","title":"A","cliSessionId":"t-a","lastActivityAt":300})");
  // The entries to be left out carry the latest times, 900, 800, 700 and 600, so one let in by
  // mistake would show up at the head of the list.
  entry(data, "local_b",
        R"({"sessionId":"local_b","cliSessionId":"t-a","isArchived":true,"lastActivityAt":900})");
  // isArchived is the string "true" here, not the boolean, so the session still counts as live.
  entry(
      data, "local_c",
      R"({"sessionId":"local_c","title":"C","cliSessionId":"t-c","isArchived":"true","lastActivityAt":200})");
  entry(data, "local_d", R"({"sessionId":"local_d","cliSessionId":"t-gone","lastActivityAt":800})");
  entry(data, "local_e", R"({"cliSessionId":"t-e","lastActivityAt":700})");
  // A negative time is treated as no time, so this one ties with local_g, which has none, and both
  // sort after local_c at 200.
  entry(data, "local_f", R"({"sessionId":"local_f","cliSessionId":"t-f","lastActivityAt":-5})",
        "org-2");
  entry(data, "local_g", R"({"sessionId":"local_g","cliSessionId":"t-g"})", "org-2");
  entry(data, "local_h",
        R"({"sessionId":"local_h","title":"H","cliSessionId":"t-h","lastActivityAt":300})",
        "org-2");
  // Without a cliSessionId there is no transcript to look for, so the entry is not listed.
  entry(data, "local_i", R"({"sessionId":"local_i","lastActivityAt":600})");
  entry(data, "local_broken", "{");
  // Complete and with a transcript, but its name lacks the local_ prefix, so it is not taken for a
  // session entry.
  entry(data, "other", R"({"sessionId":"other","cliSessionId":"t-a"})");
  // Written directly because entry() adds a folder below the account. An entry file lying in the
  // account folder itself is one level too high to be found.
  Sandbox::write(data / "claude-code-sessions" / "acct-1" / "local_shallow.json",
                 R"({"sessionId":"local_shallow","cliSessionId":"t-a"})");

  // Equal times keep the order in which the entry files were found.
  auto files = index_files(data);
  // Directory order is not specified, so the expected order of a tied pair is read from
  // index_files instead of being fixed in the test. The names are taken by value because they may
  // be swapped.
  auto found_order = [&](std::string a, std::string b) {
    auto at = [&](const std::string& name) {
      return std::ranges::find_if(files, [&](const stdfs::path& p) { return p.stem() == name; });
    };
    if (at(b) < at(a)) std::swap(a, b);
    return std::vector<std::string>{a, b};
  };
  auto tied = found_order("local_a", "local_h");
  auto untimed = found_order("local_f", "local_g");
  // The two at 300 come first, then 200, then the pair without a usable time.
  std::vector<std::string> expected = {tied[0], tied[1], "local_c", untimed[0], untimed[1]};

  std::vector<std::string> ids;
  auto got = ds::list(data);
  for (const auto& s : got) ids.push_back(s.id);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(got[2].title, "C");
  // Position 3 may hold local_f or local_g; neither has a title, so the check holds in either
  // order.
  EXPECT_EQ(got[3].title, "Untitled session");
  // A profile that has no session tree gives an empty list.
  EXPECT_TRUE(ds::list(profile("empty")).empty());
}

TEST_F(DesktopSessions, CopyWritesTheForkedEntryMemberByMember) {
  stdfs::path source = profile("src"), target = profile("dst");
  // This id must match the cliSessionId in full-entry.json, or the copy would find no transcript
  // to fork.
  std::string cli_id = "7c1d2e3f-4a5b-4c6d-9e8f-0a1b2c3d4e5f";
  // The transcript names its own session id, so the test can see that the fork rewrites the
  // content as well as the file name.
  transcript(claude_config_dir(source), cli_id,
             "{\"sessionId\":\"" + cli_id + "\",\"type\":\"user\"}\n");
  entry(source, "local_5f0e2c1a-9b7d-4c3e-8f21-6a4b3c2d1e0f", fixture_text("full-entry.json"));
  sign_in(target);
  // The entry goes into the folder modified last, judged by the link itself for a link.
  stdfs::create_directories(index(target, "acct-1", "older"));
  stdfs::create_directories(index(target, "acct-1", "newer"));
  stdfs::create_directories(target / "elsewhere");
  stdfs::create_directory_symlink(target / "elsewhere", index(target, "acct-1", "linked"));
  // A link out of the profile is passed over, however new.
  stdfs::create_directory_symlink(sandbox.home(), index(target, "acct-1", "outside"));
  Sandbox::write(index(target, "acct-1", "") / "a-file", "");
  // The times are set last because creating something inside a folder changes its modification
  // time. Judged by its target, linked would win with 3000 over 2000, but its own time is 500.
  // outside at 5000 leads out of the profile and a-file at 4000 is no folder, so newer is chosen.
  Sandbox::set_mtime(index(target, "acct-1", "older"), 1000);
  Sandbox::set_mtime(index(target, "acct-1", "newer"), 2000);
  Sandbox::set_mtime(target / "elsewhere", 3000);
  Sandbox::set_mtime(index(target, "acct-1", "linked"), 500);
  Sandbox::set_mtime(index(target, "acct-1", "outside"), 5000);
  Sandbox::set_mtime(index(target, "acct-1", "") / "a-file", 4000);
  EXPECT_EQ(target_index_dir(target, "acct-1"), index(target, "acct-1", "newer"));

  // Taken on both sides of the copy, so that the lastFocusedAt it writes can be checked against a
  // range without fixing the clock.
  uint64_t before = now_ms();
  auto got = ds::copy(source, target, "local_5f0e2c1a-9b7d-4c3e-8f21-6a4b3c2d1e0f");
  uint64_t after = now_ms();
  ASSERT_TRUE(got.has_value()) << got.error();
  // The new id is local_ followed by a random (version 4) UUID: the third group starts with 4 and
  // the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      got->id,
      std::regex("local_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << got->id;
  EXPECT_EQ(got->title, "Tidy the release notes");
  EXPECT_EQ(got->cwd, "/home/ada/loom");
  EXPECT_EQ(got->last_activity_at, 1749903600000u);

  stdfs::path written = index(target, "acct-1", "newer") / (got->id + ".json");
  // The raw bytes are kept for the comparison below, so member order and spacing count too; the
  // parsed form serves to pick out values that differ on each run.
  std::string bytes = Sandbox::read(written);
  SortedJson parsed = SortedJson::parse(bytes);
  uint64_t focused = parsed["lastFocusedAt"].get<uint64_t>();
  EXPECT_GE(focused, before);
  EXPECT_LE(focused, after);
  std::string new_cli = parsed["cliSessionId"].get<std::string>();
  // Checked on its own because the new id is then put into the expected text, where an id that had
  // not changed would go unnoticed.
  EXPECT_NE(new_cli, cli_id);
  std::string expected = fixture_text("expected-copy.json");
  expected = replaced(expected, "@CLI@", new_cli);
  expected = replaced(expected, "@SESSION@", got->id);
  expected = replaced(expected, "@NOW@", std::to_string(focused));
  EXPECT_EQ(bytes, expected);
  struct stat st;
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  // The entry must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The transcript is forked into the target's own configuration, in the same project folder.
  EXPECT_EQ(Sandbox::read(claude_config_dir(target) / "projects" / "-home-ada-loom" /
                          (new_cli + ".jsonl")),
            "{\"sessionId\":\"" + new_cli + "\",\"type\":\"user\"}\n");
  // Reading the target back proves that the copied entry and the forked transcript find each
  // other, and that copy returned the same summary a listing gives.
  auto listed = ds::list(target);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], *got);
}

TEST_F(DesktopSessions, CopyRefusalsInOrder) {
  stdfs::path source = profile("src");
  stdfs::path config = claude_config_dir(source);
  transcript(config, "t-ok");
  entry(source, "local_ok", R"({"sessionId":"local_ok","cliSessionId":"t-ok"})");
  // A cliSessionId that is a number counts as none.
  entry(source, "local_nocli", R"({"sessionId":"local_nocli","cliSessionId":7})");
  entry(source, "local_gone", R"({"sessionId":"local_gone","cliSessionId":"t-gone"})");
  entry(source, "local_dots", R"({"sessionId":"local_dots","cliSessionId":".."})");
  entry(source, "local_broken", "{\"sessionId\":");
  transcript(config, "..");  // a file named "...jsonl" must not be found by the id ".."

  stdfs::path unsigned_in = profile("unsigned");
  Sandbox::write(unsigned_in / "config.json", R"({"lastKnownAccountUuid":null})");
  stdfs::create_directories(index(unsigned_in));
  stdfs::path dots = profile("dots");
  // An account of ".." would lead out of the session tree when used as a folder name, so it is
  // treated as not signed in, even though a usable acct-1 folder exists.
  sign_in(dots, "..");
  stdfs::create_directories(index(dots));
  stdfs::path no_code = profile("nocode");
  sign_in(no_code);
  stdfs::path files_only = profile("filesonly");
  sign_in(files_only);
  // The account folder exists but holds a plain file and no folder, so there is nowhere to put an
  // entry.
  Sandbox::write(index(files_only, "acct-1", "") / "a-file", "");
  stdfs::path ready = profile("ready");
  sign_in(ready);
  stdfs::create_directories(index(ready));
  // Its Code tab's projects folder is a link out of the profile.
  stdfs::create_directories(sandbox.home() / "elsewhere");
  stdfs::create_directories(claude_config_dir(ready));
  stdfs::create_directory_symlink(sandbox.home() / "elsewhere", claude_config_dir(ready) / "projects");

  const std::string not_signed_in =
      "The target profile has not signed in to Claude yet. Launch it and sign in first.";
  struct Case {
    stdfs::path target;
    std::string id, error;
  };
  // The rows follow the order of the checks. The first shows that trailing slashes do not hide
  // that both profiles are the same, and that this is tested before the id is looked up.
  // unsigned_in then stays the target while the source fails in various ways, which proves that
  // source errors are reported before the missing sign-in. An id is given without its extension,
  // so local_ok.json is not found.
  const Case cases[] = {
      {source.string() + "//", "unknown", "Pick a different profile to copy the session to."},
      {unsigned_in, "local_missing", "That session no longer exists in the source profile."},
      {unsigned_in, "local_broken", "That session no longer exists in the source profile."},
      {unsigned_in, "local_ok.json", "That session no longer exists in the source profile."},
      {unsigned_in, "local_nocli", "That session has no Claude Code transcript to copy."},
      {unsigned_in, "local_gone", "That session's transcript is gone from the source profile."},
      {unsigned_in, "local_dots", "That session's transcript is gone from the source profile."},
      {unsigned_in, "local_ok", not_signed_in},
      {dots, "local_ok", not_signed_in},
      {profile("noconfig"), "local_ok", not_signed_in},
      {no_code, "local_ok", "Open the Code tab in the target profile once, then try again."},
      {files_only, "local_ok", "Open the Code tab in the target profile once, then try again."},
      {ready, "local_ok",
       "Nothing was copied: " + (claude_config_dir(ready) / "projects").string() + " leads out of the target account."},
  };
  for (const auto& c : cases) {
    auto got = ds::copy(source, c.target, c.id);
    ASSERT_FALSE(got.has_value()) << c.id;
    EXPECT_EQ(got.error(), c.error) << c.id << " to " << c.target;
  }
  // None of the refused copies wrote a transcript or an entry.
  for (const auto& target : {unsigned_in, dots, no_code, files_only}) {
    EXPECT_FALSE(stdfs::exists(claude_config_dir(target) / "projects")) << target;
  }
  // ready is not in the loop above because the test itself made its projects link. A stray
  // transcript would land in the folder the link points to, and a stray entry in the index folder.
  EXPECT_TRUE(stdfs::is_empty(sandbox.home() / "elsewhere"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(index(ready)), stdfs::directory_iterator()), 0);
}

// The entry is what makes the forked transcript a session of the profile: when it cannot be
// written (here a file-size limit stops it, as a full disk would), the fork goes too.
TEST_F(DesktopSessions, ACopyWhoseEntryCannotBeWrittenLeavesNoTranscript) {
  stdfs::path source = profile("src"), target = profile("dst");
  transcript(claude_config_dir(source), "t-1");
  // File history belongs to the session as well, so its fork has to be undone together with the
  // transcript.
  Sandbox::write(claude_config_dir(source) / "file-history" / "t-1" / "f@v1", "body");
  // The title alone takes 8192 bytes, twice the limit of 4096, while the transcript and the
  // history file are far below it. The fork therefore succeeds and writing the entry is what
  // fails.
  entry(source, "local_a", R"({"sessionId":"local_a","cliSessionId":"t-1","title":")" + std::string(8192, 'x') + "\"}");
  sign_in(target);
  stdfs::create_directories(index(target));

  support::LimitedChild child(4096, support::LimitedChild::AtLimit::Fail, [&] {
    // The outcome is turned into text because text is what child.result() hands back.
    auto got = ds::copy(source, target, "local_a");
    return got ? std::string("copied") : got.error();
  });
  std::string said = child.result();
  EXPECT_EQ(said, "Could not copy the session: File too large");
  EXPECT_TRUE(stdfs::is_empty(index(target)));
  // is_empty throws for a path that does not exist, so this also shows that the fork had got as
  // far as making the project folder.
  EXPECT_TRUE(stdfs::is_empty(claude_config_dir(target) / "projects" / "-home-ada-loom"));
  EXPECT_TRUE(stdfs::is_empty(claude_config_dir(target) / "file-history"));
}

TEST_F(DesktopSessions, CopyBetweenSharedConfigsAddsASecondTranscript) {
  // Neither profile is isolated, so both use the same .claude folder and the fork lands beside its
  // source.
  stdfs::path source = profile("src", false), target = profile("dst", false);
  stdfs::path config = sandbox.home() / ".claude";
  transcript(config, "t-1");
  entry(source, "local_a",
        R"({"sessionId":"local_a","title":"Archived","cliSessionId":"t-1","isArchived":true})");
  sign_in(target);
  stdfs::create_directories(index(target));
  auto got = ds::copy(source, target, "local_a");
  ASSERT_TRUE(got.has_value()) << got.error();
  // Two files mean that the fork got a name of its own; one would mean that the source was reused
  // or overwritten.
  size_t transcripts =
      std::distance(stdfs::directory_iterator(config / "projects" / "-home-ada-loom"),
                    stdfs::directory_iterator());
  EXPECT_EQ(transcripts, 2u);
  // An archived session copied by its id comes back live.
  auto listed = ds::list(target);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Archived");
}

}  // namespace
