// The dispatcher: finds a call's row, reads its arguments and runs its work where the row says.
#include "app/commands/dispatch.h"

#include <cstdio>
#include <unordered_map>

#include "app/blocking_pool.h"
#include "app/commands/table.h"
#include "engine/common/text.h"

namespace app {

using engine::json::Json;

// ---- Arguments ----

engine::Result<Arguments> Arguments::from_json(std::string_view text) {
  Arguments args;
  // The whole parsed document is kept, not just its value, because ArgReader::duplicate_in asks
  // the document about repeated keys. Text that does not parse returns the error here.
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
  // The document stays empty; ArgReader::lookup checks this flag first and refuses any key asked
  // for. A command that reads no arguments still runs.
  args.m_raw_bytes = true;
  return args;
}

// ---- Running the work ----

namespace {

Reply run_guarded(std::string_view command, const Job& job) {
  try {
    // An exception from the work becomes an error reply, so the page still gets its answer and the
    // thread running the job is not unwound.
    return job();
  } catch (...) {
    std::fprintf(stderr, "lumivara: command %.*s: background task panicked\n", static_cast<int>(command.size()),
                 command.data());
    return reply::error("background task panicked");
  }
}

const CommandRow* find_command(std::string_view name) {
  // Built once, on the first lookup. The keys and pointers refer to the rows themselves, so rows
  // must live as long as the program. If two rows share a name, emplace keeps the one from the
  // earlier group.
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
  // The name is copied into a string because the job may run after the caller's view has gone.
  BlockingPool::shared().submit(
      [command = std::string(command), job = std::move(job), respond = std::move(respond)] {
        respond(run_guarded(command, job));
      });
}

// ---- Dispatch ----

std::string not_found_text(std::string_view name) {
  return engine::fmt("Command {} not found", engine::text::bounded(name));
}

bool dispatch_command(Application& app, std::string_view name, const Arguments& args, Responder respond) {
  const CommandRow* row = find_command(name);
  if (!row) return false;
  ArgReader reader(row->name, args);
  Prepared prepared = row->prepare(app, reader);
  if (!prepared) {
    // Argument errors are answered on the calling thread, before anything reaches the pool.
    respond(reply::error(prepared.error()));
    return true;
  }
  // An in-place row has replied by the time this function returns; a pool row may reply later,
  // from another thread.
  if (row->runs == Runs::InPlace)
    respond(run_guarded(row->name, *prepared));
  else
    blocking(row->name, std::move(*prepared), std::move(respond));
  return true;
}

}  // namespace app
