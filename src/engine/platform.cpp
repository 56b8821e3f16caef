#include "engine/platform.h"

#include <cstdlib>

#include "engine/common/text.h"

namespace engine::platform {

std::filesystem::path home() {
  const char* value = std::getenv("HOME");
  if (!value || !text::is_valid_utf8(value)) return ".";
  return value;
}

}  // namespace engine::platform
