#pragma once
// The one entry of the page's calls: a command name, its JSON arguments and a reply slot.
#include <functional>
#include <string>
#include <string_view>

#include "app/application.h"
#include "engine/common/json.h"
#include "engine/common/result.h"

namespace app {

// A call's outcome as it goes back to the page: compact JSON, either the success body or the
// failure value (always a JSON string here).
struct Reply {
  bool ok = false;
  std::string body;
};
// Called once per handled call, on whatever thread the work ended on.
using Responder = std::function<void(Reply)>;

// The arguments of one call.
class Arguments {
 public:
  // Arguments sent as JSON text (normally an object of named values).
  static engine::Result<Arguments> from_json(std::string_view text);
  static Arguments from_value(engine::json::Json value);
  static Arguments from_document(engine::json::Document document);
  // A call whose payload arrived as raw bytes: it carries no named values.
  static Arguments raw_bytes();

  const engine::json::Document& document() const { return m_document; }
  bool is_raw_bytes() const { return m_raw_bytes; }

 private:
  engine::json::Document m_document;
  bool m_raw_bytes = false;
};

// Returns false, and does nothing else, when `name` is not a command; the caller then rejects
// the call with `not_found_text(name)`.
bool dispatch_command(Application& app, std::string_view name, const Arguments& args, Responder respond);
std::string not_found_text(std::string_view name);

}  // namespace app
