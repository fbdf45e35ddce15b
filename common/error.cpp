#include "error.h"

#include <cstdio>
#include <cstdlib>

void ExitFailure()
{
    // Other threads may still be running (a storing thread, back-projection workers):
    // flush what was printed, then leave without destructors that could free memory
    // those threads are still using.
    std::fflush(nullptr);
    std::_Exit(1);
}

void Error(const char* msg)
{
    std::fputs(msg, stderr);
    std::fputc('\n', stderr);
    ExitFailure();
}
