#pragma once

// Threads of the programs' own making (storing, background means), started and ended with
// the programs' own messages when the system refuses.

#include <system_error>
#include <thread>
#include <utility>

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
