// The TIFF stack reader on stacks libtiff writes: every sample type, compression and
// arrangement read back to the exact normalised value; flats and darks found by their names
// and by patterns, placed by frame number; the angle list; one image's faults; and
// corvane-find end to end on stacks with a fault, and on the sample scan as a TIFF stack
// against the same scan as a HiPic series.

#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "angle_list.h"
#include "process.h"
#include "tiff_image.h"
#include "tiff_stack.h"
#include "tiff_writer.h"

namespace {

namespace fs = std::filesystem;

// ---- Writing images with libtiff ---------------------------------------------------------

enum class Type { U8, U16, U32, I16, I32, F32, F64 };

// Tells writeTiff how to store samples; the defaults give uncompressed 16-bit unsigned data in one
// strip. Callers fill it by position, as in {Type::U16, COMPRESSION_LZW, 4}, so reordering the
// fields would silently change what they ask for.
struct Layout {
    Type type = Type::U16;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t rowsPerStrip = 0;  // 0: one strip for the whole image
    // When this is set, rowsPerStrip is not looked at.
    bool tiled = false;         // 16 x 16 tiles
    // Only meaningful with a codec that knows predictors, such as LZW or Deflate; writeTiff leaves
    // the tag out for PREDICTOR_NONE.
    uint16_t predictor = PREDICTOR_NONE;
};

// Each result is a whole number of bytes, which lets callers divide by 8 to get the sample size.
uint16_t bitsOf(Type t)
{
    switch (t) {
    case Type::U8: return 8;
    case Type::U16:
    case Type::I16: return 16;
    case Type::U32:
    case Type::I32:
    case Type::F32: return 32;
    case Type::F64: return 64;
    }
    // No enumerator gets here; a new one without a case above would yield 0 bits and so empty
    // sample buffers.
    return 0;
}

// The three unsigned types fall through to the last line, so a new signed or floating type must be
// added to the tests above it.
uint16_t formatOf(Type t)
{
    if (t == Type::F32 || t == Type::F64) return SAMPLEFORMAT_IEEEFP;
    if (t == Type::I16 || t == Type::I32) return SAMPLEFORMAT_INT;
    return SAMPLEFORMAT_UINT;
}

// Stores v as sample number at, counted in samples and not bytes: at = 3 with uint16_t fills bytes
// 6 and 7. The bytes are in the machine's own order. Fractions are cut towards zero for integer
// types, and v must fit the type, since converting an out-of-range double to an integer is
// undefined.
template <class T>
void put(std::vector<unsigned char>& bytes, size_t at, double v)
{
    const T x = static_cast<T>(v);
    std::memcpy(bytes.data() + at * sizeof(T), &x, sizeof(T));
}

// The samples of the image in the file's type, row after row; outside [0, w) x [0, h) zero.
std::vector<unsigned char> samplesOf(Type t, const std::vector<double>& v)
{
    // A tile of 256 16-bit samples takes 256 * 16 / 8 = 512 bytes.
    std::vector<unsigned char> bytes(v.size() * bitsOf(t) / 8);
    for (size_t j = 0; j < v.size(); ++j) switch (t) {
        case Type::U8: put<uint8_t>(bytes, j, v[j]); break;
        case Type::U16: put<uint16_t>(bytes, j, v[j]); break;
        case Type::U32: put<uint32_t>(bytes, j, v[j]); break;
        case Type::I16: put<int16_t>(bytes, j, v[j]); break;
        case Type::I32: put<int32_t>(bytes, j, v[j]); break;
        case Type::F32: put<float>(bytes, j, v[j]); break;
        case Type::F64: put<double>(bytes, j, v[j]); break;
        }
    return bytes;
}

// What a sample of the given type holds of v, as a float: what the reader sees.
float stored(Type t, double v)
{
    float f = 0;
    // Going through samplesOf applies the same cut or rounding as writing the file does, so 200.7
    // as U16 comes back as 200. The expected values in the tests then start from what is really on
    // disk rather than from the ideal number.
    const std::vector<unsigned char> b = samplesOf(t, {v});
    switch (t) {
    case Type::U8: return static_cast<float>(b[0]);
    case Type::U16: { uint16_t x; std::memcpy(&x, b.data(), 2); return static_cast<float>(x); }
    case Type::U32: { uint32_t x; std::memcpy(&x, b.data(), 4); return static_cast<float>(x); }
    case Type::I16: { int16_t x; std::memcpy(&x, b.data(), 2); return static_cast<float>(x); }
    case Type::I32: { int32_t x; std::memcpy(&x, b.data(), 4); return static_cast<float>(x); }
    case Type::F32: std::memcpy(&f, b.data(), 4); return f;
    case Type::F64: { double x; std::memcpy(&x, b.data(), 8); return static_cast<float>(x); }
    }
    return f;
}

// Writes one grey image; v must hold w * h samples, row after row. It returns void because the
// ASSERT macros need that, and a failed ASSERT leaves only this function: the calling test records
// the failure but goes on.
void writeTiff(const std::string& path, int w, int h, const std::vector<double>& v, const Layout& L = {})
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr) << path;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bitsOf(L.type));
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, formatOf(L.type));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The compression must be set before the predictor, because libtiff makes the predictor tag
    // known only when the codec that owns it is chosen.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, L.compression);
    if (L.predictor != PREDICTOR_NONE) TIFFSetField(tif, TIFFTAG_PREDICTOR, L.predictor);
    const size_t bytes = bitsOf(L.type) / 8;
    if (L.tiled) {
        // TIFF tile sides are multiples of 16, so this is the smallest tile allowed and even small
        // test images span several.
        constexpr int kTile = 16;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
        // Steps over the tiles' top left corners. An image of 37 x 23 has them at x = 0, 16, 32
        // and y = 0, 16, six tiles in all.
        for (int y = 0; y < h; y += kTile)
            for (int x = 0; x < w; x += kTile) {
                // Tiles are stored at full size even where they stick out past the image. At x =
                // 32 of a 37-wide image, 5 columns hold samples and the other 11 keep these zeros.
                std::vector<double> tile(kTile * kTile, 0.0);
                // The extra bounds on y + r and x + c stop the copy at the image's edge, which
                // keeps the index into v in range.
                for (int r = 0; r < kTile && y + r < h; ++r)
                    for (int c = 0; c < kTile && x + c < w; ++c) tile[r * kTile + c] = v[(y + r) * w + x + c];
                std::vector<unsigned char> b = samplesOf(L.type, tile);
                // TIFFComputeTile takes pixel coordinates and gives the tile's index, so the loops
                // need not count tiles. A negative result from the write means failure.
                ASSERT_GE(TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, 0), b.data(), b.size()), 0);
            }
    } else {
        const int rps = L.rowsPerStrip > 0 ? static_cast<int>(L.rowsPerStrip) : h;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
        const std::vector<unsigned char> b = samplesOf(L.type, v);
        // Runs until a strip would start at or past the last row. With h = 23 and 5 rows per strip
        // it writes strips 0 to 4.
        for (int s = 0; s * rps < h; ++s) {
            // The last strip holds only the rows that remain: 23 - 4 * 5 = 3 in that example.
            const size_t rows = static_cast<size_t>(std::min(rps, h - s * rps));
            // Strip s starts s * rps whole rows into the buffer; strip 4 of a 37-wide 16-bit image
            // is at byte 4 * 5 * 37 * 2 = 1480. The cast is there because libtiff takes a
            // non-const pointer.
            ASSERT_GE(TIFFWriteEncodedStrip(tif, s, const_cast<unsigned char*>(b.data()) + s * rps * w * bytes,
                                            rows * w * bytes),
                      0);
        }
    }
    // Closing writes the image directory, so the file cannot be read as a TIFF before this.
    TIFFClose(tif);
}

