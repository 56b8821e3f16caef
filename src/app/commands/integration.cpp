// Commands: IDEs, workspaces, browsers, the opener and the update check.
#include "app/commands/table.h"
#include "engine/browser.h"
#include "engine/ide.h"

namespace app {

namespace {

namespace ide = engine::ide;

// Serves the page's calls about IDEs, saved workspaces and browsers by forwarding them to the
// engine. Rows without arguments hand the engine function straight to the job, while the others
// read and check their arguments first and capture them by copy. The work of each row runs on the
// pool, so choosers and scans do not hold up the thread that made the call. No row touches the
// application object.
const CommandRow k_rows[] = {
    {"list_ides", Runs::Pool, [](Application&, const ArgReader&) -> Prepared { return job(ide::list_ides); }},

    // Holds a pool thread for as long as the chooser is open.
    {"pick_folder", Runs::Pool, [](Application&, const ArgReader&) -> Prepared { return job(ide::pick_folder); }},

    {"open_in_ide", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string account = TRY(args.string("account"));
       std::string ide_id = TRY(args.string("ideId"));
       std::string project_path = TRY(args.string("projectPath"));
       // Capturing by value is essential here: the strings are locals of the prepare step, and
       // references to them would dangle once the job runs.
       return job([=] { return ide::open_in_ide(account, ide_id, project_path); });
     }},

    {"list_workspaces", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(ide::list_workspaces); }},

    {"save_workspace", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string account_slug = TRY(args.string("accountSlug"));
       std::string account_name = TRY(args.string("accountName"));
       std::string ide_id = TRY(args.string("ideId"));
       std::string ide_name = TRY(args.string("ideName"));
       std::string project_path = TRY(args.string("projectPath"));
       // The time comes from the page and no clock is read here, so its unit and correctness are
       // up to the caller.
       uint64_t now = TRY(args.integer("now"));
       // Five strings in a row share one type, so their order must follow save_workspace exactly;
       // swapping slug and name, for example, would compile and store them in each other's place.
       return job([=] { return ide::save_workspace(account_slug, account_name, ide_id, ide_name, project_path, now); });
     }},

    {"delete_workspace", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string id = TRY(args.string("id"));
       return job([id] { return ide::delete_workspace(id); });
     }},

    {"open_workspace", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string id = TRY(args.string("id"));
       // Opening also needs the page's time, and a call without it is refused even when the id is
       // valid.
       uint64_t now = TRY(args.integer("now"));
       return job([id, now] { return ide::open_workspace(id, now); });
     }},

    {"list_browsers", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(engine::browser::detect_browsers); }},

    {"get_browser_prefs", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(engine::browser::get_prefs); }},

    {"set_browser_prefs", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       // The id and the path may each be missing or null, and both cases reach set_prefs as
       // nullopt. The call carries the whole set of preferences, so a value left out is passed on
       // as absent and not filled in from what is stored.
       auto browser_id = TRY(args.optional_string("browserId"));
       auto custom_path = TRY(args.optional_string("customPath"));
       // Required, unlike the two above, so there is no default to fall back on.
       bool reuse_profile = TRY(args.boolean("reuseProfile"));
       return job([=] { return engine::browser::set_prefs(browser_id, custom_path, reuse_profile); });
     }},

    {"pick_browser_exe", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(engine::browser::pick_browser_exe); }},

    {"list_browser_profiles", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(engine::browser::list_profiles); }},

    {"get_account_browser_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string slug = TRY(args.string("slug"));
       return job([slug] { return engine::browser::get_account_profile(slug); });
     }},

    {"set_account_browser_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       std::string slug = TRY(args.string("slug"));
       // A missing or null directory is passed on as nullopt, while the slug must always be given.
       auto dir = TRY(args.optional_string("profileDir"));
       return job([slug, dir] { return engine::browser::set_account_profile(slug, dir); });
     }},
};

}  // namespace

// Adding a row to the array is enough to publish a command, since the dispatcher walks this span
// when it builds its lookup table.
std::span<const CommandRow> integration_commands() { return k_rows; }

}  // namespace app
