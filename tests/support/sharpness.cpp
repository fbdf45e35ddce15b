#include "sharpness.h"

#include <tiffio.h>

#include <cmath>

FloatTiff ReadFloatTiff(const std::string& path)
{
    FloatTiff t;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return t;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &t.format);
    t.has_min_max = TIFFGetField(tif, TIFFTAG_SMINSAMPLEVALUE, &t.smin) == 1 &&
                    TIFFGetField(tif, TIFFTAG_SMAXSAMPLEVALUE, &t.smax) == 1;
    char* text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text != nullptr) {
        t.has_description = true;
        t.description = text;
    }
    bool rowsRead = t.bits == 32 && t.width > 0;
    if (rowsRead) {
        std::vector<float> line(t.width);
        for (uint32_t y = 0; y < t.height && rowsRead; ++y) {
            rowsRead = TIFFReadScanline(tif, line.data(), y, 0) == 1;
            t.samples.insert(t.samples.end(), line.begin(), line.end());
        }
    }
    TIFFClose(tif);
    t.opened = rowsRead;
    return t;
}

// Why total variation, and why its minimum: with the wrong rotation centre the two halves
// of the half turn put every edge in two places, and the ramp filter's over- and
// undershoots beside an edge no longer cancel between opposite views, so the slice gains
// ripples and streaks. Each of them adds gradient length, whereas at the right centre the
// edges are single and the filter's side lobes cancel. Noise in the data adds about the same
// amount to every trial, since all trials use one sinogram. Squared gradients (gradient
// energy) do not work as well: the smearing of edges lowers them while the streaks raise
// them, and noise dominates the sum.
double DiskTotalVariation(const std::vector<float>& slice, int n, double radius)
{
    const double c = (n - 1) * 0.5;
    const auto inside = [&](int x, int y) { return (x - c) * (x - c) + (y - c) * (y - c) <= radius * radius; };
    double tv = 0.0;
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            if (!inside(x, y) || !inside(x + 1, y) || !inside(x, y + 1)) continue;
            const double here = slice[static_cast<size_t>(y) * n + x];
            const double gx = slice[static_cast<size_t>(y) * n + x + 1] - here;
            const double gy = slice[static_cast<size_t>(y + 1) * n + x] - here;
            tv += std::sqrt(gx * gx + gy * gy);
        }
    return tv;
}