// An image of a kind the reader refuses: samples, bits and format as given, zeros.
void writeOddTiff(const std::string& path, uint16_t spp, uint16_t bits, uint16_t format, uint16_t photometric)
{
    // The image is always 16 x 4 in one strip, so the tests vary only the properties passed in.
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    if (photometric == PHOTOMETRIC_PALETTE) {
        // A palette image needs a colour map with one entry for each possible sample value, 256
        // for 8 bits. The same array of zeros serves red, green and blue.
        std::vector<uint16_t> map(size_t{1} << bits, 0);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    // The strip size comes from the tags, so they must all be set first. It covers samples that do
    // not fill whole bytes: 16 samples of 12 bits take 24 bytes a row, 96 for the four rows.
    std::vector<unsigned char> zeros(static_cast<size_t>(TIFFStripSize(tif)), 0);
    TIFFWriteEncodedStrip(tif, 0, zeros.data(), zeros.size());
    TIFFClose(tif);
}

std::vector<double> constant(int w, int h, double v)
{
    return std::vector<double>(static_cast<size_t>(w) * h, v);
}

// Padding to four digits makes the order of the names the order of the numbers up to 9999:
// nameOf("proj", 3) is proj_0003.tif.
std::string nameOf(const char* prefix, int n)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s_%04d.tif", prefix, n);
    return name;
}

// Every view's rows, read in one call.
std::vector<float> view(Scan& scan, int32_t i)
{
    // Sized from the scan itself, so the caller must have checked width and height before indexing
    // the result by its own dimensions.
    std::vector<float> out(static_cast<size_t>(scan.width) * scan.height);
    scan.ReadRows(i, 0, scan.height, out.data());
    return out;
}

// ---- Every sample type, compression and arrangement ----------------------------------------

// Raw samples of projection p at (r, c), with a dark below and an open beam above them;
// signed types go below zero.
double base(Type t)
{
    // The level that darks, projections and flats are all built on. For U32 it lies beyond what 16
    // bits can hold, so a reader that dropped the upper half would be caught. For I16 darks and
    // projections stay negative while flats reach 500 and more.
    return t == Type::I16 ? -1500.0 : t == Type::U32 ? 100000.0 : t == Type::F32 ? 0.25 : 200.0;
}
// A power of two, so every float32 test sample is an exact binary fraction and storing it loses
// nothing.
double scale(Type t) { return t == Type::F32 ? 1.0 / 64 : 1.0; }
// Lies 60 to 959 steps above the base. The factors make neighbouring rows, columns and views
// differ: at one pixel the nine views of the test are 7 to 56 steps apart, never a multiple of
// 900, so a sample taken from the wrong view shows.
double projectionSample(Type t, int p, int r, int c) { return base(t) + scale(t) * ((r * 131 + c * 17 + p * 7) % 900 + 60); }
// At most 4 steps above the base, below every projection sample.
double darkSample(Type t, int r, int c) { return base(t) + scale(t) * ((r + c) % 5); }
// Between 2000 and 2010 steps above the base, so flat minus dark is at least 1996 steps and the
// normalising division never meets zero.
double flatSample(Type t, int r, int c) { return base(t) + scale(t) * (2000 + (r * 3 + c) % 11); }

struct FormatCase {
    std::string name;
    Layout layout;
};

