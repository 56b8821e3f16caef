#pragma once
// Desktop notifications through the freedesktop notification service on the session bus.
#include <mutex>
#include <string_view>

#include "engine/common/result.h"

struct _GDBusConnection;

namespace app {

// Keeps one private connection to the session bus. Where there is no bus or no notification
// service, the first failure is printed to standard error and every later one is only returned:
// a desktop without notifications is not an error of the application.
class DesktopNotifier {
 public:
  DesktopNotifier() = default;
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Blocks for at most a few seconds; never call it on the GUI thread.
  engine::Status show(std::string_view title, std::string_view body);

 private:
  // A new reference to a live connection, or the reason there is none.
  engine::Result<_GDBusConnection*> connection();
  engine::Status failed(std::string text);

  std::mutex m_mutex;
  _GDBusConnection* m_bus = nullptr;
  bool m_reported = false;
};

}  // namespace app
