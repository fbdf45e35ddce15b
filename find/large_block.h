#pragma once

// Slices, sinograms and drift buffers of many megabytes are written whole soon after they are
// taken; on the system's large pages their first writes are not a fault per small page, and
// on a virtual machine the faults of one 2048 x 2048 slice cost about a fifth of its
// reconstruction.

#include <vector>

#include "memory.h"

// A width x width slice (or any image), row after row.
using ImageBlock = std::vector<float, PageAllocator<float>>;