// Builds the full product of 4 types, 3 codecs and 3 arrangements, 36 cases, each named for the
// trace printed when a check fails.
std::vector<FormatCase> formatCases()
{
    std::vector<FormatCase> cases;
    const std::pair<const char*, Type> types[] = {
        {"uint16", Type::U16}, {"uint32", Type::U32}, {"int16", Type::I16}, {"float32", Type::F32}};
    const std::pair<const char*, uint16_t> codecs[] = {
        {"none", COMPRESSION_NONE}, {"LZW", COMPRESSION_LZW}, {"Deflate", COMPRESSION_ADOBE_DEFLATE}};
    for (const auto& [tn, t] : types)
        for (const auto& [cn, c] : codecs)
            for (int arrangement = 0; arrangement < 3; ++arrangement) {
                Layout L;
                L.type = t;
                L.compression = c;
                // Arrangement 0 has single-row strips and 1 has five-row strips; for 2, the tiles,
                // the value is set but not used.
                L.rowsPerStrip = arrangement == 0 ? 1 : 5;
                L.tiled = arrangement == 2;
                // The compressed ones also with the predictor that suits their samples.
                if (c == COMPRESSION_ADOBE_DEFLATE) L.predictor = t == Type::F32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL;
                const char* arranged = arrangement == 0 ? " strips of 1 row" : arrangement == 1 ? " strips of 5 rows" : " tiles";
                cases.push_back({std::string(tn) + " " + cn + arranged, L});
            }
    return cases;
}

TEST(TiffStack, EverySampleTypeCompressionAndArrangementReadsExactly)
{
    // 37 = 2 * 16 + 5 and 23 = 16 + 7 = 4 * 5 + 3, so the last tiles and the last strip are partly
    // filled in every arrangement that has them.
    constexpr int w = 37, h = 23, n = 9;  // neither a multiple of the tiles nor of the strips
    for (const FormatCase& fc : formatCases()) {
        SCOPED_TRACE(fc.name);
        TempDir dir;
        const Type t = fc.layout.type;
        std::vector<double> dark, flat;
        // There is one dark and one flat, so no averaging comes between their samples and the
        // expected result.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) dark.push_back(darkSample(t, r, c)), flat.push_back(flatSample(t, r, c));
        writeTiff(dir / "dark.tif", w, h, dark, fc.layout);
        writeTiff(dir / "flat.tif", w, h, flat, fc.layout);
        for (int p = 0; p < n; ++p) {
            std::vector<double> v;
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) v.push_back(projectionSample(t, p, r, c));
            writeTiff(dir / nameOf("proj", p), w, h, v, fc.layout);
        }
        // The empty arguments are the flat pattern, the dark pattern and the angle list: the
        // images are told apart by name and the angles assumed.
        const std::unique_ptr<Scan> scan = OpenTiffStack(dir.path(), "", "", "");
        ASSERT_EQ(scan->width, w);
        ASSERT_EQ(scan->height, h);
        ASSERT_EQ(scan->views, n);
        EXPECT_EQ(scan->facts.kind, "TIFF stack");
        // Samples are taken as floats, then subtracted and divided in double, and narrowed once at
        // the end. The comparisons below are for exact equality, so rounding at another step could
        // change the last bit and fail them. For U16 at view 0, row 0, column 0 it is (260 - 200)
        // / (2200 - 200) = 0.03.
        const auto expected = [&](int p, int r, int c) {
            const double d = stored(t, darkSample(t, r, c));
            const double D = static_cast<double>(stored(t, flatSample(t, r, c))) - d;
            const double N = static_cast<double>(stored(t, projectionSample(t, p, r, c))) - d;
            return static_cast<float>(N / D);
        };
        // Whole views, then single rows out of order and a band, so that a strip or a row of
        // tiles held from an earlier read must be the right one.
        for (int p = 0; p < n; ++p) {
            const std::vector<float> v = view(*scan, p);
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) ASSERT_EQ(v[r * w + c], expected(p, r, c)) << p << " " << r << " " << c;
        }
        // Room for the seven-row band read last; the single-row reads use only its first w values.
        std::vector<float> row(w * 7);
        // The rows jump back and forth across the strip edge between 4 and 5 and the tile edge at
        // 16, and include the first and last row. The view changes too: (r * 5) % 9 gives 2, 0, 4,
        // 8, 7, 2, 6, so data kept from the read before belongs to another view.
        for (const int r : {22, 0, 17, 16, 5, 4, 21}) {
            const int p = (r * 5) % n;
            scan->ReadRows(p, r, 1, row.data());
            for (int c = 0; c < w; ++c) ASSERT_EQ(row[c], expected(p, r, c)) << p << " " << r << " " << c;
        }
        // Rows 14 to 20 touch three five-row strips (10-14, 15-19, 20-22) and both rows of tiles,
        // so one call has to join pieces.
        scan->ReadRows(3, 14, 7, row.data());
        for (int k = 0; k < 7; ++k)
            for (int c = 0; c < w; ++c) ASSERT_EQ(row[k * w + c], expected(3, 14 + k, c)) << k << " " << c;
    }
}

// 8-bit, 32-bit signed and 64-bit float samples, as the image reader widens them.
TEST(TiffImage, ReadsTheOtherSampleTypes)
{
    TempDir dir;
    for (const Type t : {Type::U8, Type::I32, Type::F64}) {
        std::vector<double> v;
        // Each formula stays within its type: U8 runs from 0 to 236 and I32 from -30000 to 29059,
        // crossing zero. Most thirds have no exact binary form, so F64 checks the rounding from
        // double to float.
        for (int j = 0; j < 20 * 3; ++j) v.push_back(t == Type::U8 ? j * 4 : t == Type::I32 ? j * 1001 - 30000 : j / 3.0);
        // Two rows per strip for three rows leaves a short last strip. The same file is written
        // over for each type.
        writeTiff(dir / "x.tif", 20, 3, v, {t, COMPRESSION_LZW, 2, false, PREDICTOR_NONE});
        TiffImage image;
        // Open and ReadRows return an empty string on success and the fault as text otherwise.
        ASSERT_EQ(image.Open(dir / "x.tif"), "");
        std::vector<float> out(60);
        ASSERT_EQ(image.ReadRows(0, 3, out.data()), "");
        for (int j = 0; j < 60; ++j) ASSERT_EQ(out[j], stored(t, v[j])) << j;
    }
}

