// Commands: Desktop settings, link routing and application preferences.
#include "app/commands/app_prefs_view.h"
#include "app/commands/table.h"
#include "app/tray.h"
#include "app/usage_monitor.h"
#include "engine/app_prefs.h"
#include "engine/common/json_record.h"
#include "engine/desktop_prefs.h"
#include "engine/linux/linux.h"
#include "engine/platform.h"

namespace app {

namespace {

namespace json = engine::json;

// Serves the calls about link routing, the Desktop executable, reopening after updates and the
// application preferences. The field list drives how a preferences view is written as JSON, and
// the view joins the stored preferences with the tray's present state. Both the get and the set
// command answer with that view, so the page reads one shape in either case. Setting also applies
// the change to the running application, after the store has accepted it.
constexpr auto k_view_fields = json::fields(
    "struct AppPrefsView", json::field("tray", &AppPrefsView::tray),
    json::field("close_to_tray", &AppPrefsView::close_to_tray),
    json::field("background_usage_check", &AppPrefsView::background_usage_check),
    json::field("usage_alerts", &AppPrefsView::usage_alerts),
    json::field("close_to_tray_on", &AppPrefsView::close_to_tray_on),
    json::field("tray_available", &AppPrefsView::tray_available));

}  // namespace

json::Json to_json(const AppPrefsView& view) { return json::write_record(view, k_view_fields); }

AppPrefsView app_prefs_view(Application& app) {
  // One read supplies all the stored fields, so they come from the same snapshot.
  const engine::app_prefs::AppPrefs stored = engine::app_prefs::get();
  // The optional is kept beside its resolved form: a preference never set gives close_to_tray as
  // nullopt and close_to_tray_on as false, while a stored true gives true in both.
  return AppPrefsView{.tray = stored.tray,
                      .close_to_tray = stored.close_to_tray,
                      .background_usage_check = stored.background_usage_check,
                      .usage_alerts = stored.usage_alerts,
                      .close_to_tray_on = stored.close_to_tray.value_or(false),
                      .tray_available = tray::available(app)};
}

namespace {

namespace desktop_prefs = engine::desktop_prefs;

const CommandRow k_rows[] = {
    {"get_deeplink_status", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared {
       return job([] { return engine::platform::active().deeplink_status(); });
     }},

    {"set_deeplink_broker", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       bool on = TRY(args.boolean("on"));
       return job([on] { return engine::platform::active().set_deeplink_broker(on); });
     }},

    {"get_desktop_exe_override", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(desktop_prefs::get_custom_exe); }},

    {"set_desktop_exe_override", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       // A missing path and a null one both reach choose_custom_exe as nullopt.
       auto path = TRY(args.optional_string("path"));
       return job([path] { return desktop_prefs::choose_custom_exe(path); });
     }},

    // Holds a pool thread for as long as the chooser is open.
    {"pick_desktop_exe", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(desktop_prefs::pick_desktop_exe); }},

    {"get_reopen_after_update", Runs::Pool,
     [](Application&, const ArgReader&) -> Prepared { return job(desktop_prefs::get_reopen_after_update); }},

    {"set_reopen_after_update", Runs::Pool,
     [](Application&, const ArgReader& args) -> Prepared {
       bool on = TRY(args.boolean("on"));
       return job([on] { return desktop_prefs::set_reopen_after_update(on); });
     }},

    {"get_app_prefs", Runs::Pool,
     [](Application& app, const ArgReader&) -> Prepared { return job([&app] { return app_prefs_view(app); }); }},

    {"set_app_prefs", Runs::Pool,
     [](Application& app, const ArgReader& args) -> Prepared {
       // The record is decoded before the job exists, so unreadable preferences are refused with
       // nothing stored.
       auto prefs = TRY(args.record<engine::app_prefs::AppPrefs>("prefs", engine::app_prefs::read_app_prefs));
       // The return type is spelled out because the body can leave with either an error from TRY
       // or a view.
       return job([&app, prefs]() -> engine::Result<AppPrefsView> {
         // Has to be read before the store is written; afterwards it would show the new value and
         // the switch from off to on could not be seen.
         const bool was_checking = engine::app_prefs::get().background_usage_check;
         // A failed write returns here, leaving the usage check and the tray as they were.
         TRY(engine::app_prefs::set(prefs));
         // Only a change from off to on starts a check: false to true spawns one, true to true
         // does not.
         if (!was_checking && prefs.background_usage_check) usage_monitor::spawn_live(app);
         tray::set_visible(app, prefs.tray);
         // Built last, so that tray_available is asked for after the tray has been shown or
         // hidden.
         return app_prefs_view(app);
       });
     }},
};

}  // namespace

std::span<const CommandRow> settings_commands() { return k_rows; }

}  // namespace app
