#include "engine/cli.h"

#include "engine/common/text.h"

namespace engine::cli {

std::filesystem::path xdg_data_home_from(const std::optional<std::string>& value, const std::filesystem::path& home) {
  if (value) {
    std::string_view stripped = text::trim(*value);
    if (!stripped.empty() && stripped.front() == '/') return std::filesystem::path(std::string(stripped));
  }
  return home / ".local" / "share";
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
