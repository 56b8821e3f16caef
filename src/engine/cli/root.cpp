// The data home, the CLI root and script escaping.
#include "engine/cli/root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/common/system_root.h"
#include "engine/common/text.h"

namespace engine::cli {

namespace {

// Where the data home is taken to be when there is none: /dev/null is no folder, so every step
// below it fails.
const std::filesystem::path k_nowhere = "/dev/null/lumivara-no-home";

std::optional<std::filesystem::path> absolute_text(const char* value) {
  if (!value || value[0] != '/' || !text::is_valid_utf8(value)) return std::nullopt;
  return std::filesystem::path(value);
}

// The home folder the password database gives this user. Under a test's private system root its
// etc/passwd stands in for the database.
std::optional<std::filesystem::path> password_home() {
  const uid_t uid = ::getuid();
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (linux::system_root() == "/") {
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return absolute_text(found->pw_dir);
  }
  FILE* file = std::fopen(linux::system_path("/etc/passwd").c_str(), "re");
  if (!file) return std::nullopt;
  std::optional<std::filesystem::path> home;
  while (!home && ::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &found) == 0)
    if (found->pw_uid == uid) home = absolute_text(found->pw_dir);
  std::fclose(file);
  return home;
}

}  // namespace

std::filesystem::path xdg_data_home_from(const std::optional<std::string>& value, const std::filesystem::path& home) {
  if (value) {
    std::string_view stripped = text::trim(*value);
    if (!stripped.empty() && stripped.front() == '/') return std::filesystem::path(std::string(stripped));
  }
  return home / ".local" / "share";
}

std::optional<std::filesystem::path> user_home() {
  if (const char* home = std::getenv("HOME")) {
    if (auto path = absolute_text(home)) return path;
  } else if (auto path = absolute_text(std::getenv("USERPROFILE"))) {
    return path;
  }
  return password_home();
}

Result<std::filesystem::path> find_data_home() {
  const char* raw = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> value;
  if (raw && text::is_valid_utf8(raw)) value = raw;
  if (std::filesystem::path configured = xdg_data_home_from(value, {}); configured.is_absolute()) return configured;
  auto home = user_home();
  if (!home) return fail(std::string(k_no_data_home));
  return xdg_data_home_from(value, *home);
}

std::filesystem::path data_home() { return find_data_home().value_or(k_nowhere); }

Status usable_data_home(const std::filesystem::path& data_home) {
  if (data_home == k_nowhere) return fail(std::string(k_no_data_home));
  return {};
}

std::string sh_dq_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace engine::cli

namespace engine::cli::imp_linux {

std::filesystem::path config_root() { return data_home() / "lumivara" / "cli"; }

}  // namespace engine::cli::imp_linux
