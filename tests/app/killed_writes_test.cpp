// Writes of the invoker killed with SIGKILL at each of their steps while the key for temporaries
// is damaged (a folder, a link or an empty file at its place): each run repairs the key, and the
// next write into the folder, by a process that looked the key up long before, sweeps what the
// killed one left.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/app_prefs.h"
#include "kill_points.h"
#include "sandbox.h"

namespace stdfs = std::filesystem;
using support::Sandbox;

namespace {

const std::string k_invoke = std::string(LUMIVARA_BUILD_DIR) + "/lumivara-invoke";
const std::string k_prefs =
    R"({"prefs":{"tray":false,"close_to_tray":null,"background_usage_check":false,"usage_alerts":true}})";

class KilledWrites : public support::SandboxTest {
 protected:
  void SetUp() override {
    if (auto why = support::kill_points_unavailable(sandbox)) GTEST_SKIP() << *why;
  }
  stdfs::path key() const { return sandbox.data_home() / "lumivara" / ".temporaries.key"; }

  // The temporaries of the atomic writer left in `dir`, by the form of their names.
  static std::vector<std::string> temporaries_in(const stdfs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with(".lumivara-tmp-")) out.push_back(it->path().filename());
    return out;
  }
};

}  // namespace

TEST_F(KilledWrites, WithADamagedKeyTheirTemporariesAreSweptByTheNextWrite) {
  const stdfs::path elsewhere = sandbox.root() / "elsewhere";
  struct Case {
    const char* label;
    std::function<void(const stdfs::path& key)> damage;
    std::string said;  // what the standard error says of it
  };
  const Case cases[] = {
      {"a folder", [](const stdfs::path& key) { Sandbox::write(key / "notes.txt", "the user's"); },
       "was a folder, not a key for temporaries; it was moved to "},
      {"a link", [&](const stdfs::path& key) { stdfs::create_symlink(elsewhere, key); },
       "was a symbolic link, not a key for temporaries; it was removed, and a new key was made."},
      {"an empty file", [](const stdfs::path& key) { Sandbox::write(key, ""); },
       "was an empty file, not a key for temporaries; it was removed, and a new key was made."},
  };
  Sandbox::write(elsewhere, "not a key");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(sandbox.data_home());
    // Each run starts from the same state: no settings yet, and the key damaged.
    auto damage = [&] {
      std::error_code ec;
      stdfs::remove_all(sandbox.cli_root(), ec);
      stdfs::remove_all(key(), ec);
      stdfs::create_directories(key().parent_path());
      c.damage(key());
    };
    size_t points = support::for_each_kill_point(
        {k_invoke, "set_app_prefs", k_prefs}, sandbox.root(), damage, [&](const support::KillPoint&) {
          // A good write into the same folder by this process, which has long had a key of its own.
          EXPECT_TRUE(engine::app_prefs::set({.tray = false}));
          EXPECT_EQ(temporaries_in(sandbox.cli_root()), std::vector<std::string>{});
          std::error_code ec;
          EXPECT_EQ(stdfs::file_size(key(), ec), 16u) << ec.message();
        });
    EXPECT_GT(points, 1u);
    EXPECT_EQ(Sandbox::read(elsewhere), "not a key");

    damage();
    auto repaired = support::run({k_invoke, "set_app_prefs", k_prefs}, sandbox.root());
    EXPECT_EQ(repaired.status, 0);
    EXPECT_NE(repaired.output.find("lumivara: " + key().string() + " " + c.said), std::string::npos)
        << repaired.output;
    // Nothing of the user's that stood there is lost.
    size_t kept = 0;
    for (const auto& entry : stdfs::directory_iterator(key().parent_path()))
      kept += stdfs::exists(entry.path() / "notes.txt") && Sandbox::read(entry.path() / "notes.txt") == "the user's";
    EXPECT_EQ(kept > 0, std::string(c.label) == "a folder");
  }
}
