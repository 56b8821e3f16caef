// Commands: CLI accounts, providers, saved models and terminals.
#include "app/commands/table.h"
#include "app/usage_monitor.h"
#include "engine/cli/cli.h"
#include "engine/terminal.h"

namespace app {

namespace {

namespace cli = engine::cli;
namespace terminal = engine::terminal;

// Turns each of the page's calls about CLI accounts, their providers and models, and terminals
// into a job for the pool. A row pairs a command name with a prepare step that reads the arguments
// at once and returns the work, so a bad argument ends the call before any work is queued. The
// work itself is a call into the engine's cli or terminal functions, and their results go back
// through the job wrapper. Everything read from the arguments is captured by copy, because the job
// can outlive the reader it came from. The live usage row also passes its outcome to the usage
// monitor.
const CommandRow k_rows[] = {
    {"cli_available", Runs::Pool, [](Application&, const ArgReader&) -> Prepared { return job(cli::available); }},

    {"list_cli_profiles", Runs::Pool, [](Application&, const ArgReader&) -> Prepared { return job(cli::list); }},

    {"create_cli_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       // TRY leaves the prepare step with the reader's error when the key is missing or has the
       // wrong type, so the job below is never built from a half-read call.
       std::string name = TRY(args.string("name"));
       return job([name] { return cli::create(name); });
     }},

    {"rename_cli_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string old_name = TRY(args.string("oldName"));
       // The two names have the same type, so swapping them here or in the call below would still
       // compile and rename in the wrong direction.
       std::string new_name = TRY(args.string("newName"));
       return job([old_name, new_name] { return cli::rename(old_name, new_name); });
     }},

    {"delete_cli_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       // The flag is required, so a call that leaves it out is refused instead of falling back to
       // either choice. Sending true gives Erase and false gives Keep.
       cli::Purge purge = TRY(args.boolean("purge")) ? cli::Purge::Erase : cli::Purge::Keep;
       return job([name, purge] { return cli::delete_account(name, purge); });
     }},

    {"login_cli_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       return job([name] { return cli::login(name); });
     }},

    {"launch_cli_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       cli::LaunchOptions options;
       options.folder = TRY(args.optional_string("projectPath"));
       options.model = TRY(args.optional_string("model"));
       // A missing or null flag counts as false, but a value of another type still fails the call.
       // The same holds for the remote control flag.
       options.skip_permissions = TRY(args.optional_boolean("skipPermissions")).value_or(false);
       options.remote_control = TRY(args.optional_boolean("remoteControl")).value_or(false);
       // The options are copied into the job, since the local struct is gone by the time a pool
       // thread runs it.
       return job([name, options] { return cli::launch(name, options); });
     }},

    {"get_launch_history", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       return job([name] { return cli::get_launch_history(name); });
     }},

    {"fetch_live_cli_usage", Runs::Pool,
     [](Application& app, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       // The name is copied but the application is held by reference, so it has to outlive every
       // queued job of this row.
       return job([&app, name] {
         auto outcome = cli::fetch_live_usage(name);
         // The board hears of the outcome, a failure included, before the page does.
         usage_monitor::record_live(app, name, outcome);
         // The outcome is returned unchanged, so the page receives the same success or failure the
         // monitor was given.
         return outcome;
       });
     }},

    {"resume_cli_session", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       std::string cwd = TRY(args.string("cwd"));
       std::string id = TRY(args.string("id"));
       // All three values are plain strings, so their order has to match the parameters of resume;
       // the compiler would not notice a mix-up.
       return job([name, cwd, id] { return cli::resume(name, cwd, id); });
     }},

    {"get_cli_provider_config", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       return job([name] { return cli::get_provider_config(name); });
     }},

    {"set_cli_provider_config", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       // The whole record is decoded during preparation, so a config that cannot be read is
       // answered as an argument error and set_provider_config is never called with it.
       cli::ProviderConfig config = TRY(args.record<cli::ProviderConfig>("config", cli::read_provider_config));
       return job([name, config] { return cli::set_provider_config(name, config); });
     }},

    {"probe_cli_provider", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string base_url = TRY(args.string("baseUrl"));
       // A missing key and a null one both arrive as nullopt. An empty string is different: it is
       // passed on as a value that is present.
       std::optional<std::string> key = TRY(args.optional_string("apiKey"));
       return job([base_url, key] { return cli::probe_provider(base_url, key); });
     }},

    {"list_cli_provider_models", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       return job([name] { return cli::list_provider_models(name); });
     }},

    {"add_cli_provider_model", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       std::string id = TRY(args.string("id"));
       // Leaving the label out is allowed and reaches the engine as nullopt, while name and id
       // must both be there.
       std::optional<std::string> label = TRY(args.optional_string("label"));
       return job([name, id, label] { return cli::add_provider_model(name, id, label); });
     }},

    {"update_cli_provider_model", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       std::string old_id = TRY(args.string("oldId"));
       // Both ids are required, so a call that only changes the label still has to send the old
       // and the new id.
       std::string new_id = TRY(args.string("newId"));
       std::optional<std::string> label = TRY(args.optional_string("label"));
       return job([name, old_id, new_id, label] { return cli::update_provider_model(name, old_id, new_id, label); });
     }},

    {"remove_cli_provider_model", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       std::string id = TRY(args.string("id"));
       return job([name, id] { return cli::remove_provider_model(name, id); });
     }},

    {"refresh_cli_provider_models", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string name = TRY(args.string("name"));
       return job([name] { return cli::refresh_provider_models_from_anthropic(name); });
     }},

    {"list_terminals", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(terminal::detect_terminals); }},

    {"get_default_terminal", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(terminal::get_default_terminal); }},

    {"set_default_terminal", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       // A missing id and a null id look the same here, and both are passed on as nullopt. A
       // misspelt key therefore reads as "no id" and not as an argument error.
       std::optional<std::string> id = TRY(args.optional_string("id"));
       return job([id] { return terminal::set_default_terminal(id); });
     }},

    {"get_custom_terminal_path", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(terminal::get_custom_terminal_path); }},

    {"set_custom_terminal", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       // Unlike the default terminal's id, the path has to be present; a call without it is
       // refused.
       std::string path = TRY(args.string("path"));
       return job([path] { return terminal::set_custom_terminal(path); });
     }},

    {"pick_terminal_exe", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(terminal::pick_terminal_exe); }},
};

}  // namespace

// The span points at an array with static lifetime, which matters because the dispatcher keeps
// pointers to the rows after this returns.
std::span<const CommandRow> cli_commands() { return k_rows; }

}  // namespace app
