#pragma once
// What the commands may ask of the running application: events to the page, the usage board,
// the tray and the staged self-update. The shell provides the real one; tests and the headless
// invoker use `HeadlessApplication` (headless_application.h).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/self_update.h"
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

  // The one staged self-update of this run, and what restarting into it needs.
  virtual self_update::PendingUpdate& pending_update() = 0;
  virtual self_update::RestartSeam& restart_seam() = 0;
  // Where updates come from and which key signs them: the build's, unless a test says otherwise.
  virtual self_update::Settings update_settings() const { return self_update::build_settings(); }
};

}  // namespace app
