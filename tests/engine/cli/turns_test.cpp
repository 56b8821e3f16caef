// The accounts' turn is short and bounded: a session copy holds it only for its short steps, a
// wait for it ends with a text saying what is busy, and a lock file that is not a file is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/cli/cli.h"
#include "engine/code_sessions/code_sessions.h"
#include "limited_child.h"
#include "sandbox.h"
#include "turn_waits.h"

using namespace engine::cli;
using support::Sandbox;
namespace stdfs = std::filesystem;

namespace {

const std::string k_id = "0b6f4c1e-2d3a-4e5f-8a9b-1c2d3e4f5a6b";

class AccountsTurn : public support::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.fake("claude");
    ASSERT_TRUE(create("Home").has_value());
    ASSERT_TRUE(create("Work").has_value());
  }
  stdfs::path dir(const std::string& slug) const { return sandbox.cli_root() / slug; }
  stdfs::path lock() const { return sandbox.cli_root() / "launchers" / ".accounts.lock"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& account : list()) out.push_back(account.name);
    return out;
  }
};

// Changes of the accounts and of what their folders hold, in an order in which each succeeds
// after the ones before it.
struct Change {
  const char* label;
  std::function<engine::Status()> make;
};

const Change k_changes[] = {
    {"a create", [] { return create("Third"); }},
    {"a rename", [] { return engine::cli::rename("Work", "Job"); }},
    {"a provider save", [] { return set_provider_config("Work", {.auth_mode = "api_key", .api_key = "sk-x"}); }},
    {"a delete with purge", [] { return delete_account("Work", Purge::Erase); }},
};

}  // namespace

TEST_F(AccountsTurn, ACopyStoppedWhileItWritesKeepsNoOneWaiting) {
  // A signed-in account that a listing marks as onboarded, in the turn.
  Sandbox::write(dir("work") / ".credentials.json", "{}");
  Sandbox::write(dir("home") / "projects" / "-srv-app" / (k_id + ".jsonl"),
                 R"({"type":"user","message":{"content":"Fix the build"}})" "\n");
  Sandbox::write(dir("home") / "projects" / "-srv-app" / k_id / "tool-results" / "big", std::string(256 << 10, 'x'));
  {
    // The copy stops inside its side folder's bytes, as one of 600 MB on a slow disk would.
    support::LimitedChild copy(64 << 10, support::LimitedChild::AtLimit::Pause, [&] {
      auto got = engine::code_sessions::copy(dir("home"), dir("work"), k_id,
                                             [&](const auto& step) { return in_account("Work", dir("work"), step); });
      return got ? got->id : got.error();
    });
    ASSERT_TRUE(copy.wait_until_stopped()) << copy.result();
    // Any wait at all would fail now.
    support::LockWaitLimit no_wait(std::chrono::milliseconds(0));
    EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Work"}));
    EXPECT_NE(Sandbox::read(dir("work") / ".claude.json").find("\"hasCompletedOnboarding\": true"), std::string::npos);
    for (const Change& change : k_changes) {
      SCOPED_TRACE(change.label);
      auto made = change.make();
      EXPECT_TRUE(made.has_value()) << made.error();
    }
    copy.kill();
  }
  // What the killed copy left in the account went with the account.
  EXPECT_FALSE(stdfs::exists(dir("work")));
  EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Third"}));
}

TEST_F(AccountsTurn, AnOutsideProcessHoldingTheTurnMakesEveryChangeSayTheAccountsAreBusy) {
  support::LockWaitLimit short_wait(std::chrono::milliseconds(30));
  {
    support::OutsideHolder holder(sandbox.cli_root() / "launchers" / "accounts");
    for (const Change& change : k_changes) {
      SCOPED_TRACE(change.label);
      auto made = change.make();
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), k_accounts_busy);
    }
    // A listing still lists, as the accounts are.
    EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Work"}));
    EXPECT_FALSE(stdfs::exists(dir("work") / "settings.json"));
  }
  for (const Change& change : k_changes) {
    SCOPED_TRACE(change.label);
    auto made = change.make();
    EXPECT_TRUE(made.has_value()) << made.error();
  }
}

TEST_F(AccountsTurn, ALockFileReplacedByAFolderALinkOrAPipeRefusesEveryChangeNamingIt) {
  struct Case {
    const char* label;
    std::function<void()> plant;
    const char* kind;
  };
  const Case cases[] = {
      {"a folder", [&] { stdfs::create_directories(lock()); }, "a folder"},
      {"a link", [&] { stdfs::create_symlink(sandbox.root() / "elsewhere", lock()); }, "a symbolic link"},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lock().c_str(), 0600), 0); }, "a named pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(lock());
    c.plant();
    for (const Change& change : k_changes) {
      SCOPED_TRACE(change.label);
      auto made = change.make();
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(),
                lock().string() + " is " + c.kind + ", where Lumivara keeps a lock file; move it away and try again.");
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Work"}));
    EXPECT_FALSE(stdfs::exists(dir("third")));
    EXPECT_FALSE(stdfs::exists(dir("work") / "settings.json"));
    EXPECT_FALSE(stdfs::exists(sandbox.root() / "elsewhere"));
  }
}
