// Desktop notifications against python3-dbusmock's notification daemon on a private session bus
// started with dbus-run-session: what is sent, what the usage alerts send, and a desktop without
// a notification service.
#include "app/desktop_notifications.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/headless_application.h"
#include "app/usage_monitor.h"
#include "engine/app_prefs.h"
#include "eventually.h"
#include "sandbox.h"
#include "usage_world.h"

using support::k_start;
using Notes = std::vector<std::pair<std::string, std::string>>;

namespace {

// A session bus of its own, with the mock notification daemon on it or nothing at all. It starts
// no service of the host on demand, and the whole process group it started ends with it.
class PrivateBus {
 public:
  enum class Daemon { Mock, None };

  PrivateBus(Daemon daemon, const std::filesystem::path& dir) {
    const std::string config = (dir / "bus.conf").string();
    support::Sandbox::write(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>session</type><listen>unix:tmpdir=" + dir.string() +
                                    "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                    "<allow own=\"*\"/></policy></busconfig>\n");
    const std::string config_option = "--config-file=" + config;
    int out[2];
    if (pipe(out) != 0) return;
    const std::string program = daemon == Daemon::Mock
                                    ? "exec /usr/bin/python3 -m dbusmock --template notification_daemon"
                                    : "exec /bin/sleep 600";
    const std::string script = "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; " + program + " >/dev/null 2>&1";
    m_pid = fork();
    if (m_pid == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(out[0]);
      close(out[1]);
      execl("/usr/bin/dbus-run-session", "dbus-run-session", "--dbus-daemon=/usr/bin/dbus-daemon",
            config_option.c_str(), "--",
            "/bin/bash", "-c", script.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') m_address += c;
    close(out[0]);
    GError* error = nullptr;
    m_bus = g_dbus_connection_new_for_address_sync(
        m_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (daemon == Daemon::Mock) wait_for_daemon();
  }

  ~PrivateBus() {
    if (m_bus) g_object_unref(m_bus);
    if (m_pid > 0) {
      kill(-m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }

  const std::string& address() const { return m_address; }
  bool ready() const { return m_ready; }

  // Every Notify call the mock daemon received, as its printed argument tuple.
  std::vector<std::string> notify_calls() {
    std::vector<std::string> out;
    each_notify([&](GVariant* args) {
      std::string text = "(";
      for (gsize j = 0; j < g_variant_n_children(args); ++j) {
        GVariant* arg = argument(args, j);
        gchar* printed = g_variant_print(arg, FALSE);
        text += (j ? ", " : "") + std::string(printed);
        g_free(printed);
        g_variant_unref(arg);
      }
      out.push_back(text + ")");
    });
    return out;
  }

  // The title and body of every notification received.
  Notes notes() {
    Notes out;
    each_notify([&](GVariant* args) {
      auto text_at = [&](gsize index) {
        GVariant* arg = argument(args, index);
        std::string text = g_variant_get_string(arg, nullptr);
        g_variant_unref(arg);
        return text;
      };
      out.emplace_back(text_at(3), text_at(4));
    });
    return out;
  }

 private:
  // The mock records each call as (time, arguments as variants).
  template <class F>
  void each_notify(F&& use) {
    GVariant* reply = call("org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"));
    if (!reply) return;
    GVariant* calls = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* call = g_variant_get_child_value(calls, i);
      GVariant* args = g_variant_get_child_value(call, 1);
      use(args);
      g_variant_unref(args);
      g_variant_unref(call);
    }
    g_variant_unref(calls);
    g_variant_unref(reply);
  }

  static GVariant* argument(GVariant* args, gsize index) {
    GVariant* boxed = g_variant_get_child_value(args, index);
    GVariant* arg = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    return arg;
  }

  GVariant* call(const char* interface, const char* method, GVariant* args) {
    if (!m_bus) return nullptr;
    return g_dbus_connection_call_sync(m_bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                       interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                       nullptr);
  }

  void wait_for_daemon() {
    if (!m_bus) return;
    auto owned = [this] {
      GVariant* reply =
          g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      gboolean has = FALSE;
      if (reply) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
      }
      return has == TRUE;
    };
    m_ready = static_cast<bool>(support::eventually(owned, "the notification daemon on the private bus"));
  }

  pid_t m_pid = -1;
  std::string m_address;
  GDBusConnection* m_bus = nullptr;
  bool m_ready = false;
};

// The headless application with real desktop notifications.
class Notifying : public app::HeadlessApplication {
 public:
  using HeadlessApplication::HeadlessApplication;
  engine::Status notify(std::string_view title, std::string_view body) override {
    return m_notifier.show(title, body);
  }

 private:
  app::DesktopNotifier m_notifier;
};

class DesktopNotifications : public support::SandboxTest {
 protected:
  void use(const PrivateBus& bus) { sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address()); }
};

}  // namespace

TEST_F(DesktopNotifications, TitleAndBodyAreSentAsGiven) {
  PrivateBus bus(PrivateBus::Daemon::Mock, sandbox.tmp());
  ASSERT_TRUE(bus.ready());
  use(bus);
  app::DesktopNotifier notifier;
  EXPECT_TRUE(notifier.show("Work (Claude Code)", "91% of the weekly limit used"));
  EXPECT_TRUE(notifier.show("Caf\xc3\xa9 \"<b>x</b>\"", "The 5-hour limit has reset"));
  // Not UTF-8: the bus would refuse it, so the bad byte is replaced.
  EXPECT_TRUE(notifier.show("Bad\xff", "body"));
  EXPECT_EQ(bus.notify_calls(),
            (std::vector<std::string>{
                "('Lumivara', 0, '', 'Work (Claude Code)', '91% of the weekly limit used', [], {}, -1)",
                "('Lumivara', 0, '', 'Caf\u00e9 \"<b>x</b>\"', 'The 5-hour limit has reset', [], {}, -1)",
                "('Lumivara', 0, '', 'Bad\ufffd', 'body', [], {}, -1)"}));
}

TEST_F(DesktopNotifications, UsageAlertsReachTheDaemonOnlyWhileSwitchedOn) {
  PrivateBus bus(PrivateBus::Daemon::Mock, sandbox.tmp());
  ASSERT_TRUE(bus.ready());
  use(bus);
  support::UsageWorld world(sandbox);
  Notifying application({}, world.clock());
  world.add_desktop("Work");
  world.add_cli("Work");
  namespace usage_monitor = app::usage_monitor;
  auto readings = [&](int age, double pct) {
    world.set_history("work", k_start - age, pct, 5);
    world.set_cached("work", k_start - age, {.pct = pct});
    usage_monitor::refresh_local(application, usage_monitor::CliListing::Fresh);
  };
  readings(60, 50);
  EXPECT_TRUE(bus.notes().empty());
  readings(50, 85);
  const Notes crossed{{"Work", "85% of the 5-hour limit used"}, {"Work (Claude Code)", "85% of the 5-hour limit used"}};
  EXPECT_EQ(bus.notes(), crossed);

  ASSERT_TRUE(engine::app_prefs::set({.usage_alerts = false}));
  readings(40, 40);
  readings(30, 95);
  EXPECT_EQ(bus.notes(), crossed);
  // Switched on again, nothing that happened meanwhile is replayed.
  ASSERT_TRUE(engine::app_prefs::set({.usage_alerts = true}));
  usage_monitor::run_alerts(application);
  EXPECT_EQ(bus.notes(), crossed);
  readings(20, 10);
  Notes all = crossed;
  all.insert(all.end(), {{"Work", "The 5-hour limit has reset"}, {"Work (Claude Code)", "The 5-hour limit has reset"}});
  EXPECT_EQ(bus.notes(), all);
}

TEST_F(DesktopNotifications, NoServiceOrNoBusIsReportedOnceAndNeverFatal) {
  struct Case {
    const char* what;
    bool bus;
  };
  const Case cases[] = {{"a bus without a notification daemon", true}, {"no bus at all", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<PrivateBus> bus;
    if (c.bus) {
      bus.emplace(PrivateBus::Daemon::None, sandbox.tmp());
      use(*bus);
    } else {
      sandbox.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.tmp() / "no-bus").string());
    }
    app::DesktopNotifier notifier;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(notifier.show("A", "1"));
    EXPECT_FALSE(notifier.show("B", "2"));
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed.starts_with("lumivara: desktop notifications unavailable: ")) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  }
}
