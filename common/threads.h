#pragma once

// Threads of the programs' own making (storing, background means), started and ended with
// the programs' own messages when the system refuses.

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

#include "error.h"

// Starts f(args...) on a thread of its own; ends the process when none can be made.
template <class F, class... Args>
std::thread StartThread(F&& f, Args&&... args)
{
    try {
        return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
    } catch (const std::system_error&) {
        Error("multi-threading initialization error.");
    }
}

// Threads started from here on reserve `bytes` of stack instead of the system's default
// (8 MB): a run with dozens of threads side by side would otherwise reserve hundreds of
// megabytes of address space for stacks that use a few kilobytes, and meet a memory limit
// there, before any image it would have to refuse. Where the system refuses, its default
// stays.
inline void ReserveThreadStacks(size_t bytes)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (pthread_attr_setstacksize(&attributes, bytes) == 0) pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
}

// Waits for a thread started by StartThread; nothing when none runs.
inline void JoinThread(std::thread& thread)
{
    if (!thread.joinable()) return;
    try {
        thread.join();
    } catch (const std::system_error&) {
        Error("multi-threading termination error.");
    }
}
