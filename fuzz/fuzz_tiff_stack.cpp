// Fuzz target of what a TIFF stack reads from outside: any bytes as one image of the stack,
// opened and read row by row as the stack reads it, and the same bytes as a list of angles.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "angle_list.h"
#include "tiff_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = memfd_create("fuzz_tiff_stack", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || size > 65536) return 0;
    std::vector<double> degrees;
    ParseAngles(std::string_view(reinterpret_cast<const char*>(data), size), degrees);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    TiffImage image;
    if (!image.Open(path).empty()) return 0;
    // The size first, so that the work stays small.
    const auto w = static_cast<std::uint64_t>(image.width()), h = static_cast<std::uint64_t>(image.height());
    if (w * h > (1u << 22) || image.HeldBytes() > (1u << 24)) return 0;
    // A band of rows from the middle, then single rows from the end back to the start: the
    // drift band, the sinograms' rows and a held strip that must be left for another.
    std::vector<float> rows(static_cast<std::size_t>(w) * 4);
    const auto middle = static_cast<std::int32_t>(h / 2);
    if (!image.ReadRows(middle, static_cast<std::int32_t>(std::min<std::uint64_t>(4, h - h / 2)), rows.data()).empty())
        return 0;
    for (auto r = static_cast<std::int32_t>(h); r-- > 0;)
        if (!image.ReadRows(r, 1, rows.data()).empty()) return 0;
    return 0;
}
