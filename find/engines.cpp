// The table of corvane-find's engines: corvane's own, and the copies that engine_copy.cpp
// makes of it.

#include "engines.h"

#include <stdexcept>

#include "cbp_thread_int.h"

namespace engine_copy_1 {
const Engine& Calls();
}
namespace engine_copy_2 {
const Engine& Calls();
}

namespace {

const Engine kOwn = {InitCBP, CBPViewsReady, CBPPrepare, CBPWorkers, CBPSetRowBands, CBP, TermCBP};

}  // namespace

const Engine& EngineNumber(int k)
{
    static_assert(kEngines == 3, "one copy of the engine for each engine beyond corvane's own");
    switch (k) {
    case 0: return kOwn;
    case 1: return engine_copy_1::Calls();
    case 2: return engine_copy_2::Calls();
    default: throw std::out_of_range("no such engine");
    }
}
