#pragma once

// Memory the system refuses ends the process with the programs' own line, from any thread.

// From here on, every allocation the system refuses, by operator new or by an allocator
// that throws std::bad_alloc (also where nothing catches it, as on a thread of the
// program's own), writes "memory allocation error." and ends the process with status 1.
void AllocationFailuresAreErrors();
