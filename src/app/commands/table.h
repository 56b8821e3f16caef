#pragma once
// How commands are declared: each group file lists its rows; a row reads the call's arguments
// and returns the work, which the dispatcher runs on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/commands/dispatch.h"
#include "engine/common/format.h"
#include "engine/common/json.h"
#include "engine/common/json_record.h"
#include "engine/common/result.h"

namespace app {

// Reads a call's arguments by key and kind; every error is already the full rejection text.
class ArgReader {
 public:
  ArgReader(std::string_view command, const Arguments& args) : m_command(command), m_args(args) {}

  engine::Result<std::string> string(std::string_view key) const;
  engine::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  engine::Result<bool> boolean(std::string_view key) const;
  engine::Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  engine::Result<uint64_t> integer(std::string_view key) const;

  // A record read by its own reader, given the object (or array of field values) and the key it
  // held twice, if any.
  template <class R>
  engine::Result<R> record(std::string_view key,
                           engine::Result<R> (*reader)(const engine::json::Json&, std::optional<std::string>)) const {
    const engine::json::Json* value = TRY(required(key));
    auto read = reader(*value, duplicate_in(key));
    if (!read) return engine::fail(invalid(key, read.error()));
    return read;
  }

 private:
  // The value under `key`; nullptr when it is missing (and raw bytes are an error).
  engine::Result<const engine::json::Json*> lookup(std::string_view key) const;
  engine::Result<const engine::json::Json*> required(std::string_view key) const;
  // The key the record under `key` held twice, bounded as an error text quotes it.
  std::optional<std::string> duplicate_in(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string_view m_command;
  const Arguments& m_args;
};

namespace reply {

Reply ok(const engine::json::Json& body);
Reply error(std::string_view text);

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<engine::Result<T>> : std::true_type {};

// The reply form of an operation's value: JSON of records through their `to_json`.
template <class T>
engine::json::Json encode(const T& value) {
  using engine::json::Json;
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return Json(value.string());
  } else if constexpr (requires { value.has_value(); *value; }) {
    return value ? encode(*value) : Json(nullptr);
  } else if constexpr (requires { value.first; value.second; }) {
    return Json::array({encode(value.first), encode(value.second)});
  } else if constexpr (requires { value.begin(); value.end(); }) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(encode(element));
    return out;
  } else {
    return to_json(value);
  }
}

}  // namespace reply

using Job = std::function<Reply()>;
// The work of a call, or the rejection text of its arguments.
using Prepared = engine::Result<Job>;

// Wraps an operation into a job whose reply encodes its value: a Result's error becomes the
// rejection, nothing becomes null.
template <class F>
Job job(F operation) {
  return [operation = std::move(operation)]() -> Reply {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      operation();
      return reply::ok(nullptr);
    } else if constexpr (std::is_same_v<R, engine::Status>) {
      auto status = operation();
      return status ? reply::ok(nullptr) : reply::error(status.error());
    } else if constexpr (reply::is_result<R>::value) {
      auto result = operation();
      return result ? reply::ok(reply::encode(*result)) : reply::error(result.error());
    } else {
      return reply::ok(reply::encode(operation()));
    }
  };
}

// Where a command's work runs.
enum class Runs {
  Pool,     // a job on the blocking pool
  InPlace,  // on the dispatching thread: only a constant or a copy under a short lock
};

struct CommandRow {
  std::string_view name;
  Runs runs;
  Prepared (*prepare)(Application& app, const ArgReader& args);
};

// Runs a job on the blocking pool and answers with its reply. A job that throws is answered with
// "background task panicked" (logged without the call's arguments, which can hold secrets).
void blocking(std::string_view command, Job job, Responder respond);

// The command groups; each is defined in its own file beside this one.
std::span<const CommandRow> app_commands();
std::span<const CommandRow> desktop_commands();
std::span<const CommandRow> settings_commands();
std::span<const CommandRow> cli_commands();
std::span<const CommandRow> session_commands();
std::span<const CommandRow> integration_commands();

}  // namespace app
