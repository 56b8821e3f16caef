// A create, a delete and a purge of a CLI account and of a Desktop profile, each run by the
// invoker and killed with SIGKILL at every one of its steps, then a listing and a create of the
// same name: the account is whole or gone, never half made; a purged one leaves no sign-in, saved
// model, workspace or launch history to the next account of its name; and no menu entry is left
// naming a launcher that is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cli/cli.h"
#include "engine/desktop_prefs.h"
#include "engine/ide.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "kill_points.h"
#include "sandbox.h"
#include "system_root.h"

namespace stdfs = std::filesystem;
using support::Sandbox;

namespace {

const std::string k_invoke = std::string(LUMIVARA_BUILD_DIR) + "/lumivara-invoke";
constexpr const char* k_name = "Work Stuff";
constexpr const char* k_slug = "work-stuff";

enum class Step { Create, Delete, Purge };

struct StepCase {
  const char* label;
  Step step;
};
const StepCase k_steps[] = {{"create", Step::Create}, {"delete", Step::Delete}, {"purge", Step::Purge}};

// The arguments of the step's command: the name, and for a delete whether it purges.
std::string arguments_of(Step step) {
  if (step == Step::Create) return std::string(R"({"name":")") + k_name + "\"}";
  return std::string(R"({"name":")") + k_name + R"(","purge":)" + (step == Step::Purge ? "true" : "false") + "}";
}

// The files named `name` anywhere below `root`, relative to it, sorted.
std::vector<std::string> files_named(const stdfs::path& root, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name) out.push_back(stdfs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// What purges left in `dir`.
std::vector<std::string> trash_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".purge-") || name.starts_with(".erase-")) out.push_back(name);
  }
  return out;
}

// Puts `text` at `path` as a new file, whatever stood there: as a backup's restore or another
// program makes it.
void plant_anew(const stdfs::path& path, const std::string& text) {
  const stdfs::path staged = path.string() + ".planted";
  Sandbox::write(staged, text);
  stdfs::rename(staged, path);
}

// A sign-in is left only in the folder of an account that is still there, or that a delete
// without purge leaves behind on purpose.
std::vector<std::string> expected_sign_ins(Step step, bool there, const std::string& file) {
  if (step == Step::Create || (!there && step == Step::Purge)) return {};
  return {(stdfs::path(k_slug) / file).string()};
}

// Each step of one kind, killed at each of its points by the invoker's own run of its command.
class KilledSteps : public support::SandboxTest {
 protected:
  // The state a step starts from, made anew before each run.
  virtual void prepare(Step step) = 0;
  // What a listing and a create of the same name find after the step was killed.
  virtual void check_after_kill(Step step) = 0;

  void kill_each_step(const std::string& create_command, const std::string& delete_command) {
    for (const StepCase& c : k_steps) {
      SCOPED_TRACE(c.label);
      const std::string& command = c.step == Step::Create ? create_command : delete_command;
      size_t points = support::for_each_kill_point(
          {k_invoke, command, arguments_of(c.step)}, sandbox.root(), [&] { prepare(c.step); },
          [&](const support::KillPoint&) { check_after_kill(c.step); });
      EXPECT_GT(points, 1u);
    }
  }
};

class KilledCliSteps : public KilledSteps {
 protected:
  void SetUp() override {
    if (auto why = support::kill_points_unavailable(sandbox)) GTEST_SKIP() << *why;
    sandbox.fake("claude");
  }

  void prepare(Step step) override {
    stdfs::remove_all(sandbox.data_home());
    stdfs::create_directories(sandbox.data_home());
    if (step != Step::Create) make_account();
  }

  stdfs::path dir() const { return sandbox.cli_root() / k_slug; }

