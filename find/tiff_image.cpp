// Rows of one grey TIFF image through libtiff, decoded a strip (or a row of tiles) at a time.

#include "tiff_image.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// A decoded strip or row of tiles may take at most this much: real detectors' images, even
// a 8192 x 8192 float image in one strip, stay below it, and a damaged header that claims
// more is refused before anything is allocated.
constexpr uint64_t kMostBandBytes = uint64_t{1} << 30;

enum class Sample { U8, U16, U32, I8, I16, I32, F32, F64 };

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// libtiff would print its own lines on standard error; the stack reports each fault in one
// line of its own instead.
void silenceLibtiff()
{
    static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
}

uint32_t sampleBytes(Sample s)
{
    switch (s) {
    case Sample::U8:
    case Sample::I8: return 1;
    case Sample::U16:
    case Sample::I16: return 2;
    case Sample::U32:
    case Sample::I32:
    case Sample::F32: return 4;
    case Sample::F64: return 8;
    }
    return 1;
}

// The sample type of a format and a width in bits, or false where it is none we read.
bool sampleOf(uint16_t format, uint16_t bits, Sample& s)
{
    const bool unsignedInt = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID;
    if (unsignedInt && bits == 8) return s = Sample::U8, true;
    if (unsignedInt && bits == 16) return s = Sample::U16, true;
    if (unsignedInt && bits == 32) return s = Sample::U32, true;
    if (format == SAMPLEFORMAT_INT && bits == 8) return s = Sample::I8, true;
    if (format == SAMPLEFORMAT_INT && bits == 16) return s = Sample::I16, true;
    if (format == SAMPLEFORMAT_INT && bits == 32) return s = Sample::I32, true;
    if (format == SAMPLEFORMAT_IEEEFP && bits == 32) return s = Sample::F32, true;
    if (format == SAMPLEFORMAT_IEEEFP && bits == 64) return s = Sample::F64, true;
    return false;
}

std::string formatName(uint16_t format)
{
    switch (format) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_VOID: return "unsigned integer";
    case SAMPLEFORMAT_INT: return "signed integer";
    case SAMPLEFORMAT_IEEEFP: return "floating-point";
    case SAMPLEFORMAT_COMPLEXINT:
    case SAMPLEFORMAT_COMPLEXIEEEFP: return "complex";
    }
    return "format " + std::to_string(format);
}

// What a photometric interpretation other than black-is-zero grey holds, for the message.
std::string photometricName(uint16_t photometric)
{
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: return "white-is-zero";
    case PHOTOMETRIC_RGB: return "RGB";
    case PHOTOMETRIC_PALETTE: return "palette colour";
    case PHOTOMETRIC_MASK: return "transparency mask";
    case PHOTOMETRIC_SEPARATED: return "CMYK";
    case PHOTOMETRIC_YCBCR: return "YCbCr";
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB: return "L*a*b*";
    }
    return "photometric interpretation " + std::to_string(photometric);
}

template <class T>
void widen(const unsigned char* p, int32_t n, float* out)
{
    for (int32_t k = 0; k < n; ++k) {
        T v;
        std::memcpy(&v, p + static_cast<size_t>(k) * sizeof(T), sizeof(T));
        out[k] = static_cast<float>(v);
    }
}

void widenRow(Sample s, const unsigned char* p, int32_t n, float* out)
{
    switch (s) {
    case Sample::U8: return widen<uint8_t>(p, n, out);
    case Sample::U16: return widen<uint16_t>(p, n, out);
    case Sample::U32: return widen<uint32_t>(p, n, out);
    case Sample::I8: return widen<int8_t>(p, n, out);
    case Sample::I16: return widen<int16_t>(p, n, out);
    case Sample::I32: return widen<int32_t>(p, n, out);
    case Sample::F32: return widen<float>(p, n, out);
    case Sample::F64: return widen<double>(p, n, out);
    }
}

const char* const kDamaged = "damaged or truncated image data.";

}  // namespace

// The open file and how its samples are laid out: bands of bandRows rows, each one strip or
// one row of tiles of tileWidth x bandRows samples.
struct TiffImage::Layout {
    std::unique_ptr<TIFF, TiffCloser> tif;
    Sample sample = Sample::U8;
    bool tiled = false;
    uint32_t bandRows = 0;
    uint32_t tileWidth = 0;
    uint64_t rowBytes = 0;   // width samples
    uint64_t tileBytes = 0;  // one decoded tile
};

TiffImage::TiffImage() = default;
TiffImage::~TiffImage() = default;

