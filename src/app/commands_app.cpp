// Commands of the application itself: host, usage board, tray and self-update.
#include "app/commands.h"

namespace app {

namespace {

const CommandRow kRows[] = {
    {"host_os", Runs::InPlace,
     [](Application&, const ArgReader&) -> Prepared { return job([] { return std::string("linux"); }); }},

    // A copy of the board under its lock: no file, process or network work.
    {"get_usage_board", Runs::InPlace,
     [](Application& app, const ArgReader&) -> Prepared { return job([&app] { return app.usage_entries(); }); }},

    {"refresh_all_usage", Runs::Pool,
     [](Application& app, const ArgReader&) -> Prepared {
       return job([&app] {
         app.usage_refresh_local(CliListing::Fresh);
         // A check that is already running is not this call's failure: the board still answers.
         (void)app.usage_refresh_live();
         return app.usage_entries();
       });
     }},

    {"refresh_tray", Runs::Pool,
     [](Application& app, const ArgReader&) -> Prepared {
       return job([&app] { app.usage_refresh_local(CliListing::Fresh); });
     }},

    {"prepare_update", Runs::Pool,
     [](Application& app, const ArgReader&) -> Prepared { return job([&app] { return app.prepare_update(); }); }},

    // Runs on the dispatching thread: on success the application restarts inside the call.
    {"restart_to_update", Runs::InPlace,
     [](Application& app, const ArgReader&) -> Prepared { return job([&app] { return app.restart_to_update(); }); }},
};

}  // namespace

std::span<const CommandRow> app_commands() { return kRows; }

}  // namespace app
