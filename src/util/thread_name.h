#pragma once
// Names the calling thread as top, perf and gdb show it (at most 15 bytes).

#include <pthread.h>

namespace sorvel {

inline void name_this_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

}  // namespace sorvel
