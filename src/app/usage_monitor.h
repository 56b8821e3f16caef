#pragma once
// Keeps the usage board current: rebuilds from local data, live checks of the signed-in CLI
// accounts, their results, and the usage alerts shown as desktop notifications. Every function
// takes the application handle, does its file, process and network work outside the board's
// lock, and reports a fault inside it on standard error instead of passing it up.
#include <string_view>

#include "app/application.h"
#include "app/usage_board.h"
#include "engine/common/result.h"
#include "engine/usage.h"

namespace app::usage_monitor {

// The refusal of a second live check while one runs.
inline constexpr std::string_view k_busy = "A usage check is already running.";
// How long a rebuild may reuse the last CLI listing, in seconds: listing rewrites every launcher
// and measures every account directory.
inline constexpr uint64_t k_listing_reuse_secs = 300;

// Whether a rebuild lists the CLI accounts again or may reuse a recent listing.
enum class CliListing { MayReuse, Fresh };

// Rebuilds the board from the Desktop profiles' plan-usage histories and the CLI tool's cached
// usage; pushes "usage-board-changed" and refreshes the tray when a row changed; runs the alerts.
void refresh_local(Application& app, CliListing listing);

// One live check of every signed-in OAuth account whose token stays valid for another minute, one
// after another; fails at once with `k_busy` while another check runs.
engine::Status refresh_live(Application& app);

// Runs `refresh_live` on a thread of its own and drops its outcome.
void spawn_live(Application& app);

// Puts one account's live result on its row: a newer reading replaces the row's, a failure marks
// the row stale. `name` is a display name or slug; an account without a row changes nothing.
void record_live(Application& app, std::string_view name,
                 const engine::Result<engine::usage::UsageReading>& outcome);

// Feeds the board to the alert rules, keeps their memory, shows a notification per alert while
// `usage_alerts` is on, and refreshes the tray.
void run_alerts(Application& app);

}  // namespace app::usage_monitor
