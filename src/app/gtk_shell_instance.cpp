// The shell on the session bus: the desktop's colour scheme read from the settings portal, and
// the single-instance guard, through which a second launch hands over to the first.
#include <gtk/gtk.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/gtk_shell_state.h"
#include "config/app_config.h"
#include "engine/common/format.h"

namespace app {

using namespace shell_detail;

namespace {

// ---- The desktop's colour scheme ----

// The portal's "color-scheme" (a variant, perhaps in another): 1 prefers dark, anything else light.
void apply_color_scheme(GVariant* value) {
  // Our own reference lets the loop release each level alike, while the caller keeps its hold on
  // value. A value wrapped twice, <<uint32 1>>, is opened twice and ends as 1, which asks for the
  // dark theme; a value that ends as another type leaves the theme as it is.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32))
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", g_variant_get_uint32(inner) == 1,
                 nullptr);
  g_variant_unref(inner);
}

void on_color_scheme_read(GObject* bus, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;  // no portal: GTK's own theme decides
  GVariant* value = g_variant_get_child_value(reply, 0);
  apply_color_scheme(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer) {
  // g_variant_get needs the format to fit the value, so a signal of another shape is dropped
  // first.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const char* group = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The & makes group and key point into params, so they are not freed; value is a new reference,
  // released below whether or not the setting is the one wanted.
  g_variant_get(params, "(&s&sv)", &group, &key, &value);
  if (std::string_view(group) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme")
    apply_color_scheme(value);
  g_variant_unref(value);
}

}  // namespace

// Reads the setting once without waiting, then listens for changes; without a bus it does neither.
// Neither callback is given the state, so a late answer does not depend on the shell still being
// there.
void shell_detail::follow_color_scheme(State& state) {
  if (!state.bus) return;
  g_dbus_connection_call(state.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "ReadOne",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_color_scheme_read, nullptr);
  state.portal_signal = g_dbus_connection_signal_subscribe(
      state.bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
}

namespace {

// ---- The single-instance guard ----

constexpr const char* k_instance_path = "/com/nordquillan/lumivara/SingleInstance";
// hand_over calls by this name, and the XML below spells it out again, so the two must change
// together.
constexpr const char* k_instance_interface = "org.SingleInstance.DBus";
constexpr const char* k_instance_xml =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='argv' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// This process's arguments, for the hand-over to the running instance (which ignores them).
std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a zero byte: app, 0, 0, -x, 0 gives "app", an empty
  // argument and "-x". The start moves past each zero, and a last argument with no zero after it
  // runs to the end of the bytes.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Made by on_instance_call and deleted at the end of on_caller_user, which runs once for each
// call, on failure too. The invocation is used up by the one answer given to it.
struct PendingCall {
  std::weak_ptr<State> state;  // the shell may be gone when the bus answers
  GDBusMethodInvocation* invocation;
};

void on_caller_user(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingCall*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  guint32 uid = 0;
  bool same_user = false;
  if (reply) {
    g_variant_get(reply, "(u)", &uid);
    same_user = uid == getuid();
    g_variant_unref(reply);
  }
  // No reply, or an answer naming another user, leaves same_user false, so a failed look-up is
  // refused too. The answer is given before second_launch runs, so it does not depend on what that
  // does.
  if (same_user) {
    g_dbus_method_invocation_return_value(pending->invocation, nullptr);
    if (auto state = pending->state.lock(); state && state->second_launch) state->second_launch();
  } else {
    g_dbus_method_invocation_return_dbus_error(pending->invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Only the same user can hand over to Lumivara.");
  }
  delete pending;
}

// A second launch handing over. Its arguments and folder are neither used nor logged.
void on_instance_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer data) {
  auto* pending = new PendingCall{static_cast<State*>(data)->self, invocation};
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_caller_user, pending);
}

const GDBusInterfaceVTable k_instance_vtable = {on_instance_call, nullptr, nullptr, {}};

std::string instance_bus_name() { return std::string(config::k_identifier) + ".SingleInstance"; }

engine::Result<Launch> hand_over(GDBusConnection* bus) {
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
  // A D-Bus string must be UTF-8, so arguments that are not are left out, and a folder name that
  // is not becomes "/" below.
  for (const std::string& arg : own_arguments())
    if (g_utf8_validate(arg.c_str(), -1, nullptr)) g_variant_builder_add(&argv, "s", arg.c_str());
  g_autofree char* cwd = g_get_current_dir();
  GError* error = nullptr;
  // Waits up to ten seconds for the first instance, which replies only after it has checked our
  // user. A refusal also ends up as the error below.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, instance_bus_name().c_str(), k_instance_path, k_instance_interface, "ExecuteCallback",
      g_variant_new("(ass)", &argv, g_utf8_validate(cwd, -1, nullptr) ? cwd : "/"), nullptr, G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, &error);
  if (!reply) return engine::fail(engine::fmt("another instance is running but did not answer: {}", error_text(error)));
  g_variant_unref(reply);
  return Launch::HandedOver;
}

// Said only once the window can open: without a display that is the one thing worth saying.
void no_guard(State& state, std::string why) { state.unguarded = std::move(why); }

}  // namespace

// First also covers a start with no guard: without a bus, a registered object or a reply to the
// name request, the reason is kept in unguarded and the launch goes on. Only a failed hand-over is
// an error.
engine::Result<Launch> shell_detail::claim_single_instance(State& state) {
  GError* error = nullptr;
  if (!state.bus) {
    no_guard(state, "no session bus");
    return Launch::First;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_instance_xml, nullptr);
  // The object comes before the name, because a second launch may call as soon as the name is
  // ours; the other way round it could find the name but nothing to answer it. An id of zero means
  // the registration failed.
  state.instance_object = g_dbus_connection_register_object(state.bus, k_instance_path, node->interfaces[0],
                                                            &k_instance_vtable, &state, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!state.instance_object) {
    no_guard(state, error_text(error));
    return Launch::First;
  }
  constexpr guint32 k_do_not_queue = 4, k_primary_owner = 1, k_already_owner = 4;
  // Not queueing makes the bus say at once that the name is taken; the code is then neither of the
  // two owner codes, and the launch is handed over.
  GVariant* reply = g_dbus_connection_call_sync(state.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", instance_bus_name().c_str(), k_do_not_queue),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    no_guard(state, error_text(error));
    return Launch::First;
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  if (code == k_primary_owner || code == k_already_owner) {
    state.owns_name = true;
    return Launch::First;
  }
  return hand_over(state.bus);
}

// Gives up the name first and the object second, so that the name does not lead here with nothing
// to answer. If the call to the bus fails, the object stays registered and owns_name stays set.
// Clearing the flag and the id makes a second call do nothing and lets claim_single_instance
// register afresh.
engine::Status GtkShell::release_single_instance() {
  auto release = [state = m_state]() -> engine::Status {
    if (!state->bus) return {};
    if (state->owns_name) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "ReleaseName",
                                                    g_variant_new("(s)", instance_bus_name().c_str()),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (!reply) return engine::fail(engine::fmt("could not give up the single-instance name: {}", error_text(error)));
      g_variant_unref(reply);
      state->owns_name = false;
    }
    if (state->instance_object) {
      g_dbus_connection_unregister_object(state->bus, state->instance_object);
      state->instance_object = 0;
    }
    return {};
  };
  return m_state->on_gui_thread() ? release() : run_on_gui_and_wait(release);
}

engine::Status GtkShell::reclaim_bus_name() {
  auto reclaim = [state = m_state]() -> engine::Status {
    if (!state->bus) return {};
    auto claimed = claim_single_instance(*state);
    if (!claimed) return engine::fail(claimed.error());
    // HandedOver counts as a success of the claim too, so the flag, not the result, tells whether
    // the name is ours.
    if (!state->owns_name) return engine::fail("another instance holds the single-instance name");
    return {};
  };
  return m_state->on_gui_thread() ? reclaim() : run_on_gui_and_wait(reclaim);
}

}  // namespace app
