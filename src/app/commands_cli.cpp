// Commands: CLI accounts, providers, saved models and terminals.
#include "app/commands.h"
#include "engine/cli.h"
#include "engine/terminal.h"

namespace app {

namespace {

namespace cli = engine::cli;
namespace terminal = engine::terminal;

// Each prepare lambda runs on the dispatching thread, and its job later on a pool thread, when the
// reader and the call's arguments may be gone. Jobs therefore capture copies of what was read,
// never args. Rows without arguments hand the engine function itself to job, which picks the
// reply's form from its return type.
const CommandRow kRows[] = {
    {"cli_available", Runs::Pool, [](Application&, const ArgReader&) -> Prepared { return job(cli::available); }},

    {"list_cli_profiles", Runs::Pool, [](Application&, const ArgReader&) -> Prepared { return job(cli::list); }},

    {"create_cli_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       // On a missing or unreadable name TRY returns the rejection text from the lambda, so no job
       // exists and cli::create is never reached.
       std::string name = TRY(args.string("name"));
       return job([name] { return cli::create(name); });
     }},

    {"rename_cli_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string old_name = TRY(args.string("oldName"));
       // Both names are read before the job is built, so a bad newName rejects the call before any
       // renaming starts.
       std::string new_name = TRY(args.string("newName"));
       return job([old_name, new_name] { return cli::rename(old_name, new_name); });
     }},

    {"delete_cli_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       // The flag is required: leaving purge out rejects the call instead of falling back to Keep.
       cli::Purge purge = TRY(args.boolean("purge")) ? cli::Purge::Erase : cli::Purge::Keep;
       return job([name, purge] { return cli::delete_account(name, purge); });
     }},

    {"list_terminals", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(terminal::detect_terminals); }},

    {"get_default_terminal", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(terminal::get_default_terminal); }},

    {"set_default_terminal", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       // A missing or null id is no error here; it reaches set_default_terminal as an empty
       // optional.
       std::optional<std::string> id = TRY(args.optional_string("id"));
       return job([id] { return terminal::set_default_terminal(id); });
     }},

    {"get_custom_terminal_path", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(terminal::get_custom_terminal_path); }},

    {"set_custom_terminal", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string path = TRY(args.string("path"));
       return job([path] { return terminal::set_custom_terminal(path); });
     }},

    {"pick_terminal_exe", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(terminal::pick_terminal_exe); }},
};

}  // namespace

// The span points at static rows, so the row pointers and names the dispatcher's table keeps stay
// valid.
std::span<const CommandRow> cli_commands() { return kRows; }

}  // namespace app