// ---- Flats, darks and their places -----------------------------------------------------------

TEST(TiffStack, FlatsAndDarksByTheirNames)
{
    TempDir dir;
    constexpr int w = 16, h = 4;
    // Open beams of 1000, 2000 and 3000 (mean 2000) under every default name, a dark of 100,
    // projections of 1050: (1050 - 100) / (2000 - 100) = 0.5.
    writeTiff(dir / "Flat_001.tif", w, h, constant(w, h, 1000));
    // Upper case in the name and the longer extension must both be recognised.
    writeTiff(dir / "WHITE.TIFF", w, h, constant(w, h, 2000));
    // The three flats differ so that losing one shows: without this one the mean would be 1500 and
    // the result 950 / 1400, about 0.68 instead of 0.5.
    writeTiff(dir / "open_beam.tif", w, h, constant(w, h, 3000));
    writeTiff(dir / "DarkField.tif", w, h, constant(w, h, 100));
    for (int p = 1; p <= 8; ++p) writeTiff(dir / nameOf("sample", p), w, h, constant(w, h, 1050));
    // Neither a hidden file nor another kind of file is an image of the stack.
    writeTiff(dir / "._sample_0009.tif", w, h, constant(w, h, 7));
    std::ofstream(dir / "notes.txt") << "not an image";
    const std::unique_ptr<Scan> scan = OpenTiffStack(dir.path(), "", "", "");
    ASSERT_EQ(scan->views, 8);
    for (int p = 0; p < 8; ++p)
        for (const float x : view(*scan, p)) ASSERT_EQ(x, 0.5f);
    EXPECT_FALSE(scan->facts.angles_known);
    // The whole list is compared, so an extra note, a missing one or a change of order fails as
    // well as a change of wording.
    EXPECT_EQ(scan->facts.notes,
              (std::vector<std::string>{
                  "the open-beam images are not numbered among the projections: their mean serves every view",
                  "no angles given: the views are taken as equal steps over half a turn"}));
}

TEST(TiffStack, PatternsTakeThePlaceOfTheNames)
{
    TempDir dir;
    constexpr int w = 16, h = 4;
    // Only the mean of the two, 1000, gives the 0.5 expected below; either flat alone would not.
    writeTiff(dir / "ob_1.tif", w, h, constant(w, h, 900));
    writeTiff(dir / "ob_2.tif", w, h, constant(w, h, 1100));
    writeTiff(dir / "dc_1.tif", w, h, constant(w, h, 200));
    // Named like an open beam and a dark, matched by neither pattern: left out, not projections.
    writeTiff(dir / "flat_old.tif", w, h, constant(w, h, 5));
    // The value 5 is far from the others, so a stray image let into the mean would shift the
    // result, and one taken as a projection would raise the count of views above 8.
    writeTiff(dir / "dark_old.tif", w, h, constant(w, h, 5));
    for (int p = 0; p < 8; ++p) writeTiff(dir / nameOf("img", p), w, h, constant(w, h, 600));
    // The star stands for any run of characters and the question mark for a single one; the second
    // pattern also spells out the extension, so patterns apply to the full file name.
    const std::unique_ptr<Scan> scan = OpenTiffStack(dir.path(), "ob_*", "dc_?.tif", "");
    ASSERT_EQ(scan->views, 8);
    for (const float x : view(*scan, 7)) ASSERT_EQ(x, 0.5f);  // (600 - 200) / (1000 - 200)
    EXPECT_EQ(scan->facts.notes.at(0),
              "2 images named as open-beam or dark images but not matching --flats or --darks are left out");

    // Without flats, the projections are taken as normalised: their samples as they are.
    TempDir plain;
    // There is no dark here either, and 0.75 is exact in binary, so the samples must come through
    // unchanged to the last bit.
    for (int p = 0; p < 8; ++p) writeTiff(plain / nameOf("t", p), w, h, constant(w, h, 0.75), {Type::F32});
    const std::unique_ptr<Scan> normalised = OpenTiffStack(plain.path(), "", "", "");
    for (const float x : view(*normalised, 2)) ASSERT_EQ(x, 0.75f);
    EXPECT_EQ(normalised->facts.notes.at(0), "no open-beam images: the projections are taken as normalised already");
}

