// Commands: IDEs, workspaces, browsers, the opener and the update check.
#include "app/commands.h"
#include "engine/browser.h"

namespace app {

namespace {

const CommandRow kRows[] = {
    {"list_browsers", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(engine::browser::detect_browsers); }},

    {"get_browser_prefs", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(engine::browser::get_prefs); }},

    {"set_browser_prefs", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       auto browser_id = TRY(args.optional_string("browserId"));
       auto custom_path = TRY(args.optional_string("customPath"));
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
       auto dir = TRY(args.optional_string("profileDir"));
       return job([slug, dir] { return engine::browser::set_account_profile(slug, dir); });
     }},
};

}  // namespace

std::span<const CommandRow> integration_commands() { return kRows; }

}  // namespace app
