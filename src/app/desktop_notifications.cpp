// Notify calls on org.freedesktop.Notifications over GDBus.
#include "app/desktop_notifications.h"

#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace app {

namespace {

// Long enough for a busy daemon, short enough that a hung one does not stall the usage board.
constexpr int k_call_timeout_ms = 5000;

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

DesktopNotifier::~DesktopNotifier() {
  if (m_bus) g_object_unref(m_bus);
}

engine::Status DesktopNotifier::failed(std::string text) {
  std::lock_guard lock(m_mutex);
  if (!m_reported) {
    m_reported = true;
    std::fprintf(stderr, "lumivara: desktop notifications unavailable: %s\n", text.c_str());
  }
  return engine::fail(std::move(text));
}

engine::Result<GDBusConnection*> DesktopNotifier::connection() {
  std::lock_guard lock(m_mutex);
  if (m_bus && g_dbus_connection_is_closed(m_bus)) g_clear_object(&m_bus);
  if (!m_bus) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return engine::fail(take_message(error));
    // A connection of its own: the shared one ends the process when the bus goes away.
    m_bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!m_bus) return engine::fail(take_message(error));
  }
  return static_cast<GDBusConnection*>(g_object_ref(m_bus));
}

engine::Status DesktopNotifier::show(std::string_view title, std::string_view body) {
  auto bus = connection();
  if (!bus) return failed(bus.error());
  // The bus carries only valid UTF-8; a name read from a file may not be.
  gchar* summary = g_utf8_make_valid(title.data(), static_cast<gssize>(title.size()));
  gchar* text = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      *bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", "Lumivara", 0u, "", summary, text, &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, k_call_timeout_ms, nullptr, &error);
  g_free(summary);
  g_free(text);
  g_object_unref(*bus);
  if (!reply) return failed(take_message(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace app