  // A signed-in account with a saved model, a launch history and a workspace.
  void make_account() {
    ASSERT_TRUE(engine::cli::create(k_name));
    Sandbox::write(dir() / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"old-owner"}})");
    Sandbox::write(dir() / ".claude.json", R"({"emailAddress":"old@example.com"})");
    ASSERT_TRUE(engine::cli::add_provider_model(k_name, "old-model", std::nullopt));
    engine::cli::push_launch_location(k_slug, "/old");
    ASSERT_TRUE(engine::ide::save_workspace(k_slug, k_name, "terminal", "Terminal", "/old", 1));
  }

  // How many of the account's saved models, launch folders and workspaces there are.
  size_t records() const {
    size_t count = engine::cli::get_launch_history(k_slug).size();
    auto models = engine::cli::load_models_at(sandbox.cli_root() / "models.json");
    if (auto found = models.find(k_slug); found != models.end()) count += found->second.size();
    for (const auto& w : engine::ide::list_workspaces()) count += w.account_slug == k_slug;
    return count;
  }

  void check_after_kill(Step step) override {
    auto listed = engine::cli::list();
    ASSERT_LE(listed.size(), 1u);
    const bool there = listed.size() == 1;
    if (there) {
      EXPECT_EQ(listed[0].name, k_name);
      EXPECT_TRUE(stdfs::is_directory(dir()));
      if (step != Step::Create) {
        EXPECT_TRUE(listed[0].logged_in);
        EXPECT_EQ(records(), 3u);
      }
    }
    EXPECT_EQ(trash_in(sandbox.cli_root()), std::vector<std::string>{});
    EXPECT_EQ(files_named(sandbox.cli_root(), ".credentials.json"), expected_sign_ins(step, there, ".credentials.json"));

    auto created = engine::cli::create(k_name);
    if (there) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), std::string("CLI account already exists: ") + k_name);
      return;
    }
    ASSERT_TRUE(created.has_value()) << created.error();
    listed = engine::cli::list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, k_name);
    // Only a delete without purge hands the old sign-in on to the next account of its name.
    EXPECT_EQ(listed[0].logged_in, step == Step::Delete);
    EXPECT_EQ(listed[0].account_email.has_value(), step == Step::Delete);
    if (step == Step::Purge) {
      EXPECT_EQ(records(), 0u);
    }
  }
};

class KilledDesktopSteps : public KilledSteps {
 protected:
  void SetUp() override {
    if (auto why = support::kill_points_unavailable(sandbox)) GTEST_SKIP() << *why;
    m_bin = support::fake_desktop_programs(sandbox, {.xdg_mime = support::DesktopPrograms::XdgMime::SetsDefaults, .claude_desktop = support::FakeSpec{}});
    engine::linux::forget_bin();
  }
  void TearDown() override { engine::linux::forget_bin(); }

  engine::linux::Linux linux() const { return engine::linux::Linux(sandbox.data_home()); }
  stdfs::path data_dir() const { return engine::linux_paths::data_dir(sandbox.data_home(), k_slug); }

  // Both the invoker and this process find the fake Claude Desktop first, whatever the machine
  // has; a profile to delete holds what Claude Desktop keeps of its sign-in.
  void prepare(Step step) override {
    stdfs::remove_all(sandbox.data_home());
    stdfs::create_directories(sandbox.data_home());
    ASSERT_TRUE(engine::desktop_prefs::set_custom_exe(m_bin.string()));
    if (step == Step::Create) return;
    ASSERT_TRUE(linux().create(k_name, std::nullopt, "flag"));
    Sandbox::write(data_dir() / "Cookies", "old-owner");
  }

