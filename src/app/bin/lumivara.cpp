// Entry point of the desktop application.
#include <cstdio>

#include "engine/common/build_config.h"

int main() {
  std::fprintf(stderr, "Lumivara %s: the engine and its commands are built; the window is not built yet.\n",
               engine::build::k_version);
  return 0;
}
