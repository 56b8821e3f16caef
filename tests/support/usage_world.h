#pragma once
// Desktop profiles and CLI accounts with usage on disk, for the tests of the usage board: plan-usage
// histories, the CLI tool's cached usage, sign-ins, and a clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ctime>
#include <string>

#include "app/tray.h"
#include "app/usage_board.h"
#include "engine/cli/cli.h"
#include "engine/linux/linux.h"
#include "engine/linux/linux_paths.h"
#include "engine/platform.h"
#include "sandbox.h"
#include "system_root.h"

namespace support {

// Unix seconds the tests count from: real time, so live readings (stamped by the real clock)
// and the test's own readings are comparable.
inline const uint64_t k_start = app::usage_monitor::system_clock_secs();

// One window of a cached CLI reading.
struct CachedWindow {
  std::optional<double> pct;
  std::optional<uint64_t> resets_at;  // Unix seconds
};

class UsageWorld {
 public:
  explicit UsageWorld(Sandbox& sandbox) : m_sandbox(sandbox), m_system(sandbox) {
    sandbox.fake("claude");
    fake_desktop_programs(sandbox, {.claude_desktop = FakeSpec{}, .claude_desktop_at = m_system.claude_desktop()});
    // The installed menu is process-wide; each test starts without one.
    std::lock_guard lock(app::tray::LAST.mutex);
    app::tray::LAST.model.reset();
  }

  // The clock the board reads; starts at k_start.
  app::usage_monitor::Clock clock() {
    return [this] { return m_now.load(); };
  }
  void advance(uint64_t seconds) { m_now += seconds; }
  uint64_t now() const { return m_now.load(); }

  void add_desktop(const std::string& name) {
    ASSERT_TRUE(engine::platform::active().create(name, std::nullopt, "flag")) << name;
  }
  std::filesystem::path desktop_dir(const std::string& slug) const {
    return engine::linux_paths::data_dir(m_sandbox.data_home(), slug);
  }
  // A history whose newest sample was taken `t` (Unix seconds) with these percentages.
  void set_history(const std::string& slug, uint64_t t, double five_hour, double weekly) {
    Sandbox::write(desktop_dir(slug) / "plan-usage-history.json",
                   R"({"version":2,"samples":[{"t":1000,"u":{"fh":1,"sd":1}},{"t":)" + std::to_string(t * 1000) +
                       R"(,"u":{"fh":)" + std::to_string(five_hour) + R"(,"sd":)" + std::to_string(weekly) + "}}]}");
  }
  void remove_history(const std::string& slug) const {
    std::filesystem::remove(desktop_dir(slug) / "plan-usage-history.json");
  }

  void add_cli(const std::string& name) { ASSERT_TRUE(engine::cli::create(name)) << name; }
  std::filesystem::path cli_dir(const std::string& slug) const { return m_sandbox.cli_root() / slug; }
  // The CLI tool's cached usage, fetched at `fetched` (Unix seconds).
  void set_cached(const std::string& slug, uint64_t fetched, CachedWindow five_hour, CachedWindow weekly = {}) {
    using engine::json::Json;
    Json hour = Json::object(), week = Json{{"kind", "weekly_all"}};
    if (five_hour.pct) hour["utilization"] = *five_hour.pct;
    if (five_hour.resets_at) hour["resets_at"] = rfc3339(*five_hour.resets_at);
    if (weekly.pct) week["percent"] = *weekly.pct;
    if (weekly.resets_at) week["resets_at"] = rfc3339(*weekly.resets_at);
    Json cached{{"fetchedAtMs", fetched * 1000}, {"utilization", {{"five_hour", hour}, {"limits", Json::array({week})}}}};
    Sandbox::write(cli_dir(slug) / ".claude.json", Json{{"cachedUsageUtilization", cached}}.dump());
  }
  // Signed in through OAuth with a token that expires at `expires` (Unix seconds).
  void sign_in(const std::string& slug, uint64_t expires) {
    Sandbox::write(cli_dir(slug) / ".credentials.json",
                   R"({"claudeAiOauth":{"accessToken":"token-)" + slug + R"(","expiresAt":)" +
                       std::to_string(expires * 1000) + "}}");
  }

  static std::string rfc3339(uint64_t secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return text;
  }

 private:
  Sandbox& m_sandbox;
  SystemRoot m_system;
  std::atomic<uint64_t> m_now{k_start};
};

}  // namespace support
