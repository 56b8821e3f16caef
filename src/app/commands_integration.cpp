// Commands: IDEs, workspaces, browsers, the opener and the update check.
#include "app/commands.h"
#include "engine/ide.h"

namespace app {

namespace {

namespace ide = engine::ide;

const CommandRow kRows[] = {
    {"list_workspaces", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(ide::list_workspaces); }},

    {"save_workspace", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       // The fields are read in this order and the first one that fails ends the lambda, so a call
       // with several bad fields is told only about the earliest.
       std::string account_slug = TRY(args.string("accountSlug"));
       std::string account_name = TRY(args.string("accountName"));
       std::string ide_id = TRY(args.string("ideId"));
       std::string ide_name = TRY(args.string("ideName"));
       std::string project_path = TRY(args.string("projectPath"));
       // The time comes from the caller as an unsigned integer; nothing here reads a clock.
       uint64_t now = TRY(args.integer("now"));
       // Capturing by value gives the job its own five strings and number, as it runs after this
       // lambda has returned.
       return job([=] { return ide::save_workspace(account_slug, account_name, ide_id, ide_name, project_path, now); });
     }},

    {"delete_workspace", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string id = TRY(args.string("id"));
       return job([id] { return ide::delete_workspace(id); });
     }},
};

}  // namespace

std::span<const CommandRow> integration_commands() { return kRows; }

}  // namespace app
