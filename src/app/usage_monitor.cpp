// The usage monitor: local rebuilds, live checks, live results and alerts on the shared board.
#include "app/usage_monitor.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>

#include "app/tray.h"
#include "engine/app_prefs.h"
#include "engine/cli/cli.h"
#include "engine/common/format.h"
#include "engine/common/fs.h"
#include "engine/linux/linux.h"
#include "engine/plan_usage.h"
#include "engine/platform.h"

namespace app::usage_monitor {

namespace {

using engine::usage::UsageReading;

// A fault inside one step of the board is printed and dropped, so the next call starts afresh.
template <class F>
bool guarded(const char* step, F&& work) {
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumivara: usage %s: %s\n", step, e.what());
  } catch (...) {
    std::fprintf(stderr, "lumivara: usage %s: unknown fault\n", step);
  }
  return false;
}

std::vector<BoardEntry>::iterator find_row(std::vector<BoardEntry>& rows, const std::string& key) {
  return std::find_if(rows.begin(), rows.end(), [&](const BoardEntry& row) { return row.key == key; });
}

// After a change: the page gets the whole board, then the tray follows. Never under the lock.
void publish(Application& app) {
  app.emit("usage-board-changed", board_json(entries(app)));
  tray::refresh(app);
}

BoardEntry desktop_row(const engine::platform::Profile& profile, UsageReading reading) {
  return BoardEntry{.key = "desktop:" + profile.slug,
                    .kind = "desktop",
                    .name = profile.name,
                    .slug = profile.slug,
                    .running = profile.running,
                    .reading = std::move(reading)};
}

BoardEntry cli_row(const engine::cli::CliProfile& account, UsageReading reading) {
  return BoardEntry{.key = "cli:" + account.slug,
                    .kind = "cli",
                    .name = account.name,
                    .slug = account.slug,
                    .reading = std::move(reading)};
}

// Whether a reading fetched at `fresh` is newer than one fetched at `held`.
bool newer(std::optional<uint64_t> fresh, std::optional<uint64_t> held) {
  return fresh && (!held || *held < *fresh);
}

// The rebuild without the alerts.
void rebuild(Application& app, CliListing listing) {
  UsageBoard& board = app.usage_board();
  const uint64_t now = board.now();

  struct Start {
    std::optional<std::vector<engine::cli::CliProfile>> cached;
    uint64_t listing_number = 0;
  };
  Start start = board.with_state([&](BoardState& state) -> Start {
    const uint64_t age = now > state.cli_listed_at ? now - state.cli_listed_at : 0;
    if (listing == CliListing::MayReuse && state.cli_listed_at != 0 && age < k_listing_reuse_secs)
      return {state.cli_listing, state.cli_listing_number};
    return {std::nullopt, ++state.last_listing_number};
  });

  // The listing the page's refresh and the loop share, with the readings it made.
  const std::shared_ptr<const engine::linux::Listing> desktop = engine::platform::active().shared_list();
  std::vector<engine::cli::CliProfile> accounts;
  std::vector<UsageReading> cached;
  if (start.cached) {
    accounts = std::move(*start.cached);
    cached = board.cli_readings().of(accounts);
  } else {
    // The readings the listing parsed, so that no `.claude.json` is read twice for this rebuild.
    engine::cli::Listing listed = board.cli_readings().list();
    accounts = std::move(listed.accounts);
    cached = std::move(listed.readings);
    // Copied before and swapped in under the lock; the old listing goes after it.
    std::vector<engine::cli::CliProfile> stored = accounts;
    board.with_state([&](BoardState& state) {
      // A listing that started earlier but finished later is not the one to keep.
      if (start.listing_number < state.cli_listing_number) return;
      state.cli_listing.swap(stored);
      state.cli_listed_at = now;
      state.cli_listing_number = start.listing_number;
    });
  }

  std::vector<BoardEntry> rows;
  rows.reserve(desktop->profiles.size() + accounts.size());
  for (size_t i = 0; i < desktop->profiles.size(); ++i) {
    const auto& profile = desktop->profiles[i];
    rows.push_back(desktop_row(profile, desktop->readings ? (*desktop->readings)[i]
                                                          : engine::platform::read_plan_reading(profile.data_path)));
  }
  for (size_t i = 0; i < accounts.size(); ++i) rows.push_back(cli_row(accounts[i], std::move(cached[i])));

  const bool changed = board.with_state([&](BoardState& state) {
    // The board already shows a newer CLI listing: this one could bring back a deleted account.
    if (start.listing_number < state.entries_listing_number) return false;
    for (BoardEntry& row : rows) {
      auto old = find_row(state.entries, row.key);
      if (old != state.entries.end() && !newer(row.reading.fetched_at, old->reading.fetched_at)) {
        row.reading = old->reading;
        row.stale = old->stale;
      }
    }
    const bool differs = rows != state.entries;
    state.entries.swap(rows);
    state.entries_listing_number = start.listing_number;
    return differs;
  });
  if (changed) publish(app);
}

// The accounts a live check asks about: signed in through OAuth with a token that stays valid
// for more than another minute.
std::vector<std::string> live_names(const std::vector<engine::cli::CliProfile>& accounts, uint64_t now_ms) {
  std::vector<std::string> names;
  for (const auto& account : accounts) {
    if (!account.logged_in || account.auth_mode != "oauth" || !account.token_expires_at) continue;
    const uint64_t expires = *account.token_expires_at;
    if (expires > now_ms && expires - now_ms > 60000) names.push_back(account.name);
  }
  return names;
}

void live_check(Application& app) {
  UsageBoard& board = app.usage_board();
  const bool listed = board.with_state([](const BoardState& state) { return state.cli_listed_at != 0; });
  if (!listed) refresh_local(app, CliListing::Fresh);
  const uint64_t now = board.now();
  const uint64_t now_ms = now > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max()
                                                                              : now * 1000;
  auto accounts = board.with_state([](const BoardState& state) { return state.cli_listing; });
  for (const std::string& name : live_names(accounts, now_ms))
    record_live(app, name, engine::cli::fetch_live_usage(name));
  run_alerts(app);
}

}  // namespace

