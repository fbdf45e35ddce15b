// A refused allocation as the programs report it, rather than std::bad_alloc reaching
// std::terminate and an abort (status 134, the runtime's own text). operator new asks the
// new handler first, on whatever thread it runs; an allocator that throws std::bad_alloc
// itself (the large-block one does) reaches the terminate handler, where main or a thread
// lets it go uncaught.

#include "allocation_failure.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "error.h"

namespace {

std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void memoryRefused()
{
    Error("memory allocation error.");
}

[[noreturn]] void terminating()
{
    if (const std::exception_ptr thrown = std::current_exception()) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::bad_alloc&) {
            memoryRefused();
        } catch (...) {
        }
    }
    if (previousTerminate != nullptr) previousTerminate();
    std::abort();
}

}  // namespace

void AllocationFailuresAreErrors()
{
    std::set_new_handler(memoryRefused);
    previousTerminate = std::set_terminate(terminating);
}