// One counter over all frames: flats 0, 1 | 7 | 12, 13 around projections 2-6 and 8-11 form
// three groups at 0.5, 7 and 12.5, and each projection's open beam is interpolated by its
// number between the groups either side.
TEST(TiffStack, FlatsNumberedAmongTheProjectionsAreInterpolatedByPlace)
{
    TempDir dir;
    constexpr int w = 16, h = 3;
    // Pairs of frame number and level. Neighbouring numbers form a group, with means of 1100, 2000
    // and 3000.
    const std::vector<std::pair<int, double>> flats = {{0, 1000}, {1, 1200}, {7, 2000}, {12, 2900}, {13, 3100}};
    for (const auto& [n, v] : flats) writeTiff(dir / nameOf("flat", n), w, h, constant(w, h, v));
    writeTiff(dir / nameOf("dark", 0), w, h, constant(w, h, 100));
    std::vector<int> numbers = {2, 3, 4, 5, 6, 8, 9, 10, 11};
    // These names are not padded, so as text proj_10 comes before proj_2. View i must still be the
    // projection numbered numbers[i]; since all hold 700, only the open beam interpolated for its
    // number tells one from another.
    for (const int n : numbers) writeTiff(dir / ("proj_" + std::to_string(n) + ".tif"), w, h, constant(w, h, 700));
    const std::unique_ptr<Scan> scan = OpenTiffStack(dir.path(), "", "", "");
    ASSERT_EQ(scan->views, 9);
    const std::vector<std::pair<double, double>> groups = {{0.5, 1100}, {7, 2000}, {12.5, 3000}};
    for (int i = 0; i < 9; ++i) {
        const double n = numbers[i];
        // No projection is numbered 7, and all lie between 0.5 and 12.5, so each has a group on
        // both sides and nothing is extrapolated.
        const auto& a = n < 7 ? groups[0] : groups[1];
        const auto& b = n < 7 ? groups[1] : groups[2];
        // The weight of the later group grows with the distance from the earlier one. Projection 5
        // gets 4.5 / 6.5, about 0.692, hence an open beam of about 1723 and a result of 600 /
        // 1623, about 0.370.
        const double wb = (n - a.first) / (b.first - a.first);
        // Kept in this form because the comparison is exact: another arrangement of the same
        // formula may round differently.
        const double open = (1.0 - wb) * a.second + wb * b.second;
        const auto expected = static_cast<float>((700.0 - 100.0) / (open - 100.0));
        for (const float x : view(*scan, i)) ASSERT_EQ(x, expected) << "projection " << n;
    }
    // The note about a mean serving every view must be absent, since these flats are placed by
    // number.
    EXPECT_EQ(scan->facts.notes, std::vector<std::string>{"no angles given: the views are taken as equal steps over half a turn"});
}

// ---- Angles ------------------------------------------------------------------------------------

TEST(AngleList, ParsesNumbersWordByWordWithComments)
{
    // An empty fault means the text must parse; degrees is compared only then.
    struct Case {
        const char* text;
        std::vector<double> degrees;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"0\n10\n20\n", {0, 10, 20}, ""},
        {"# angles\r\n0 10\t20 # three\r\n+30 -5 1e1\n", {0, 10, 20, 30, -5, 10}, ""},
        {"0.5#no space before the comment\n", {0.5}, ""},
        {"", {}, "no angles."},
        {"# only a comment\n\n", {}, "no angles."},
        {"0\n10\nabc\n", {}, "line 3: \"abc\" is not an angle in degrees."},
        {"0 10,5\n", {}, "line 1: \"10,5\" is not an angle in degrees."},
        {"nan\n", {}, "line 1: \"nan\" is not an angle in degrees."},
        {"1e999\n", {}, "line 1: \"1e999\" is not an angle in degrees."},
        {"+-5\n", {}, "line 1: \"+-5\" is not an angle in degrees."},
        {"+\n", {}, "line 1: \"+\" is not an angle in degrees."},
        {"\n\n0x10\n", {}, "line 3: \"0x10\" is not an angle in degrees."},
        {"1\x01\n", {}, "line 1: \"1?\" is not an angle in degrees."},
        {"12345678901234567890123456789012345678901234567890x\n", {},
         "line 1: \"1234567890123456789012345678901234567890...\" is not an angle in degrees."},
    };
    for (const Case& c : cases) {
        // Starts with a leftover value, so a parser that appended instead of replacing would fail
        // the comparison.
        std::vector<double> degrees = {99};
        EXPECT_EQ(ParseAngles(c.text, degrees), c.fault) << c.text;
        if (*c.fault == '\0') {
            EXPECT_EQ(degrees, c.degrees) << c.text;
        }
    }
}

// Projections of two unlike blobs turning about column 20, in `steps` steps over half a
// turn, and with `inclusive` one more at 180 degrees: the first mirrored about the axis.
void writeBlobScan(const std::string& dir, int steps, bool inclusive)
{
    // With 41 columns the axis at column 20 is the exact middle, so mirroring takes column c to 40
    // - c.
    constexpr int w = 41, h = 4;
    const double pi = std::acos(-1.0);
    // An inclusive scan of 12 steps has 13 images, the last at i = 12 where theta is pi.
    for (int i = 0; i < steps + (inclusive ? 1 : 0); ++i) {
        const double theta = i * pi / steps;
        // Half a turn on, both cosines change sign, so a centre at 20 + x moves to 20 - x and the
        // view is mirrored. The blobs differ in radius, phase, depth and width, which keeps other
        // views from looking like mirrored copies of the first.
        const double a = 20 + 10 * std::cos(theta + 0.3), b = 20 + 5 * std::cos(theta + 2.3);
        // The values are transmissions, exp of minus the attenuation, so they lie between 0 and 1
        // and the stack needs no open beams.
        std::vector<double> v;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                v.push_back(std::exp(-2.0 * std::exp(-(c - a) * (c - a) / 8.0) - 1.0 * std::exp(-(c - b) * (c - b) / 3.0)));
        writeTiff(dir + "/" + nameOf("p", i), w, h, v, {Type::F32});
    }
}

