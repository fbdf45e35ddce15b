// The fatal reporter for fuzzing: instead of ending the process, a fault unwinds to the
// harness, which then releases what the reader handed over.
#include <cstdio>

#include "error.h"

namespace {
struct FuzzExit {};
}  // namespace

void ExitFailure()
{
    throw FuzzExit{};
}

void Error(const char* msg)
{
    std::fputs(msg, stderr);
    std::fputc('\n', stderr);
    ExitFailure();
}