  // The menu entries of Lumivara's whose launcher is gone.
  std::vector<std::string> entries_without_launcher() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(sandbox.data_home() / "applications", ec);
         !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("lumivara-") || !name.ends_with(".desktop") || name == "lumivara-link.desktop") continue;
      const std::string slug = name.substr(9, name.size() - 9 - 8);
      if (!stdfs::exists(engine::linux_paths::launcher_path(sandbox.data_home(), slug))) out.push_back(name);
    }
    return out;
  }

  void check_after_kill(Step step) override {
    auto listed = linux().list();
    ASSERT_LE(listed.size(), 1u);
    const bool there = listed.size() == 1;
    if (there) {
      EXPECT_EQ(listed[0].name, k_name);
      EXPECT_TRUE(stdfs::is_directory(data_dir()));
      EXPECT_TRUE(stdfs::exists(engine::linux_paths::desktop_entry_path(sandbox.data_home(), k_slug)));
      if (step != Step::Create) {
        EXPECT_TRUE(stdfs::exists(data_dir() / "Cookies"));
      }
    }
    EXPECT_EQ(entries_without_launcher(), std::vector<std::string>{});
    const stdfs::path data_root = engine::linux_paths::data_root(sandbox.data_home());
    EXPECT_EQ(trash_in(data_root), std::vector<std::string>{});
    EXPECT_EQ(files_named(data_root, "Cookies"), expected_sign_ins(step, there, "Cookies"));

    auto created = linux().create(k_name, std::nullopt, "flag");
    if (there) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error(), std::string("Profile already exists: ") + k_name);
      return;
    }
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_EQ(linux().list().size(), 1u);
    EXPECT_TRUE(stdfs::exists(engine::linux_paths::desktop_entry_path(sandbox.data_home(), k_slug)));
    // Only a delete without purge hands the old data on to the next profile of its name.
    EXPECT_EQ(stdfs::exists(data_dir() / "Cookies"), step == Step::Delete);
  }

 private:
  stdfs::path m_bin;
};

}  // namespace

TEST_F(KilledCliSteps, AKilledStepLeavesTheAccountWholeOrGone) {
  kill_each_step("create_cli_profile", "delete_cli_profile");
}

// A launcher made for an account of the name after a purge was killed is that account's: no
// listing that finishes the purge removes it.
TEST_F(KilledCliSteps, ALauncherMadeAfterAKilledPurgeIsNeverTakenByIt) {
  const stdfs::path launcher = sandbox.cli_root() / "launchers" / (std::string(k_slug) + ".sh");
  size_t points = support::for_each_kill_point(
      {k_invoke, "delete_cli_profile", arguments_of(Step::Purge)}, sandbox.root(), [&] { prepare(Step::Purge); },
      [&](const support::KillPoint&) {
        plant_anew(launcher, "#!/bin/bash\n# a later account\n");
        auto listed = engine::cli::list();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].slug, k_slug);
        EXPECT_TRUE(stdfs::exists(launcher));
        EXPECT_EQ(trash_in(sandbox.cli_root()), std::vector<std::string>{});
        EXPECT_TRUE(engine::cli::existing_account(k_slug).has_value());
      });
  EXPECT_GT(points, 1u);
}

TEST_F(KilledDesktopSteps, AKilledStepLeavesTheProfileWholeOrGone) { kill_each_step("create_profile", "delete_profile"); }

// A launcher and menu entry made for a profile of the name after a purge was killed are that
// profile's: no listing that finishes the purge removes them.
TEST_F(KilledDesktopSteps, ALauncherAndEntryMadeAfterAKilledPurgeAreNeverTakenByIt) {
  const stdfs::path launcher = engine::linux_paths::launcher_path(sandbox.data_home(), k_slug);
  const stdfs::path entry = engine::linux_paths::desktop_entry_path(sandbox.data_home(), k_slug);
  size_t points = support::for_each_kill_point(
      {k_invoke, "delete_profile", arguments_of(Step::Purge)}, sandbox.root(), [&] { prepare(Step::Purge); },
      [&](const support::KillPoint&) {
        plant_anew(launcher, "#!/bin/bash\n# a later profile\n");
        plant_anew(entry, "[Desktop Entry]\nType=Application\nName=" + std::string(k_name) + "\nExec=\"" +
                              launcher.string() + "\" %U\n");
        auto listed = linux().list();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].slug, k_slug);
        EXPECT_TRUE(stdfs::exists(launcher));
        EXPECT_TRUE(stdfs::exists(entry));
        EXPECT_EQ(trash_in(engine::linux_paths::data_root(sandbox.data_home())), std::vector<std::string>{});
      });
  EXPECT_GT(points, 1u);
}