TEST(TiffStack, AnglesFromAListOrAssumed)
{
    TempDir dir;
    writeBlobScan(dir.path(), 12, true);
    // Listed over 0 .. 180 inclusive: the last is left out for its angle.
    std::ofstream(dir / "angles.txt") << "# degrees\n0 15 30 45 60 75 90\n105\n120\n135\n150\n165\n180\n";
    // The list has 13 angles for 13 images, and the count is matched before the view at 180 is
    // dropped. It sits in the stack's own directory, where its extension keeps it from being taken
    // for an image.
    const std::unique_ptr<Scan> listed = OpenTiffStack(dir.path(), "", "", dir / "angles.txt");
    EXPECT_EQ(listed->views, 12);
    EXPECT_TRUE(listed->facts.angles_known);
    EXPECT_EQ(listed->facts.notes,
              (std::vector<std::string>{"no open-beam images: the projections are taken as normalised already",
                                        "the last view, half a turn from the first, repeats it mirrored and is left out"}));
    // Not listed: equal steps assumed, and the data show the last view repeating the first.
    const std::unique_ptr<Scan> assumed = OpenTiffStack(dir.path(), "", "", "");
    EXPECT_EQ(assumed->views, 12);
    EXPECT_FALSE(assumed->facts.angles_known);
    // Here the last note speaks of the data and not of the angle: without a list, the repeat can
    // only be seen by comparing the images.
    EXPECT_EQ(assumed->facts.notes,
              (std::vector<std::string>{
                  "no open-beam images: the projections are taken as normalised already",
                  "no angles given: the views are taken as equal steps over half a turn",
                  "the last view repeats the first mirrored: it is left out"}));

    // Over half a turn less a step, nothing is left out.
    TempDir open;
    // Twelve images end at 165 degrees, so the last is no mirror of the first.
    writeBlobScan(open.path(), 12, false);
    const std::unique_ptr<Scan> whole = OpenTiffStack(open.path(), "", "", "");
    EXPECT_EQ(whole->views, 12);
    // The two are the notes on missing open beams and on assumed angles; a third would mean a view
    // was wrongly dropped.
    EXPECT_EQ(whole->facts.notes.size(), 2u);
}

// ---- One image's faults -----------------------------------------------------------------------

TEST(TiffImage, RefusesWhatItCannotReadWithOneSentence)
{
    TempDir dir;
    writeOddTiff(dir / "rgb.tif", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB);
    writeOddTiff(dir / "palette.tif", 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_PALETTE);
    writeOddTiff(dir / "two.tif", 2, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK);
    writeOddTiff(dir / "white.tif", 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE);
    writeOddTiff(dir / "u12.tif", 1, 12, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK);
    writeOddTiff(dir / "i64.tif", 1, 64, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK);
    writeOddTiff(dir / "f16.tif", 1, 16, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK);
    writeOddTiff(dir / "complex.tif", 1, 64, SAMPLEFORMAT_COMPLEXIEEEFP, PHOTOMETRIC_MINISBLACK);
    std::ofstream(dir / "text.tif") << "not a TIFF at all";
    // A copy cut short loses the directory libtiff writes at the end.
    writeTiff(dir / "whole.tif", 16, 4, constant(16, 4, 5));
    const std::string whole = ReadFileBytes(dir / "whole.tif");
    std::ofstream(dir / "cut.tif", std::ios::binary) << whole.substr(0, whole.size() - 20);
    // A directory that places its second strip past the end of the file.
    TiffFile past;
    // The directory claims two strips of two rows, each 16 samples * 2 bytes * 2 rows = 64 bytes.
    // The first offset, 8, is just after the TIFF header and holds real data; the second points
    // far beyond the file.
    past.tags = ImageTags(16, 4, 16, 1);
    past.tags.push_back(Long(tifftag::RowsPerStrip, 2));
    past.tags.push_back(Longs(tifftag::StripOffsets, {8, 100000}));
    past.tags.push_back(Longs(tifftag::StripByteCounts, {64, 64}));
    past.strips = {std::vector<uint8_t>(64, 1)};
    // The strip tags pushed above stand as given, with their false offset.
    past.stripTags = false;
    WriteBytes(dir / "past.tif", BuildTiff(past));

    const std::string grey = ": only grey images, one sample per pixel, are read.";
    const std::string types = " samples: only 8, 16 and 32-bit integers and 32 and 64-bit floats are read.";
    struct Case {
        const char* file;
        std::string open;  // the fault of Open
        std::string read;  // else the fault of reading every row
    };
    const std::vector<Case> cases = {
        {"rgb.tif", "RGB image" + grey, ""},
        {"palette.tif", "palette colour image" + grey, ""},
        {"two.tif", "2 samples per pixel" + grey, ""},
        {"white.tif", "white-is-zero image" + grey, ""},
        {"u12.tif", "12-bit unsigned integer" + types, ""},
        {"i64.tif", "64-bit signed integer" + types, ""},
        {"f16.tif", "16-bit floating-point" + types, ""},
        {"complex.tif", "64-bit complex" + types, ""},
        {"text.tif", "not a TIFF image, or a damaged or truncated one.", ""},
        {"cut.tif", "not a TIFF image, or a damaged or truncated one.", ""},
        {"missing.tif", "file not open.", ""},
        {"past.tif", "", "damaged or truncated image data."},
    };
    // One TiffImage per file, so no state from a refused file can affect the next.
    for (const Case& c : cases) {
        TiffImage image;
        EXPECT_EQ(image.Open(dir / c.file), c.open) << c.file;
        // An image that failed to open has no rows to read; only past.tif goes on from here.
        if (!c.open.empty()) continue;
        std::vector<float> out(16 * 4);
        // The first row lies in the good strip and must read without fault. Only the call for all
        // four rows reaches the second strip, so the damage is reported by the read that meets it
        // and not by Open.
        EXPECT_EQ(image.ReadRows(0, 1, out.data()), "") << c.file;
        EXPECT_EQ(image.ReadRows(0, 4, out.data()), c.read) << c.file;
    }
}

// ---- Faults end to end -------------------------------------------------------------------------

