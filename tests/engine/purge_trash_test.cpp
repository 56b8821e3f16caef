// A purge's trash is told by its proof, for CLI accounts and Desktop profiles alike: folders that
// only bear a trash's names, the user's or an earlier version's, and a trash that a backup brought
// back beside a live account of its name, take nothing of that account and are never erased by a
// listing, a create or a later purge unless they are a purge's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/cli/cli.h"
#include "engine/cli/imp_linux.h"
#include "engine/common/keyed_tag.h"
#include "engine/common/trash.h"
#include "engine/desktop_prefs.h"
#include "engine/ide.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "sandbox.h"
#include "system_root.h"

namespace stdfs = std::filesystem;
namespace trash = engine::trash;
using support::Sandbox;

namespace {

// What the tests do with one kind of account.
struct Kind {
  const char* label;
  trash::Layout layout;
  std::string taken;  // the refusal of a create of a name that is there, before the name
  std::function<engine::Status(const char* name)> create;
  // A step that first looks the account up, as every command on it does.
  std::function<engine::Status(const char* name)> look_up;
  std::function<engine::Status(const char* name)> purge;
  std::function<std::vector<std::string>()> listed;
  // What the system keeps for the slug besides its folder: its launcher and other files, and for
  // a CLI account its saved models, launch history and workspaces, as a count.
  std::function<std::vector<stdfs::path>(const std::string& slug)> files;
  std::function<size_t(const std::string& slug)> records;
};

class PurgeTrash : public support::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.fake("claude");
    m_desktop_bin =
        support::fake_desktop_programs(sandbox, {.xdg_mime = support::DesktopPrograms::XdgMime::SetsDefaults, .claude_desktop = support::FakeSpec{}});
    engine::linux::forget_bin();
  }
  void TearDown() override { engine::linux::forget_bin(); }

  // Both kinds, each starting from an empty data home.
  std::vector<Kind> kinds() {
    const stdfs::path data = sandbox.data_home();
    const engine::linux::Linux desktop(data);
    Kind cli{
        .label = "CLI accounts",
        .layout = {.parent = sandbox.cli_root(), .files_of = engine::cli::imp_linux::account_files},
        .taken = "CLI account already exists: ",
        .create = [](const char* name) { return engine::cli::create(name); },
        .look_up = [](const char* name) -> engine::Status {
          TRY(engine::cli::existing_account(name));
          return {};
        },
        .purge = [](const char* name) { return engine::cli::delete_account(name, engine::cli::Purge::Erase); },
        .listed = [] {
          std::vector<std::string> out;
          for (const auto& p : engine::cli::list()) out.push_back(p.name);
          return out;
        },
        .files = [](const std::string& slug) {
          return std::vector<stdfs::path>{engine::cli::imp_linux::launcher_path(slug),
                                          engine::cli::imp_linux::name_path(slug)};
        },
        .records = [this](const std::string& slug) {
          size_t count = engine::cli::get_launch_history(slug).size();
          auto models = engine::cli::load_models_at(sandbox.cli_root() / "models.json");
          if (auto found = models.find(slug); found != models.end()) count += found->second.size();
          for (const auto& w : engine::ide::list_workspaces()) count += w.account_slug == slug;
          return count;
        },
    };
    Kind profiles{
        .label = "Desktop profiles",
        .layout = engine::linux_paths::purge_layout(data),
        .taken = "Profile already exists: ",
        .create = [desktop](const char* name) { return desktop.create(name, std::nullopt, "flag"); },
        .look_up = [desktop](const char* name) { return desktop.set_color(name, "teal"); },
        .purge = [desktop](const char* name) { return desktop.delete_profile(name, engine::linux::Purge::Erase); },
        .listed = [desktop] {
          std::vector<std::string> out;
          for (const auto& p : desktop.list()) out.push_back(p.name);
          return out;
        },
        .files = [data](const std::string& slug) {
          namespace paths = engine::linux_paths;
          return std::vector<stdfs::path>{paths::launcher_path(data, slug), paths::name_path(data, slug),
                                          paths::tint_path(data, slug), paths::desktop_entry_path(data, slug)};
        },
        .records = [](const std::string&) { return size_t{0}; },
    };
    return {cli, profiles};
  }

  void start_afresh() {
    stdfs::remove_all(sandbox.data_home());
    stdfs::create_directories(sandbox.data_home());
    ASSERT_TRUE(engine::desktop_prefs::set_custom_exe(m_desktop_bin.string()));
  }

  // A live account "Alpha", with saved models, a launch folder and a workspace where its kind has them.
  void make_alpha(const Kind& kind) {
    ASSERT_TRUE(kind.create("Alpha"));
    if (kind.layout.parent != sandbox.cli_root()) return;
    ASSERT_TRUE(engine::cli::add_provider_model("Alpha", "a-model", std::nullopt));
    engine::cli::push_launch_location("alpha", "/srv/alpha");
    ASSERT_TRUE(engine::ide::save_workspace("alpha", "Alpha", "terminal", "Terminal", "/srv/alpha", 1));
  }
  size_t alpha_records(const Kind& kind) const { return kind.layout.parent == sandbox.cli_root() ? 3 : 0; }

  void expect_alpha_whole(const Kind& kind) {
    for (const auto& path : kind.files("alpha")) EXPECT_TRUE(stdfs::exists(path)) << path;
    EXPECT_EQ(kind.records("alpha"), alpha_records(kind));
    EXPECT_TRUE(kind.look_up("Alpha"));
  }

  // The names in the kind's folder of account folders that begin as a trash's do.
  std::vector<std::string> trash_names(const Kind& kind) const {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(kind.layout.parent)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".purge-") || name.starts_with(".erase-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  stdfs::path m_desktop_bin;
};

}  // namespace

