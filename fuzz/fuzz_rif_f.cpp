// Fuzz target of the TIFF reader: any bytes as a file, read as bralith reads it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "rif_f.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = memfd_create("fuzz_rif_f", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || size > 65536) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    int w = 0, h = 0;
    try {  // the size first, so that the work stays small
        ReadImageFile_Float(path.c_str(), &w, &h, nullptr, nullptr);
    } catch (...) {
        return 0;
    }
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > (1u << 22)) return 0;
    double** rows = nullptr;
    char* description = nullptr;
    try {
        ReadImageFile_Float(path.c_str(), &w, &h, &rows, &description);
    } catch (...) {
    }
    // The row array is zero-filled and handed over before the rows, so a fault part way
    // leaves null entries behind the last row allocated.
    for (int r = 0; rows && r < h; ++r) std::free(rows[r]);
    std::free(rows);
    std::free(description);
    return 0;
}
