// A copy of corvane's back-projection engine in a namespace of its own (ENGINE_COPY, set by
// the build), so that its state is apart from the engine's and from every other copy's.
//
// Everything the engine's file includes from outside comes first, at file scope, so that the
// copy below shares the kernels and helpers; the engine's own headers are read inside the
// namespace, so that every call in the copy, even one that comes before the called
// function's definition, reaches the copy's own function, never the engine's.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

#include <immintrin.h>
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include "bp_kernel.h"
#include "error.h"
#include "memory.h"

#include "engines.h"

#ifndef ENGINE_COPY
#error "ENGINE_COPY names the namespace of this copy"
#endif

namespace ENGINE_COPY {

#include "cbp_thread_int.cpp"

const Engine& Calls()
{
    static const Engine calls = {InitCBP, CBPViewsReady, CBPPrepare, CBPWorkers, CBPSetRowBands, CBP, TermCBP};
    return calls;
}

}  // namespace ENGINE_COPY
