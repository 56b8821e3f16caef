#pragma once
// Names for the threads the system starts, as `ps -L`, a debugger and the shell benchmark show them.
#include <pthread.h>

namespace engine {

// At most 15 bytes: the kernel keeps no more, and refuses a longer name.
inline void name_this_thread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

}  // namespace engine
