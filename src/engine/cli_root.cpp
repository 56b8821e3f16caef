// The data home, the CLI root and script escaping.
#include "engine/cli_root.h"

#include <cstdlib>

#include "engine/common/text.h"
#include "engine/platform.h"

namespace engine::cli {

std::filesystem::path xdg_data_home_from(const std::optional<std::string>& value, const std::filesystem::path& home) {
  if (value) {
    std::string_view stripped = text::trim(*value);
    // A relative value counts as unset: "data" gives home/.local/share, while " /srv/d " gives
    // /srv/d.
    if (!stripped.empty() && stripped.front() == '/') return std::filesystem::path(std::string(stripped));
  }
  return home / ".local" / "share";
}

std::filesystem::path data_home() {
  const char* raw = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> value;
  // A value that is not valid UTF-8 is dropped, so it too ends in the fallback below HOME.
  if (raw && text::is_valid_utf8(raw)) value = raw;
  return xdg_data_home_from(value, platform::home());
}

std::string sh_dq_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // Bash still gives these four characters a meaning between double quotes, so each gets a
    // backslash: a$b becomes a\$b. Other bytes, line feeds included, pass unchanged.
    if (c == '"' || c == '$' || c == '\\' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace engine::cli

namespace engine::cli::imp_linux {

std::filesystem::path config_root() { return data_home() / "lumivara" / "cli"; }

}  // namespace engine::cli::imp_linux
