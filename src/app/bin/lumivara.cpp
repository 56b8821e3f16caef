// Entry point of the desktop application; it takes no arguments.
#include "app/gtk_shell.h"

int main() { return app::run(); }
