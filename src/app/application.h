#pragma once
// What the commands may ask of the running application: events to the page, the usage board,
// the tray and the staged self-update. The shell provides the real one; tests and the headless
// invoker use `HeadlessApplication` (headless_application.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"
#include "engine/common/result.h"
#include "engine/usage.h"

namespace app {

// One row of the usage board.
struct BoardEntry {
  std::string key;   // "desktop:" or "cli:" followed by the slug
  std::string kind;  // "desktop" or "cli"
  std::string name;
  std::string slug;
  bool running = false;
  engine::usage::UsageReading reading;
  bool stale = false;  // the last live fetch failed
};
engine::json::Json to_json(const BoardEntry& entry);

// Whether a local rebuild of the board lists the CLI accounts again or may reuse a recent listing.
enum class CliListing { MayReuse, Fresh };

class Application {
 public:
  virtual ~Application() = default;

  virtual void emit(std::string_view event, const engine::json::Json& payload) = 0;

  virtual std::vector<BoardEntry> usage_entries() = 0;
  virtual void usage_refresh_local(CliListing listing) = 0;
  virtual engine::Status usage_refresh_live() = 0;
  virtual void usage_spawn_live() = 0;
  virtual void usage_record_live(const std::string& name,
                                 const engine::Result<engine::usage::UsageReading>& outcome) = 0;

  virtual void tray_set_visible(bool visible) = 0;
  // Creating the tray icon at start-up failed.
  virtual bool tray_failed() const = 0;

  // The staged update's version, or none when there is nothing newer.
  virtual engine::Result<std::optional<std::string>> prepare_update() = 0;
  // Restarts into the staged update; returns only when that failed.
  virtual engine::Status restart_to_update() = 0;
};

}  // namespace app
