#include "error.h"

#include <cstdio>

// The process exit itself, ExitFailure, lives in exit_failure.cpp: a build that must not
// end the process (the fuzz targets) links its own in place of that file and keeps this
// reporter as it is.
void Error(const char* msg)
{
    ClaimFailure();
    std::fputs(msg, stderr);
    std::fputc('\n', stderr);
    ExitFailure();
}