TEST_F(PurgeTrash, FoldersThatOnlyBearATrashsNameAreLeftAlone) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.label);
    start_afresh();
    make_alpha(kind);
    // The user's own, and the names earlier versions gave their trash, with the user's files inside.
    std::vector<std::string> planted = {".erase-2024-01", ".erase-4242-0", ".purge-alpha",
                                        ".purge-" + engine::fs::random_digits()};
    std::sort(planted.begin(), planted.end());
    for (const std::string& name : planted) Sandbox::write(kind.layout.parent / name / "notes.txt", "the user's");

    // Before any listing, the account is there for every command.
    EXPECT_TRUE(kind.look_up("Alpha"));
    EXPECT_EQ(kind.listed(), std::vector<std::string>{"Alpha"});
    expect_alpha_whole(kind);
    auto again = kind.create("Alpha");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), kind.taken + "Alpha");
    expect_alpha_whole(kind);

    // Real purges, of another account and of Alpha, take only what is theirs.
    ASSERT_TRUE(kind.create("Beta"));
    ASSERT_TRUE(kind.purge("Beta"));
    EXPECT_EQ(kind.listed(), std::vector<std::string>{"Alpha"});
    expect_alpha_whole(kind);
    ASSERT_TRUE(kind.purge("Alpha"));
    EXPECT_EQ(kind.listed(), std::vector<std::string>{});
    EXPECT_EQ(kind.records("alpha"), 0u);

    EXPECT_EQ(trash_names(kind), planted);
    for (const std::string& name : planted)
      EXPECT_EQ(Sandbox::read(kind.layout.parent / name / "notes.txt"), "the user's") << name;
  }
}

TEST_F(PurgeTrash, ATrashABackupBroughtBackTakesNothingOfTheLiveAccountOfItsName) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.label);
    start_afresh();
    make_alpha(kind);
    const stdfs::path folder = kind.layout.files_of("alpha")[0];
    Sandbox::write(folder / "old.txt", "the old account's");
    // A backup taken while a purge of Alpha was under way.
    ASSERT_TRUE(trash::claim(kind.layout, "alpha"));
    const std::vector<std::string> made = trash_names(kind);
    ASSERT_EQ(made.size(), 1u);
    const stdfs::path backup = sandbox.root() / "backup";
    stdfs::remove_all(backup);
    stdfs::create_directories(backup);
    stdfs::copy(kind.layout.parent / made[0], backup / made[0], stdfs::copy_options::recursive);
    ASSERT_TRUE(trash::Claim::find(kind.layout, "alpha")->restore());
    // The purge done later, a new Alpha made, and then the backup brought back.
    ASSERT_TRUE(kind.purge("Alpha"));
    make_alpha(kind);
    stdfs::copy(backup / made[0], kind.layout.parent / made[0], stdfs::copy_options::recursive);

    EXPECT_TRUE(kind.look_up("Alpha"));
    EXPECT_EQ(kind.listed(), std::vector<std::string>{"Alpha"});
    expect_alpha_whole(kind);
    EXPECT_TRUE(stdfs::is_directory(folder));
    EXPECT_FALSE(stdfs::exists(folder / "old.txt"));
    // It was a purge's trash all the same, and goes as the purge meant it to.
    EXPECT_EQ(trash_names(kind), std::vector<std::string>{});
    ASSERT_TRUE(kind.purge("Alpha"));
    EXPECT_EQ(kind.listed(), std::vector<std::string>{});
  }
}