TEST(TiffStackE2E, EveryFaultGetsOneLineAndNothingStoredIsLost)
{
    TempDir root;
    constexpr int w = 24, h = 12, n = 10;
    // Each case starts from the same good stack, spoils one thing and expects exactly one line on
    // standard error. The message is a function of the directory because the path is known only at
    // run time.
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> spoil;  // applied to a good stack in dir
        std::vector<std::string> options;                   // with "@" for the stack directory
        std::function<std::string(const std::string& dir)> message;
    };
    const auto bytesOf = [](const std::string& path) { return ReadFileBytes(path); };
    // The angle cases write their list beside the stack and not in it. In the short-turn case the
    // angles 0 to 90 in steps of 10 count as 100 degrees: the 90 between first and last plus one
    // step.
    const std::vector<Case> cases = {
        {"truncated projection",
         [&](const std::string& d) {
             // The bytes are read into memory first, because opening the output stream empties the
             // file. Half the file no longer contains the directory, which libtiff puts last.
             const std::string b = bytesOf(d + "/" + nameOf("proj", 3));
             std::ofstream(d + "/" + nameOf("proj", 3), std::ios::binary) << b.substr(0, b.size() / 2);
         },
         {},
         [](const std::string& d) { return d + "/" + nameOf("proj", 3) + " : not a TIFF image, or a damaged or truncated one."; }},
        {"damaged compressed data",
         [&](const std::string& d) {
             // Rewritten with Deflate in a single strip, so the damage falls inside a compressed
             // stream while the directory stays intact and the file still opens.
             writeTiff(d + "/" + nameOf("proj", 5), w, h, constant(w, h, 700), {Type::U16, COMPRESSION_ADOBE_DEFLATE});
             TIFF* tif = TIFFOpen((d + "/" + nameOf("proj", 5)).c_str(), "r");
             uint64_t* offsets = nullptr;
             TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
             // The offsets array belongs to the open TIFF, so the value is copied out before
             // TIFFClose.
             const uint64_t at = offsets[0];
             TIFFClose(tif);
             // Opening for both reading and writing keeps the contents; writing alone would empty
             // the file.
             std::fstream f(d + "/" + nameOf("proj", 5), std::ios::binary | std::ios::in | std::ios::out);
             // Skips the two-byte zlib header. The zeros that follow then read as a stored block
             // whose length and its complement do not agree, which the decoder must reject.
             f.seekp(static_cast<std::streamoff>(at + 2));
             // The length is given explicitly because the data begins with a zero byte and would
             // otherwise end there.
             f.write("\0\0\0\0\0\0\0\0", 8);
         },
         {},
         [](const std::string& d) { return d + "/" + nameOf("proj", 5) + " : damaged or truncated image data."; }},
        {"flat of another size",
         [](const std::string& d) { writeTiff(d + "/flat_0000.tif", w - 1, h, constant(w - 1, h, 1000)); },
         {},
         [](const std::string& d) { return d + "/flat_0000.tif : 23 x 12 pixels, unlike the 24 x 12 of proj_0000.tif."; }},
        {"RGB projection",
         [](const std::string& d) { writeOddTiff(d + "/" + nameOf("proj", 0), 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB); },
         {},
         [](const std::string& d) {
             return d + "/" + nameOf("proj", 0) + " : RGB image: only grey images, one sample per pixel, are read.";
         }},
        {"bad angle file",
         [](const std::string& d) { std::ofstream(d + "/../angles.txt") << "0 18 36\n54 x\n"; },
         {"--angles", "@/../angles.txt"},
         [](const std::string& d) { return d + "/../angles.txt : line 2: \"x\" is not an angle in degrees."; }},
        {"angle count",
         [](const std::string& d) { std::ofstream(d + "/../angles.txt") << "0 20 40 60 80 100 120 140 160\n"; },
         {"--angles", "@/../angles.txt"},
         [](const std::string& d) { return d + "/../angles.txt : 9 angles for 10 projections."; }},
        {"angles short of a half turn",
         [](const std::string& d) { std::ofstream(d + "/../angles.txt") << "0 10 20 30 40 50 60 70 80 90\n"; },
         {"--angles", "@/../angles.txt"},
         [](const std::string& d) { return d + "/../angles.txt : the angles span 100 degrees, less than a half turn."; }},
        {"missing angle file", [](const std::string&) {}, {"--angles", "@/../none.txt"},
         [](const std::string& d) { return d + "/../none.txt : file not open."; }},
        {"too few views",
         [](const std::string& d) {
             // Leaves projections 0 to 4, five views.
             for (int p = 5; p < n; ++p) fs::remove(d + "/" + nameOf("proj", p));
         },
         {},
         [](const std::string& d) { return d + " : 5 views, fewer than the 8 a centre needs."; }},
        {"no projections",
         [](const std::string& d) {
             // The flat and the dark remain, so the directory still has TIFF images but none to
             // reconstruct from.
             for (int p = 0; p < n; ++p) fs::remove(d + "/" + nameOf("proj", p));
         },
         {},
         [](const std::string& d) { return d + " : no projection images among its TIFF images."; }},
        {"a pattern matching nothing", [](const std::string&) {}, {"--darks", "dc_*"},
         [](const std::string& d) { return d + " : no TIFF image matches --darks dc_*."; }},
    };
    // Stands in for a result of an earlier run, which a failing run must leave as it was.
    const std::string keep = "an earlier drift image";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own parent directory, so an angle list written there is not seen by
        // the others. The case names also put spaces in the paths.
        const std::string parent = root / c.name;
        const std::string dir = parent + "/stack", out = parent + "/out";
        fs::create_directories(dir);
        fs::create_directories(out);
        writeTiff(dir + "/flat_0000.tif", w, h, constant(w, h, 1000));
        writeTiff(dir + "/dark_0000.tif", w, h, constant(w, h, 100));
        for (int p = 0; p < n; ++p) {
            std::vector<double> v;
            for (int r = 0; r < h; ++r)
                for (int k = 0; k < w; ++k) v.push_back(400 + 10 * ((k * 7 + p * 3 + r) % 13));
            writeTiff(dir + "/" + nameOf("proj", p), w, h, v, {Type::U16, COMPRESSION_LZW, 4});
        }
        // Runs on the complete stack, so the case can overwrite or delete whatever it likes.
        c.spoil(dir);
        std::ofstream(out + "/drift.tif", std::ios::binary) << keep;
        std::vector<std::string> argv = {CORVANE_FIND_PATH};
        // A leading @ becomes the stack directory: "@/../angles.txt" turns into that path followed
        // by /../angles.txt. The messages expect it in the same unshortened form.
        for (const std::string& o : c.options) argv.push_back(o.front() == '@' ? dir + o.substr(1) : o);
        argv.push_back(dir);
        argv.push_back(out);
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 1);
        // Compares the whole stream, so a second line or a warning from libtiff would fail too.
        EXPECT_EQ(r.err, c.message(dir) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFileBytes(out + "/drift.tif"), keep);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
        // The old file must be the only one, so partial results and temporary files left behind
        // are caught as well.
        EXPECT_EQ(names, std::set<std::string>{"drift.tif"});
    }
}

