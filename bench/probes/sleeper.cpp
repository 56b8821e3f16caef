// One of the Desktop benchmark's other processes: sleeps under whatever command line it was
// started with, so that the /proc scan sees other programs' arguments, and ends with the
// benchmark that started it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The benchmark may have ended before the line above took effect.
  if (::getppid() == 1) return 0;
  for (;;) ::pause();
}
