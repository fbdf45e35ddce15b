#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "error.h"
#include "unfinished_files.h"

void ClaimFailure()
{
    static std::atomic<bool> claimed{false};
    if (claimed.exchange(true))
        for (;;) pause();
}

void ExitFailure()
{
    // Other threads may still be running (a storing thread, back-projection workers):
    // what they are writing goes first, as a file cut short by the exit is no file, then
    // what was printed is flushed, and the process leaves without destructors that could
    // free memory those threads are still using.
    RemoveUnfinishedFiles();
    std::fflush(nullptr);
    std::_Exit(1);
}
