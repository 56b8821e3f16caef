#include "engine/cli_imp_linux.h"

#include <cstdlib>

#include "engine/cli.h"
#include "engine/common/text.h"
#include "engine/platform.h"

namespace engine::cli::imp_linux {

std::filesystem::path config_root() {
  const char* raw = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> value;
  if (raw && text::is_valid_utf8(raw)) value = raw;
  return xdg_data_home_from(value, platform::home()) / "lumivara" / "cli";
}

}  // namespace engine::cli::imp_linux