void refresh_local(Application& app, CliListing listing) {
  guarded("rebuild", [&] { rebuild(app, listing); });
  run_alerts(app);
}

engine::Status refresh_live(Application& app) {
  // Cleared again whichever way the check ends.
  auto check = app.usage_board().start_live_check();
  if (!check) return engine::fail(std::string(k_busy));
  if (!guarded("live check", [&] { live_check(app); })) return engine::fail("The usage check stopped unexpectedly.");
  return {};
}

void spawn_live(Application& app) {
  guarded("live check", [&] { app.usage_board().spawn_task([&app] { (void)refresh_live(app); }); });
}

void record_live(Application& app, std::string_view name, const engine::Result<UsageReading>& outcome) {
  guarded("live result", [&] {
    const std::string key = "cli:" + engine::cli::resolve_slug(name);
    const bool changed = app.usage_board().with_state([&](BoardState& state) {
      auto row = find_row(state.entries, key);
      if (row == state.entries.end()) return false;
      const BoardEntry before = *row;
      if (outcome) {
        if (newer(outcome->fetched_at, row->reading.fetched_at)) row->reading = *outcome;
        row->stale = false;
      } else {
        row->stale = true;
      }
      return *row != before;
    });
    if (changed) publish(app);
  });
}

void run_alerts(Application& app) {
  guarded("alerts", [&] {
    UsageBoard& board = app.usage_board();
    const uint64_t now = board.now();
    auto alerts = board.with_state([&](BoardState& state) {
      std::vector<engine::usage::AlertRow> rows;
      rows.reserve(state.entries.size());
      for (const BoardEntry& entry : state.entries) {
        std::string label = entry.kind == "desktop" ? entry.name : engine::fmt("{} (Claude Code)", entry.name);
        rows.push_back({entry.key, std::move(label), entry.reading});
      }
      // Kept whatever the preferences say: a crossing while alerts are off is never announced later.
      auto step = engine::usage::next_alerts(state.alert_memory, rows, now);
      state.alert_memory = std::move(step.memory);
      return std::move(step.alerts);
    });
    if (!alerts.empty() && engine::app_prefs::get().usage_alerts) {
      for (const auto& alert : alerts) {
        auto [title, body] = alert.notification_text();
        // One that cannot be shown does not hold back the next.
        (void)app.notify(title, body);
      }
    }
    // Also when nothing changed: the menu's time-left texts move on.
    tray::refresh(app);
  });
}

}  // namespace app::usage_monitor