// ---- The sample scan as a TIFF stack -------------------------------------------------------

// The generator writes the same frames as a HiPic series and as a TIFF stack, the stack's
// open beams numbered as the series' log times them: corvane-find finds the same centre and
// stores the same files, byte for byte.
TEST(TiffStackE2E, TheSampleScanAsATiffStackGivesTheSeriesResults)
{
    TempDir root;
    // Both formats get the same parameters and seed, so the frames agree and any difference in the
    // results comes from how they are read.
    const std::vector<std::string> scan = {"--width", "128", "--height", "32", "--views", "90", "--centre", "66.7",
                                           "--drift", "3", "--seed", "5"};
    std::map<std::string, std::string> runs;
    for (const std::string format : {"hipic", "tiff"}) {
        std::vector<std::string> argv = {SCANGEN_PATH, "--out", root / format, "--format", format};
        argv.insert(argv.end(), scan.begin(), scan.end());
        const RunResult gen = RunProgram(argv);
        ASSERT_EQ(gen.status, 0) << gen.err;
        fs::create_directories(root / (format + "_out"));
        const RunResult r = RunProgram({CORVANE_FIND_PATH, "--tsv", root / format, root / (format + "_out")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // With --tsv the findings go to standard output; they are kept for comparison after both
        // runs.
        runs[format] = r.out;
    }
    // Without a log in the directory, the second run cannot have been read as a HiPic series,
    // which would make the comparison meaningless.
    ASSERT_FALSE(fs::exists(root / "tiff/output.log"));
    ASSERT_TRUE(fs::exists(root / "tiff/flat_0001.tif"));
    EXPECT_EQ(runs["tiff"], runs["hipic"]);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "hipic_out")) names.insert(e.path().filename().string());
    // Guards the loop below, which would pass without checking anything if the output directory
    // were empty.
    EXPECT_GT(names.size(), 5u);
    for (const std::string& name : names)
        EXPECT_EQ(ReadFileBytes(root / ("tiff_out/" + name)), ReadFileBytes(root / ("hipic_out/" + name))) << name;
}

// The drift band of a stack is read on several threads, each with its images; with many
// projections cut short, every run still ends with one line, naming the first of them in
// the order of the views, as reading them one after another does.
TEST(TiffStackE2E, ManyFaultyProjectionsEndTheRunWithTheFirstOnesMessage)
{
    TempDir root;
    const RunResult gen = RunProgram({SCANGEN_PATH, "--out", root / "stack", "--format", "tiff", "--width", "128",
                                      "--height", "32", "--views", "90", "--seed", "2"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    std::vector<std::string> projections;
    for (const auto& e : fs::directory_iterator(root / "stack"))
        if (e.path().filename().string().starts_with("proj_")) projections.push_back(e.path().string());
    // A directory iterator gives no particular order, and the index 30 used below must mean the
    // first damaged view.
    std::sort(projections.begin(), projections.end());  // proj_NNNN: the names' order is the views'
    ASSERT_GE(projections.size(), 90u);
    // Damages 40 views in a row, so several threads are likely to meet a fault at about the same
    // time.
    for (size_t k = 30; k < 70; ++k) {
        const std::string b = ReadFileBytes(projections[k]);
        std::ofstream(projections[k], std::ios::binary) << b.substr(0, b.size() / 2);
    }
    fs::create_directories(root / "out");
    std::set<std::string> messages;
    // Thread timing varies from run to run, so one pass would prove little; a message that
    // depended on which thread failed first could show up over ten.
    for (int run = 0; run < 10; ++run) {
        const RunResult r = RunProgram({CORVANE_FIND_PATH, root / "stack", root / "out"});
        EXPECT_EQ(r.status, 1) << run;
        EXPECT_EQ(r.out, "") << run;
        // Names the faulty file with the lowest index, whichever thread reported first.
        EXPECT_TRUE(r.err.starts_with(projections[30] + " : ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        messages.insert(r.err);
    }
    // One distinct text over all ten runs means the rest of the message was the same each time as
    // well.
    EXPECT_EQ(messages.size(), 1u);
}

}  // namespace
