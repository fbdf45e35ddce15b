#include <cstdio>
#include <cstdlib>

#include "error.h"

void ExitFailure()
{
    // Other threads may still be running (a storing thread, back-projection workers):
    // flush what was printed, then leave without destructors that could free memory
    // those threads are still using.
    std::fflush(nullptr);
    std::_Exit(1);
}
