// The usage board row as the page receives it.
#include "app/application.h"

namespace app {

engine::json::Json to_json(const BoardEntry& entry) {
  return engine::json::Json{{"key", entry.key},         {"kind", entry.kind},
                            {"name", entry.name},       {"slug", entry.slug},
                            {"running", entry.running}, {"reading", engine::usage::to_json(entry.reading)},
                            {"stale", entry.stale}};
}

}  // namespace app
