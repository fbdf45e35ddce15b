// 16-bit grey TIFF frames through libtiff, for a scan written as a TIFF stack.

#include "tiff_stack_write.h"

#include <tiffio.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// Names a numbered frame and writes its samples as a single-strip TIFF. The open handle belongs to
// a unique_ptr with this deleter, so a throw part-way still closes the file.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

}  // namespace

std::string TiffStackName(const std::string& kind, int number)
{
    char digits[32];
    // Pads to at least four digits: 2 gives 0002, while 12345 keeps all five, so names sort by
    // number only up to 9999.
    std::snprintf(digits, sizeof digits, "%04d", number);
    return kind + "_" + digits + ".tif";
}

void WriteTiffImage(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint16_t>& pixels)
{
    // Checked before the open, which truncates, so a mismatch leaves an existing file untouched.
    // The cast widens the product where size_t is 64-bit.
    if (pixels.size() != static_cast<size_t>(width) * height) throw std::runtime_error(path + ": wrong sample count");
    const std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "w"));
    if (!tif) throw std::runtime_error(path + ": not written");
    TIFF* t = tif.get();
    // These tags fix the strip's size, so they precede the write; ROWSPERSTRIP equal to height
    // puts the whole image in strip 0.
    const bool fields = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) &&
                        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
                        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE) && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    const auto bytes = static_cast<tmsize_t>(pixels.size() * sizeof(uint16_t));
    // libtiff's strip writer takes a pointer to non-const data but only reads it.
    void* data = const_cast<uint16_t*>(pixels.data());
    // Flushing here lets a late write error be reported, since TIFFClose returns nothing. A throw
    // leaves the partial file at path.
    if (!fields || TIFFWriteEncodedStrip(t, 0, data, bytes) != bytes || !TIFFFlush(t))
        throw std::runtime_error(path + ": not written");
}
