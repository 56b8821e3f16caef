// Reading a call's arguments and encoding its reply, for the command rows.
#include "app/commands/table.h"

#include "engine/common/text.h"

namespace app {

using engine::json::Json;

// ---- Argument reading ----

std::string ArgReader::invalid(std::string_view key, std::string_view reason) const {
  return engine::fmt("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

engine::Result<const Json*> ArgReader::lookup(std::string_view key) const {
  // Tested before the document, which is empty for such a call; otherwise a required key would be
  // reported as merely missing.
  if (m_args.is_raw_bytes())
    return engine::fail(invalid(
        key, engine::fmt("command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
  const Json& value = m_args.document().value;
  // Arguments that are not an object carry no keys.
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // A null pointer means the key is absent, which is not yet an error: required() makes it one,
  // and the optional readers turn it into nullopt. A found pointer refers into the call's
  // arguments and must not outlive them.
  return it == value.end() ? nullptr : &*it;
}

engine::Result<const Json*> ArgReader::required(std::string_view key) const {
  const Json* value = TRY(lookup(key));
  // For rename_cli_profile without newName the page gets: invalid args `newName` for command
  // `rename_cli_profile`: command rename_cli_profile missing required key newName.
  if (!value) return engine::fail(invalid(key, engine::fmt("command {} missing required key {}", m_command, key)));
  return value;
}

std::optional<std::string> ArgReader::duplicate_in(std::string_view key) const {
  // The lookup uses a pointer to a top-level key, so `prefs` is asked for as `/prefs`. The result
  // is shortened because it can contain text sent by the caller.
  auto duplicate = m_args.document().duplicate_in("/" + engine::json::pointer_token(key));
  if (duplicate) duplicate = engine::text::bounded(*duplicate);
  return duplicate;
}

engine::Result<std::string> ArgReader::string(std::string_view key) const {
  const Json* value = TRY(required(key));
  auto read = engine::json::as_string(*value);
  if (!read) return engine::fail(invalid(key, read.error()));
  return read;
}

engine::Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
  const Json* value = TRY(lookup(key));
  // Absent and null are treated alike, and only a value that is present goes on to the type check.
  if (!value || value->is_null()) return std::optional<std::string>();
  auto read = engine::json::as_string(*value);
  if (!read) return engine::fail(invalid(key, read.error()));
  return std::optional<std::string>(std::move(*read));
}

engine::Result<bool> ArgReader::boolean(std::string_view key) const {
  const Json* value = TRY(required(key));
  auto read = engine::json::as_bool(*value);
  if (!read) return engine::fail(invalid(key, read.error()));
  return read;
}

engine::Result<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) const {
  const Json* value = TRY(lookup(key));
  if (!value || value->is_null()) return std::optional<bool>();
  auto read = engine::json::as_bool(*value);
  if (!read) return engine::fail(invalid(key, read.error()));
  return std::optional<bool>(*read);
}

engine::Result<uint64_t> ArgReader::integer(std::string_view key) const {
  const Json* value = TRY(required(key));
  // The conversion decides which numbers fit; its reason is wrapped with the key and command, as
  // for the other types.
  auto read = engine::json::as_u64(*value);
  if (!read) return engine::fail(invalid(key, read.error()));
  return read;
}

// ---- Replies ----

namespace reply {

Reply ok(const Json& body) { return Reply{true, engine::json::compact(body)}; }

// The text becomes a JSON string, quotes and escapes included, so the page can parse a failure
// body just like a success body.
Reply error(std::string_view text) { return Reply{false, engine::json::compact(Json(std::string(text)))}; }

}  // namespace reply

}  // namespace app
