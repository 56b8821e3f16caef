// Commands: Desktop profiles and their sessions.
#include "app/commands/table.h"
#include "app/reopen_watch.h"
#include "engine/linux/linux.h"
#include "engine/platform.h"

namespace app {

namespace {

using engine::platform::active;

// Serves the page's calls about Desktop profiles by forwarding them to the active platform. Each
// row reads its arguments first and returns a job that runs on the pool. The platform is looked up
// inside the job, so that happens on the pool thread and not while the call is being prepared.
// Quitting is the one operation routed through the reopen watch, which is handed the platform and
// the name.
const CommandRow k_rows[] = {
    {"claude_found", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job([] { return active().claude_found(); }); }},

    {"list_profiles", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job([] { return active().list(); }); }},

    {"create_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       auto name = TRY(args.string("name"));
       auto color = TRY(args.optional_string("color"));
       // A missing or null isolation becomes "flag". Any other string, even an empty one, is
       // passed on unchanged for create to judge.
       auto isolation = TRY(args.optional_string("isolation")).value_or("flag");
       return job([name, color, isolation] {
         // The view borrows from the job's own copy of the color, which stays alive for the whole
         // call. With no color given it stays nullopt.
         std::optional<std::string_view> given;
         if (color) given = *color;
         return active().create(name, given, isolation);
       });
     }},

    {"launch_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       auto name = TRY(args.string("name"));
       return job([name] { return active().launch(name); });
     }},

    // Holds a pool thread for up to about three seconds while the profile winds down.
    {"quit_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       auto name = TRY(args.string("name"));
       return job([name] { return reopen_watch::quit_by_hand(active(), name); });
     }},

    {"delete_profile", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       auto name = TRY(args.string("name"));
       // Required, so a delete that does not say what to do with the data is refused before it
       // starts.
       auto purge = TRY(args.boolean("purge")) ? engine::linux::Purge::Erase : engine::linux::Purge::Keep;
       return job([name, purge] { return active().delete_profile(name, purge); });
     }},

    {"repair_profiles", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job([] { return active().repair(); }); }},

    {"set_profile_color", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       auto name = TRY(args.string("name"));
       // The color is required here, although create_profile accepts a call without one.
       auto color = TRY(args.string("color"));
       return job([name, color] { return active().set_color(name, color); });
     }},

    {"set_desktop_claude_code_isolation", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       auto name = TRY(args.string("name"));
       // The wanted state is sent outright and not toggled, so repeating a call asks for the same
       // state again.
       bool on = TRY(args.boolean("on"));
       return job([name, on] { return active().set_claude_code_isolation(name, on); });
     }},

    {"fetch_desktop_usage", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       auto name = TRY(args.string("name"));
       return job([name] { return active().fetch_usage(name); });
     }},
};

}  // namespace

std::span<const CommandRow> desktop_commands() { return k_rows; }

}  // namespace app
