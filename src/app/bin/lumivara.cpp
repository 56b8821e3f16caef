// Entry point of the desktop application.
#include <cstdio>

int main() {
  std::fputs("Lumivara 0.4.0: the engine and its commands are built; the window is not built yet.\n", stderr);
  return 0;
}
