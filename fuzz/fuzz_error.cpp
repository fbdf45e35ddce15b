// The process exit for fuzzing, linked in place of common/exit_failure.cpp: instead of
// ending the process, a fault unwinds to the harness, which then releases what the reader
// handed over. The reporters themselves are the programs' own.
#include "error.h"

namespace {
struct FuzzExit {};
}  // namespace

// The harness reads one input at a time on one thread, and every fault unwinds.
void ClaimFailure() {}

void ExitFailure()
{
    throw FuzzExit{};
}