namespace {

// The checks of Open on the fields that say what a sample is.
std::string checkSamples(TIFF* tif, Sample& sample)
{
    uint16_t spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    const std::string only = ": only grey images, one sample per pixel, are read.";
    if (photometric != PHOTOMETRIC_MINISBLACK) return photometricName(photometric) + " image" + only;
    if (spp != 1) return std::to_string(spp) + " samples per pixel" + only;
    if (!sampleOf(format, bits, sample))
        return std::to_string(bits) + "-bit " + formatName(format) +
               " samples: only 8, 16 and 32-bit integers and 32 and 64-bit floats are read.";
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFIsCODECConfigured(compression)) return "compression " + std::to_string(compression) + " is not supported.";
    return "";
}

}  // namespace

std::string TiffImage::Open(const std::string& path)
{
    silenceLibtiff();
    layout_.reset();
    cached_ = -1;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        return "file not open.";
    }
    auto layout = std::make_unique<Layout>();
    layout->tif.reset(TIFFOpen(path.c_str(), "r"));
    TIFF* tif = layout->tif.get();
    if (!tif) return "not a TIFF image, or a damaged or truncated one.";
    uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
        return "an image without pixels.";
    constexpr auto kMost = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    if (w > kMost || h > kMost) return "an image too large to read.";
    if (std::string fault = checkSamples(tif, layout->sample); !fault.empty()) return fault;
    const uint64_t bytes = sampleBytes(layout->sample);
    layout->rowBytes = w * bytes;
    layout->tiled = TIFFIsTiled(tif) != 0;
    if (layout->tiled) {
        uint32_t tw = 0, tl = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
        if (tw == 0 || tl == 0) return "tiles without pixels.";
        layout->tileWidth = tw;
        layout->bandRows = tl;
        layout->tileBytes = uint64_t{tw} * tl * bytes;
        if (layout->tileBytes > kMostBandBytes || static_cast<uint64_t>(TIFFTileSize64(tif)) != layout->tileBytes)
            return "tiles too large to read.";
    } else {
        uint32_t rps = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        layout->bandRows = std::clamp<uint32_t>(rps, 1, h);
        if (static_cast<uint64_t>(TIFFScanlineSize64(tif)) != layout->rowBytes) return kDamaged;
    }
    // A band is read whole into rows of the image's width, also for the tiles that reach
    // past its right edge.
    bandBytes_ = uint64_t{layout->bandRows} * layout->rowBytes;
    if (bandBytes_ > kMostBandBytes) return layout->tiled ? "tiles too large to read." : "strips too large to read.";
    width_ = static_cast<int32_t>(w);
    height_ = static_cast<int32_t>(h);
    layout_ = std::move(layout);
    return "";
}

uint64_t TiffImage::HeldBytes() const
{
    return layout_ ? bandBytes_ + (layout_->tiled ? layout_->tileBytes : 0) : 0;
}

std::string TiffImage::loadBand(uint32_t band)
{
    if (cached_ == band) return "";
    cached_ = -1;
    Layout& L = *layout_;
    TIFF* tif = L.tif.get();
    band_.resize(bandBytes_);
    const uint64_t top = uint64_t{band} * L.bandRows;
    const uint64_t rows = std::min<uint64_t>(L.bandRows, static_cast<uint64_t>(height_) - top);
    if (!L.tiled) {
        const auto need = static_cast<tmsize_t>(rows * L.rowBytes);
        if (TIFFReadEncodedStrip(tif, band, band_.data(), need) < need) return kDamaged;
    } else {
        tile_.resize(L.tileBytes);
        const uint64_t tileRowBytes = uint64_t{L.tileWidth} * (L.rowBytes / static_cast<uint64_t>(width_));
        for (uint32_t x = 0; x < static_cast<uint32_t>(width_); x += L.tileWidth) {
            const ttile_t t = TIFFComputeTile(tif, x, static_cast<uint32_t>(top), 0, 0);
            if (TIFFReadEncodedTile(tif, t, tile_.data(), static_cast<tmsize_t>(L.tileBytes)) <
                static_cast<tmsize_t>(L.tileBytes))
                return kDamaged;
            // The part of the tile inside the image, row by row into the band.
            const uint64_t xBytes = x * (L.rowBytes / static_cast<uint64_t>(width_));
            const uint64_t copy = std::min(tileRowBytes, L.rowBytes - xBytes);
            for (uint64_t r = 0; r < rows; ++r)
                std::memcpy(band_.data() + r * L.rowBytes + xBytes, tile_.data() + r * tileRowBytes, copy);
        }
    }
    cached_ = band;
    return "";
}

std::string TiffImage::ReadRows(int32_t first, int32_t count, float* out)
{
    const Layout& L = *layout_;
    for (int32_t r = first; r < first + count; ++r) {
        const uint32_t band = static_cast<uint32_t>(r) / L.bandRows;
        if (std::string fault = loadBand(band); !fault.empty()) return fault;
        const unsigned char* row = band_.data() + (static_cast<uint64_t>(r) - uint64_t{band} * L.bandRows) * L.rowBytes;
        widenRow(L.sample, row, width_, out + static_cast<size_t>(r - first) * width_);
    }
    return "";
}
