// Commands: Session listing and copying.
#include "app/commands/table.h"
#include "app/commands/lookups.h"
#include "engine/cli/cli.h"
#include "engine/code_sessions/code_sessions.h"
#include "engine/desktop_sessions.h"

namespace app {

namespace {

using engine::code_sessions::SessionSummary;

const CommandRow k_rows[] = {
    {"list_desktop_sessions", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       return job([name]() -> engine::Result<std::vector<SessionSummary>> {
         return engine::desktop_sessions::list(TRY(desktop_data_dir(name)));
       });
     }},

    {"copy_desktop_session", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string from = TRY(args.string("from"));
       std::string to = TRY(args.string("to"));
       std::string id = TRY(args.string("id"));
       return job([from, to, id]() -> engine::Result<SessionSummary> {
         auto source = TRY(desktop_data_dir(from));
         auto target = TRY(desktop_data_dir(to));
         return engine::desktop_sessions::copy(source, target, id);
       });
     }},

    {"list_cli_sessions", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       return job([name]() -> engine::Result<std::vector<SessionSummary>> {
         return engine::code_sessions::list(TRY(cli_config_dir(name)));
       });
     }},

    {"copy_cli_session", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string from = TRY(args.string("from"));
       std::string to = TRY(args.string("to"));
       std::string id = TRY(args.string("id"));
       return job([from, to, id]() -> engine::Result<SessionSummary> {
         auto source = TRY(cli_config_dir(from));
         auto target = TRY(cli_config_dir(to));
         // What changes the target's folder happens in the accounts' turn, and only while that
         // account is still there, so that a delete with purge never meets it half-way; the bytes
         // are written outside it, so nothing else waits for a long copy.
         return engine::code_sessions::copy(source, target, id, [&](const std::function<engine::Status()>& step) {
           return engine::cli::in_account(to, target, step);
         });
       });
     }},
};

}  // namespace

std::span<const CommandRow> session_commands() { return k_rows; }

}  // namespace app
