/*
 * Turns a named call with JSON arguments into one reply, passed to the caller's responder.
 * dispatch_command finds the row, lets its prepare function read the arguments through ArgReader,
 * and answers at once with the rejection text if that fails. Otherwise the resulting job runs
 * either on the calling thread or on a process-wide pool of detached threads, in both cases inside
 * run_guarded, which turns an exception into an error reply. Arguments are read before any job is
 * queued, so a job must own whatever it needs from them.
 */
#include "app/dispatch.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/commands.h"

namespace app {

using engine::json::Json;

// ---- Arguments ----

engine::Result<Arguments> Arguments::from_json(std::string_view text) {
  Arguments args;
  args.m_document = TRY(engine::json::parse_document(text));
  return args;
}

Arguments Arguments::from_value(Json value) {
  Arguments args;
  args.m_document.value = std::move(value);
  return args;
}

Arguments Arguments::from_document(engine::json::Document document) {
  Arguments args;
  args.m_document = std::move(document);
  return args;
}

Arguments Arguments::raw_bytes() {
  Arguments args;
  // The document stays at its default; the flag makes lookup refuse every key before it looks
  // there.
  args.m_raw_bytes = true;
  return args;
}

// ---- Argument reading ----

std::string ArgReader::invalid(std::string_view key, std::string_view reason) const {
  return engine::fmt("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

std::string ArgReader::pointer(std::string_view key) {
  // Escapes the key as a JSON Pointer token, one character at a time, so an inserted ~ is never
  // escaped again: "a/b~c" becomes "/a~1b~0c".
  std::string out = "/";
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

engine::Result<const Json*> ArgReader::lookup(std::string_view key) const {
  // Tested before anything else, so optional arguments fail on a bytes payload too instead of
  // reading as absent.
  if (m_args.is_raw_bytes())
    return engine::fail(invalid(
        key, engine::fmt("command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
  const Json& value = m_args.document().value;
  // Arguments that are not an object carry no keys.
  if (!value.is_object()) return nullptr;
  // The returned pointer refers into the document held by the Arguments, so it must not outlive
  // them.
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

engine::Result<const Json*> ArgReader::required(std::string_view key) const {
  const Json* value = TRY(lookup(key));
  // Only absence is an error here. An explicit null passes as a value, and the typed reader
  // decides about it.
  if (!value) return engine::fail(invalid(key, engine::fmt("command {} missing required key {}", m_command, key)));
  return value;
}

engine::Result<std::string> ArgReader::string(std::string_view key) const {
  const Json* value = TRY(required(key));
  auto read = engine::json::as_string(*value);
  if (!read) return engine::fail(invalid(key, read.error()));
  return read;
}

engine::Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
  const Json* value = TRY(lookup(key));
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
  auto read = engine::json::as_u64(*value);
  if (!read) return engine::fail(invalid(key, read.error()));
  return read;
}

// ---- Replies ----

namespace reply {

Reply ok(const Json& body) { return Reply{true, engine::json::compact(body)}; }

// The text is encoded as a JSON string, so a failed reply's body is valid JSON just like a
// successful one's.
Reply error(std::string_view text) { return Reply{false, engine::json::compact(Json(std::string(text)))}; }

}  // namespace reply

// ---- The blocking pool ----

namespace {

// Grows by one thread whenever every thread is busy, so jobs that wait on a dialog or the
// network never hold back others; idle threads end after a while.
class BlockingPool {
 public:
  static BlockingPool& shared() {
    // Never destroyed: detached workers may still be waiting on it while the process exits.
    static BlockingPool* pool = new BlockingPool();
    return *pool;
  }

  void submit(std::function<void()> work) {
    std::unique_lock lock(m_mutex);
    m_queue.push_back(std::move(work));
    // m_idle still counts a thread that was notified but has not woken yet, so the queue length is
    // compared rather than testing for any idle thread. With one idle thread, a first job gives 1
    // <= 1 and wakes it; a second one arriving before it wakes gives 2 > 1 and starts a new
    // thread.
    if (m_queue.size() <= m_idle) {
      m_wake.notify_one();
      return;
    }
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: run it here rather than leave the call unanswered.
      auto job = std::move(m_queue.back());
      // The lock has been held since the push, so the last entry is still this call's own work.
      m_queue.pop_back();
      lock.unlock();
      job();
    }
  }

 private:
  static constexpr std::chrono::seconds kKeepAlive{10};

  void serve() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (!m_queue.empty()) {
        auto job = std::move(m_queue.front());
        m_queue.pop_front();
        // Jobs run without the lock; holding it would block submit and the other workers for as
        // long as the job takes.
        lock.unlock();
        job();
        lock.lock();
        continue;
      }
      ++m_idle;
      // The result is the predicate's value, so false means the queue was empty when the wait
      // ended. The lock stays held until the return, so no job can slip in between that test and
      // the thread's end.
      bool woken = m_wake.wait_for(lock, kKeepAlive, [this] { return !m_queue.empty(); });
      --m_idle;
      if (!woken) return;
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  // Guarded by m_mutex, like the queue: the number of threads inside wait_for.
  size_t m_idle = 0;
};

Reply run_guarded(std::string_view command, const Job& job) {
  try {
    return job();
  } catch (...) {
    std::fprintf(stderr, "lumivara: command %.*s: background task panicked\n", static_cast<int>(command.size()),
                 command.data());
    return reply::error("background task panicked");
  }
}

const CommandRow* find_command(std::string_view name) {
  // Built once, on the first lookup. Keys and values point into the groups' static rows, and
  // emplace keeps the first row if two share a name.
  static const auto table = [] {
    std::unordered_map<std::string_view, const CommandRow*> rows;
    for (auto group : {app_commands(), desktop_commands(), settings_commands(), cli_commands(), session_commands(),
                       integration_commands()})
      for (const CommandRow& row : group) rows.emplace(row.name, &row);
    return rows;
  }();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

void blocking(std::string_view command, Job job, Responder respond) {
  // The name is copied into a string because the caller's view may end before the job runs.
  BlockingPool::shared().submit(
      [command = std::string(command), job = std::move(job), respond = std::move(respond)] {
        respond(run_guarded(command, job));
      });
}

// ---- Dispatch ----

std::string not_found_text(std::string_view name) { return engine::fmt("Command {} not found", name); }

// False means the name is unknown and respond was not called, so the caller still has to answer.
// True means the reply was given or handed to the pool, possibly arriving after this returns.
bool dispatch_command(Application& app, std::string_view name, const Arguments& args, Responder respond) {
  const CommandRow* row = find_command(name);
  if (!row) return false;
  ArgReader reader(row->name, args);
  Prepared prepared = row->prepare(app, reader);
  if (!prepared) {
    respond(reply::error(prepared.error()));
    return true;
  }
  // An in-place reply is given before this function returns; a pool reply normally comes from a
  // worker thread, so the responder must cope with both.
  if (row->runs == Runs::InPlace)
    respond(run_guarded(row->name, *prepared));
  else
    blocking(row->name, std::move(*prepared), std::move(respond));
  return true;
}

}  // namespace app
