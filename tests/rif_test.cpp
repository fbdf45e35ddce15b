// The TIFF reader against libtiff (files written by the library, read back by ours), odd
// layouts from our own writer, and the reader's faults and warnings end to end.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "rif_f.h"
#include "tiff_writer.h"

namespace {

// Outputs of one read in owning form, so tests can compare and drop them freely. The sample at row
// r and column c sits at samples[r * width + c]. The -1 in result matches neither a float file,
// which gives 0, nor an integer file, which gives its bit depth.
struct Image {
    int result = -1;
    int width = 0;
    int height = 0;
    std::vector<double> samples;  // row after row
    std::string description;
    bool hasDescription = false;
};

// Calls the reader inside the test process and takes over what it allocates: each row, the table
// of rows and the text are separate blocks that the caller frees. A fault in the reader ends the
// whole process with status 1, so this helper suits files that must be accepted; tests of faults
// run the program or use a death test.
Image ReadBack(const std::string& path)
{
    Image im;
    double** rows = nullptr;
    char* text = nullptr;
    im.result = ReadImageFile_Float(path.c_str(), &im.width, &im.height, &rows, &text);
    // Rows are copied and freed one by one before the table goes, because the table holds the only
    // pointers to them.
    for (int r = 0; r < im.height; ++r) {
        im.samples.insert(im.samples.end(), rows[r], rows[r] + im.width);
        std::free(rows[r]);
    }
    std::free(rows);
    // A null pointer means the file had no description. The flag keeps that apart from a
    // description that is present but empty.
    if (text) {
        im.hasDescription = true;
        im.description = text;
        std::free(text);
    }
    return im;
}

// ---- libtiff writes, we read ---------------------------------------------------------

struct LibCase {
    int compression;  // COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW
    int predictor;    // 1 or 2 (LZW with integers only)
    bool bigEndian;
    // FILLORDER_MSB2LSB or FILLORDER_LSB2MSB: which end of each stored byte holds the first bit.
    int fillOrder;
    int bps;
    bool isFloat;
    // The image has 10 rows, so 10 gives a single strip, while 3 gives strips of 3, 3, 3 and 1
    // rows and exercises a short last strip.
    int rowsPerStrip;
};

// Builds the test name suffix, such as compression5_pred2_M_fill1_uint16_rps3. GoogleTest wants
// these suffixes unique and made of letters, digits and underscores, so a new field in LibCase
// that tells cases apart must be added here too.
std::string Name(const LibCase& c)
{
    return "compression" + std::to_string(c.compression) + "_pred" + std::to_string(c.predictor) +
           (c.bigEndian ? "_M" : "_I") + "_fill" + std::to_string(c.fillOrder) + (c.isFloat ? "_float" : "_uint") +
           std::to_string(c.bps) + "_rps" + std::to_string(c.rowsPerStrip);
}

// GoogleTest finds this overload by argument-dependent lookup and prints the readable name in
// failures; without it the parameter would be dumped as raw bytes.
void PrintTo(const LibCase& c, std::ostream* os) { *os << Name(c); }

// Samples with runs (for PackBits), extremes and noise, as exact doubles of the type.
std::vector<double> MakeSamples(const LibCase& c, int width, int height)
{
    // The seed leaves out byte order, predictor and strip size, so cases that differ just in those
    // store identical samples. The output of mt19937 is fixed by the standard, which makes a
    // failure repeatable.
    std::mt19937 gen(static_cast<unsigned>(c.bps * 131 + c.compression + c.fillOrder));
    std::vector<double> v(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // Largest value of the integer type, 2^bps - 1: 255 for 8 bits. A double holds it exactly up
    // to the 32 bits used here.
    const double top = c.isFloat ? 0 : std::ldexp(1.0, c.bps) - 1;
    for (std::size_t k = 0; k < v.size(); ++k) {
        // Drawn even when the sample falls in a run, so the k-th sample uses the k-th random
        // number whatever branch is taken.
        const std::uint32_t u = gen();
        // Noise must survive storage unchanged. For 32-bit floats, u / 2^20 - 2000 lies from -2000
        // to just under 2096 and is rounded to float here, not first on writing. For integers, 32
        // bits uses u as it is, because shifting 1u by 32 would be undefined; 8 bits takes u %
        // 256.
        double x;
        // Four equal samples, then seven of noise. The period of 11 does not divide the width of
        // 13, so the runs fall on different columns from row to row and some cross a row's end.
        if (k % 11 < 4)
            x = c.isFloat ? -2.5 : top;  // a run of equal samples
        else if (c.isFloat)
            x = c.bps == 32 ? static_cast<double>(static_cast<float>(std::ldexp(static_cast<double>(u), -20) - 2000.0))
                            : std::ldexp(static_cast<double>(u), -13) + 1e-7 * static_cast<double>(k);
        else
            x = static_cast<double>(c.bps == 32 ? u : u % (1u << c.bps));
        v[k] = x;
    }
    // Index 0 would otherwise belong to the first run. It becomes the low extreme 0 for integers,
    // whose high extreme the runs supply, or a very large float. The 1e30 goes through float so
    // that the same number is exact in both float depths.
    v[0] = c.isFloat ? static_cast<double>(static_cast<float>(1e30)) : 0;
    return v;
}

// Stores v as a one-sample-per-pixel TIFF. The function returns void because the ASSERT macros
// leave it with a plain return. "wb" and "wl" choose the byte order of the file, independent of
// the host's.
void WriteWithLibtiff(const std::string& path, const LibCase& c, int width, int height, const std::vector<double>& v)
{
    TIFF* tif = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "wl");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bps);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    // The predictor tag belongs to the compression codec, so libtiff knows it only after
    // COMPRESSION has been set. Uncompressed and PackBits files have no such tag, which is why the
    // value 1 is not written at all.
    if (c.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
    TIFFSetField(tif, TIFFTAG_FILLORDER, c.fillOrder);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "made by libtiff");
    const std::size_t bytesPer = static_cast<std::size_t>(c.bps / 8);
    // One scanline in host byte order and normal bit order. The library does the byte swapping and
    // bit reversal that the file's layout asks for, so the test does not share that logic with the
    // reader it checks.
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * bytesPer);
    for (int r = 0; r < height; ++r) {
        for (int x = 0; x < width; ++x) {
            const double d = v[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
            unsigned char* p = row.data() + static_cast<std::size_t>(x) * bytesPer;
            // Each branch narrows the double to the stored type. The casts lose nothing, since
            // MakeSamples produced values that the type can hold. memcpy is used because the byte
            // buffer is not a typed, aligned array.
            if (c.isFloat && c.bps == 32) {
                const float f = static_cast<float>(d);
                std::memcpy(p, &f, 4);
            } else if (c.isFloat) {
                std::memcpy(p, &d, 8);
            } else if (c.bps == 8) {
                *p = static_cast<std::uint8_t>(d);
            } else if (c.bps == 16) {
                const std::uint16_t u = static_cast<std::uint16_t>(d);
                std::memcpy(p, &u, 2);
            } else {
                const std::uint32_t u = static_cast<std::uint32_t>(d);
                std::memcpy(p, &u, 4);
            }
        }
        // Rows go in from top to bottom, as compressed strips cannot be written out of order. The
        // buffer is refilled completely for each row, so nothing that encoding may do to it
        // reaches the next one. The call returns 1 on success.
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(r), 0), 1);
    }
    // Closing flushes the last strip and writes the directory, so it has to happen before the file
    // is read back.
    TIFFClose(tif);
}

// Carries no state; each case makes its own temporary directory and file.
class LibtiffCrossCheck : public ::testing::TestWithParam<LibCase> {};

// Sends the same samples through libtiff's writer and this reader, so an error in either direction
// shows up as a differing value. The odd width of 13 and the height of 10, which is no multiple of
// 3, keep rows and strips from lining up by chance.
TEST_P(LibtiffCrossCheck, ReadsExactlyTheSamplesLibtiffWasGiven)
{
    const LibCase c = GetParam();
    const int width = 13;
    const int height = 10;
    TempDir dir;
    const std::string path = dir / "lib.tif";
    const std::vector<double> v = MakeSamples(c, width, height);
    WriteWithLibtiff(path, c, width, height, v);
    const Image im = ReadBack(path);
    // The return value tells the sample kind: 0 for floating point, otherwise the bits per sample.
    EXPECT_EQ(im.result, c.isFloat ? 0 : c.bps);
    // The sizes are asserted, not just expected, because the loop below indexes both vectors up to
    // v.size().
    ASSERT_EQ(im.width, width);
    ASSERT_EQ(im.height, height);
    ASSERT_EQ(im.samples.size(), v.size());
    // Exact equality is right for doubles here: the samples were chosen to be representable in the
    // stored type, so no rounding is allowed for.
    for (std::size_t k = 0; k < v.size(); ++k) ASSERT_EQ(im.samples[k], v[k]) << "sample " << k;
    EXPECT_TRUE(im.hasDescription);
    EXPECT_EQ(im.description, "made by libtiff");
}

// Crosses 3 compressions, 2 byte orders, 2 fill orders, 5 sample kinds and 2 strip sizes into 120
// cases, then adds 24 with predictor 2 for LZW integers, 144 in all.
std::vector<LibCase> LibCases()
{
    std::vector<LibCase> cases;
    // Depth and kind are paired rather than crossed, since 8-bit and 16-bit floats and 64-bit
    // integers are refused by the reader.
    const std::pair<int, bool> kinds[] = {{8, false}, {16, false}, {32, false}, {32, true}, {64, true}};
    for (const int compression : {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW})
        for (const bool big : {false, true})
            for (const int fill : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB})
                for (const auto& [bps, isFloat] : kinds)
                    for (const int rps : {10, 3}) {
                        cases.push_back({compression, 1, big, fill, bps, isFloat, rps});
                        // Differencing is left out for floats because the reader reports a
                        // predictor of 2 on float samples as a fault.
                        if (compression == COMPRESSION_LZW && !isFloat)
                            cases.push_back({compression, 2, big, fill, bps, isFloat, rps});
                    }
    return cases;
}

// The lambda passes the parameter to Name, so a single layout can be picked with a test filter
// instead of by index.
INSTANTIATE_TEST_SUITE_P(AllLayouts, LibtiffCrossCheck, ::testing::ValuesIn(LibCases()),
                         [](const auto& info) { return Name(info.param); });

// ---- odd layouts from our own writer -------------------------------------------------

std::vector<std::uint8_t> Build(std::vector<TiffTag> tags, std::vector<std::vector<std::uint8_t>> strips,
                                bool big = false, bool stripTags = true)
{
    // Gathers the arguments into the writer's description of a file and returns the finished
    // bytes. Callers that want the usual little-endian file with its strip tags pass just tags and
    // strips.
    TiffFile f;
    f.bigEndian = big;
    f.tags = std::move(tags);
    f.strips = std::move(strips);
    // When false, the caller supplies StripOffsets and StripByteCounts, or leaves them out on
    // purpose. Such cases rely on the strip data starting at offset 8, straight after the header,
    // with strips back to back.
    f.stripTags = stripTags;
    return BuildTiff(f);
}

// Appends without looking for duplicates, so replacing a tag takes Without first. The base is
// taken by value, which lets one set of tags serve many cases.
std::vector<TiffTag> With(std::vector<TiffTag> base, std::initializer_list<TiffTag> more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Drops each entry with this tag and leaves the list as it was if there is none.
std::vector<TiffTag> Without(std::vector<TiffTag> base, std::uint16_t tag)
{
    std::erase_if(base, [&](const TiffTag& t) { return t.tag == tag; });
    return base;
}

// Packs known fields, optionally reverses the bits of each byte, and works out separately what the
// reader should return. The 32 depths, 2 fill orders and 2 predictors make 128 files, each written
// over the last.
TEST(OwnWriter, EveryBitDepthBothFillOrdersWithAndWithoutPredictor)
{
    TempDir dir;
    const int width = 7;
    const int height = 3;
    for (int bps = 1; bps <= 32; ++bps)
        for (const int fill : {1, 2})
            for (const int predictor : {1, 2}) {
                SCOPED_TRACE("bps " + std::to_string(bps) + " fill " + std::to_string(fill) + " predictor " +
                             std::to_string(predictor));
                // The shift is done in 64 bits because at a depth of 32 it would overflow a 32-bit
                // one. A depth of 12 gives 0xFFF.
                const std::uint64_t mask = (std::uint64_t{1} << bps) - 1;
                // Seeded by depth alone, so the four variants of a depth store the same fields.
                std::mt19937 gen(static_cast<unsigned>(bps));
                std::vector<std::uint32_t> stored(width * height);
                for (auto& s : stored) s = static_cast<std::uint32_t>(gen() & mask);
                // With the predictor this field acts as minus one and forces a wrap unless the
                // first field is 0: at 8 bits, 5 followed by 255 gives 260 & 255 = 4.
                stored[1] = static_cast<std::uint32_t>(mask);  // all bits set in a field
                std::vector<std::uint8_t> data = PackSamples(stored, width, bps);
                // Mirrors each byte, bit k going to bit 7 - k, so 0xA0 becomes 0x05. Packing stays
                // the same and the reader has to undo the mirroring before it takes fields out.
                if (fill == 2)
                    for (auto& b : data) {
                        std::uint8_t r = 0;
                        for (int k = 0; k < 8; ++k)
                            if (b & (1 << k)) r = static_cast<std::uint8_t>(r | (1 << (7 - k)));
                        b = r;
                    }
                TiffFile f;
                // Apart from 16 and 32, odd depths get a big-endian header and even ones a
                // little-endian header over data packed the same way, so the header's byte order
                // must not affect how those fields are read.
                f.bigEndian = bps == 16 || bps == 32 || bps % 2 == 1;  // 16 and 32 bits are read in file order
                f.tags = ImageTags(width, height, bps, 1);
                f.tags.push_back(Short(tifftag::FillOrder, static_cast<std::uint32_t>(fill)));
                f.tags.push_back(Short(tifftag::Predictor, static_cast<std::uint32_t>(predictor)));
                f.strips = {data};
                WriteBytes(dir / "odd.tif", BuildTiff(f));
                const Image im = ReadBack(dir / "odd.tif");
                EXPECT_EQ(im.result, bps);
                // Rebuilds the expected values from the stored fields. With the predictor, the sum
                // starts afresh at column 0 and is cut to the depth at each step; without it, the
                // stored field is the answer.
                for (int r = 0; r < height; ++r) {
                    std::uint64_t sum = 0;
                    for (int c = 0; c < width; ++c) {
                        const std::uint64_t s = stored[static_cast<std::size_t>(r * width + c)];
                        sum = predictor == 2 ? (c == 0 ? s : (sum + s) & mask) : s;
                        ASSERT_EQ(im.samples[static_cast<std::size_t>(r * width + c)], static_cast<double>(sum))
                            << "row " << r << " column " << c;
                    }
                }
            }
}

// Small layouts whose samples are easy to get wrong, each read back exactly.
TEST(OwnWriter, SmallLayoutsReadBack)
{
    struct Case {
        const char* name;
        bool bigEndian;
        std::vector<TiffTag> tags;
        std::vector<std::uint8_t> strip;
        std::vector<double> want;
    };
    // Traces: in the 1-bit case 0xA5 gives 1,0,1,0,0,1,0,1 and 0x7F adds 0,1; the second row is
    // eight zeros from 0x00 and then 0,1 from 0x40. In the predictor case the differences 100, 1,
    // 65535 give 100, 101 and 65636 - 65536 = 100. The last case would come out as -1 if the
    // sample were taken as signed.
    const std::vector<Case> cases = {
        // A 1-bit row of width 10 takes two bytes; the six low bits of the second byte are
        // not carried into the next row.
        {"1-bit rows start on a fresh byte", false, ImageTags(10, 2, 1, 1), {0xA5, 0x7F, 0x00, 0x40},
         {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"predictor wraps modulo the depth", true, With(ImageTags(3, 1, 16, 1), {Short(tifftag::Predictor, 2)}),
         {0x00, 100, 0x00, 1, 0xFF, 0xFF}, {100, 101, 100}},
        {"a full 32-bit sample is unsigned", false, ImageTags(1, 1, 32, 1), {0xFF, 0xFF, 0xFF, 0xFF}, {4294967295.0}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(dir / "s.tif", Build(c.tags, {c.strip}, c.bigEndian));
        // Comparing whole vectors also checks the number of samples, so a missing or extra row
        // fails as well.
        EXPECT_EQ(ReadBack(dir / "s.tif").samples, c.want);
    }
}

// Tag variants that the reader accepts, each read back to the same samples.
TEST(OwnWriter, AcceptedTagVariants)
{
    // Each case lists only what it adds to a common 2 by 3, 8-bit base built in the loop.
    struct Case {
        const char* name;
        std::vector<TiffTag> tags;
        std::vector<std::vector<std::uint8_t>> strips;
        bool stripTags;
    };
    const std::vector<std::uint8_t> all = {1, 2, 3, 4, 5, 6};
    // Strips of 2 rows each (one byte per sample, width 2, height 3 -> strips of 4 and 2).
    const std::vector<std::vector<std::uint8_t>> two = {{1, 2, 3, 4}, {5, 6}};
    // One row per strip. Three SHORT offsets need 6 bytes, more than the 4-byte value field of a
    // directory entry holds, so the table sits elsewhere in the file; two SHORTs still fit in the
    // field.
    const std::vector<std::vector<std::uint8_t>> three = {{1, 2}, {3, 4}, {5, 6}};
    // A rows-per-strip of 2^32-1 must mean one strip: rounding up as (3 + 2^32-1 - 1) / (2^32-1)
    // in 32 bits would wrap and give 0. The LONG variants hold values that matter only if the
    // wrong type is accepted; SamplesPerPixel 3 stored as SHORT is a fault. In the two-strip case,
    // offsets 8 and 12 with counts 4 and 2 cover the six bytes.
    std::vector<Case> cases = {
        {"rows per strip absent", {}, {all}, true},
        {"rows per strip 2^32-1", {Long(tifftag::RowsPerStrip, 0xFFFFFFFFu)}, {all}, true},
        {"rows per strip as short", {Short(tifftag::RowsPerStrip, 2)}, two, true},
        {"photometric 0", {Short(tifftag::PhotometricInterpretation, 0)}, {all}, true},
        {"photometric 3", {Short(tifftag::PhotometricInterpretation, 3)}, {all}, true},
        {"photometric 4", {Short(tifftag::PhotometricInterpretation, 4)}, {all}, true},
        {"samples per pixel as long is ignored", {Long(tifftag::SamplesPerPixel, 3)}, {all}, true},
        {"planar configuration 1", {Short(tifftag::PlanarConfiguration, 1)}, {all}, true},
        {"predictor as long is ignored", {Long(tifftag::Predictor, 7)}, {all}, true},
        {"fill order 1", {Short(tifftag::FillOrder, 1)}, {all}, true},
        {"compression 1", {Short(tifftag::Compression, 1)}, {all}, true},
        {"two strips, short offsets in the field",
         {Short(tifftag::RowsPerStrip, 2), Shorts(tifftag::StripOffsets, {8, 12}), Shorts(tifftag::StripByteCounts, {4, 2})}, two, false},
        {"three strips, short offsets elsewhere",
         {Short(tifftag::RowsPerStrip, 1), Shorts(tifftag::StripOffsets, {8, 10, 12}), Shorts(tifftag::StripByteCounts, {2, 2, 2})}, three, false},
        {"one strip, long offset in the field", {Long(tifftag::StripOffsets, 8), Long(tifftag::StripByteCounts, 6)}, {all}, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TiffTag> tags = {Long(tifftag::ImageWidth, 2), Long(tifftag::ImageLength, 3),
                                     Short(tifftag::BitsPerSample, 8)};
        bool hasPhotometric = false;
        // The photometric tag is required, so the base supplies 1 unless the case brings its own;
        // adding both would put the tag in the directory twice.
        for (const TiffTag& t : c.tags) hasPhotometric |= t.tag == tifftag::PhotometricInterpretation;
        if (!hasPhotometric) tags.push_back(Short(tifftag::PhotometricInterpretation, 1));
        tags.insert(tags.end(), c.tags.begin(), c.tags.end());
        WriteBytes(dir / "v.tif", Build(tags, c.strips, false, c.stripTags));
        // One expected result serves all cases. It also fixes that photometric 0, where zero means
        // white, does not invert the samples.
        EXPECT_EQ(ReadBack(dir / "v.tif").samples, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    }
}

// Checks that the text comes back byte for byte with a terminator added, wherever it is stored and
// whether or not the file's text ends in a null.
TEST(OwnWriter, DescriptionInTheFieldAndElsewhere)
{
    TempDir dir;
    // The lengths are 3, 4 and 6 bytes: the first two fit in the entry's value field, the third
    // does not. "abcd" fills the field with no null of its own. The explicit lengths keep the
    // final null inside the other two strings.
    for (const std::string& text : {std::string("ab\0", 3), std::string("abcd"), std::string("abcde\0", 6)}) {
        WriteBytes(dir / "d.tif", Build(With(ImageTags(1, 1, 8, 1), {Ascii(tifftag::ImageDescription, text)}), {{9}}));
        double** rows = nullptr;
        char* desc = nullptr;
        // Width and height may be null while rows are wanted. The image is 1 by 1, so rows[0] is
        // the single row to free below.
        ReadImageFile_Float((dir / "d.tif").c_str(), nullptr, nullptr, &rows, &desc);
        ASSERT_NE(desc, nullptr);
        // memcmp covers the null that is part of the stored text; a string comparison would stop
        // there. The next check is for the terminator one past the stored bytes.
        EXPECT_EQ(std::memcmp(desc, text.data(), text.size()), 0);
        EXPECT_EQ(desc[text.size()], 0);
        std::free(desc);
        std::free(rows[0]);
        std::free(rows);
    }
}

// With every output null only the header and the sample kind are read, so a file
// without a size is accepted; SampleFormat stored as LONG is ignored.
TEST(OwnWriter, NullOutputsOnlyTellTheSampleKind)
{
    TempDir dir;
    // The expected result is 0 for floats and the depth otherwise. An empty directory gives 1, the
    // default depth. The LONG SampleFormat of 3 would make the 16-bit file a float file if it were
    // honoured, but the result is 16.
    struct Case {
        std::vector<TiffTag> tags;
        int result;
    } cases[] = {
        {{Short(tifftag::SampleFormat, 3), Short(tifftag::BitsPerSample, 64)}, 0},
        {{Short(tifftag::BitsPerSample, 12)}, 12},
        {{}, 1},
        {{Long(tifftag::SampleFormat, 3), Short(tifftag::BitsPerSample, 16)}, 16},
        {{Short(tifftag::SampleFormat, 1)}, 1},
    };
    for (const Case& c : cases) {
        // No strips and no strip tags are written, which shows that this kind of call does not
        // look for them.
        WriteBytes(dir / "n.tif", Build(c.tags, {}, false, false));
        EXPECT_EQ(ReadImageFile_Float((dir / "n.tif").c_str(), nullptr, nullptr, nullptr, nullptr), c.result);
    }
}

// ---- faults and warnings, end to end on the built program ----------------------------

struct FaultCase {
    const char* name;
    // The complete file as it is written to disk, so a case can hold a malformed header as easily
    // as a built image.
    std::vector<std::uint8_t> bytes;
    std::string err;  // after "path : "; empty when the message has no path
    int status;
    // Stays empty for faults, since the program stops there. After a mere warning it goes on and
    // adds its own remark about integer input.
    std::string plainErr = "";  // appended after the reader's output
};

// Each case departs from a valid image in one respect and is given to the real program, so the
// exact wording on standard error and the exit status are checked together.
TEST(ReaderFaults, MessagesAndStatus)
{
    const auto u8 = ImageTags(2, 2, 8, 1);
    // These float images would need 16 bytes of strip data but get the 4 bytes of px. That does
    // not matter, as each float case is refused for its tags before the strips are read.
    const auto f32 = ImageTags(2, 2, 32, 3);
    const std::vector<std::vector<std::uint8_t>> px = {{1, 2, 3, 4}};
    std::vector<std::uint8_t> noIfd = {'I', 'I', 42, 0, 0, 0, 0, 0};
    // The big-endian offset 0, 0, 1, 0 is 256, far past the end of this 8-byte file.
    std::vector<std::uint8_t> farIfd = {'M', 'M', 0, 42, 0, 0, 1, 0};
    TiffTag wideCount = Long(tifftag::ImageWidth, 2);
    // The width itself is still 2; just the count is wrong for a single-valued tag, and the reader
    // then treats the size as missing.
    wideCount.count = 2;
    TiffTag rational = Longs(tifftag::StripOffsets, {8});
    // Keeps the offset 8 but under a type that the reader does not take for offsets, so the tag
    // counts as absent.
    rational.type = tifftype::Rational;
    // PackBits traces for the 4 samples: {1, 1, 2} is a literal of two bytes and leaves two
    // missing; 0xF7 repeats its byte 257 - 247 = 10 times, six too many; 0xFD repeats 257 - 253 =
    // 4 times, which fills the strip and leaves 0x80 unused. The surplus cases are warnings with
    // status 0, the shortage a fault.
    const std::vector<FaultCase> cases = {
        {"empty file", {}, "unexpected end of file.", 1},
        {"one byte", {'I'}, "unexpected end of file.", 1},
        {"bad first byte", {'X', 'X', 42, 0}, "bad magic number.", 1},
        {"mixed order bytes", {'I', 'M', 42, 0}, "bad magic number.", 1},
        {"version 43", {'I', 'I', 43, 0, 8, 0, 0, 0}, "bad magic number.", 1},
        {"header cut short", {'I', 'I', 42}, "unexpected end of file.", 1},
        {"directory offset 0", noIfd, "no image file directory.", 1},
        {"directory beyond the end", farIfd, "unexpected end of file.", 1},
        {"signed samples", Build(With(Without(u8, tifftag::SampleFormat), {Short(tifftag::SampleFormat, 2)}), px), "unknown sample format.", 1},
        {"zero bits", Build(With(Without(u8, tifftag::BitsPerSample), {Short(tifftag::BitsPerSample, 0)}), px), "bad bits per sample.", 1},
        {"64-bit integers", Build(With(Without(u8, tifftag::BitsPerSample), {Short(tifftag::BitsPerSample, 64)}), px), "bad bits per sample.", 1},
        {"16-bit floats", Build(With(Without(f32, tifftag::BitsPerSample), {Short(tifftag::BitsPerSample, 16)}), px), "bad bits per sample.", 1},
        {"float without depth", Build(Without(f32, tifftag::BitsPerSample), px), "bad bits per sample.", 1},
        {"width absent", Build(Without(u8, tifftag::ImageWidth), px), "missing image size.", 1},
        {"width count 2", Build(With(Without(u8, tifftag::ImageWidth), {wideCount}), px), "missing image size.", 1},
        {"height 0", Build(With(Without(u8, tifftag::ImageLength), {Long(tifftag::ImageLength, 0)}), px), "missing image size.", 1},
        {"width 2^31", Build(With(Without(u8, tifftag::ImageWidth), {Long(tifftag::ImageWidth, 0x80000000u)}), px), "too large image size.", 1},
        {"height 2^32-1", Build(With(Without(u8, tifftag::ImageLength), {Long(tifftag::ImageLength, 0xFFFFFFFFu)}), px), "too large image size.", 1},
        {"compression 7", Build(With(u8, {Short(tifftag::Compression, 7)}), px), "unknown image compression method.", 1},
        {"photometric absent", Build(Without(u8, tifftag::PhotometricInterpretation), px), "bad photometric interpretation.", 1},
        {"photometric RGB", Build(With(Without(u8, tifftag::PhotometricInterpretation), {Short(tifftag::PhotometricInterpretation, 2)}), px), "bad photometric interpretation.", 1},
        {"photometric 5", Build(With(Without(u8, tifftag::PhotometricInterpretation), {Short(tifftag::PhotometricInterpretation, 5)}), px), "bad photometric interpretation.", 1},
        {"photometric as long", Build(With(Without(u8, tifftag::PhotometricInterpretation), {Long(tifftag::PhotometricInterpretation, 1)}), px), "bad photometric interpretation.", 1},
        {"fill order 3", Build(With(u8, {Short(tifftag::FillOrder, 3)}), px), "unknown fill order.", 1},
        {"three samples", Build(With(u8, {Short(tifftag::SamplesPerPixel, 3)}), px), "bad samples per pixel.", 1},
        {"rows per strip 0", Build(With(u8, {Long(tifftag::RowsPerStrip, 0)}), px), "bad rows per strip.", 1},
        {"planar 2", Build(With(u8, {Short(tifftag::PlanarConfiguration, 2)}), px), "bad planar configuration.", 1},
        {"float predictor", Build(With(f32, {Short(tifftag::Predictor, 2)}), px), "unapplicable differencing predictor.", 1},
        {"predictor 3", Build(With(u8, {Short(tifftag::Predictor, 3)}), px), "unknown differencing predictor.", 1},
        {"offsets absent", Build(With(u8, {Long(tifftag::StripByteCounts, 4)}), px, false, false), "missing strip offset.", 1},
        {"offsets rational", Build(With(u8, {rational, Long(tifftag::StripByteCounts, 4)}), px, false, false), "missing strip offset.", 1},
        {"counts absent", Build(With(u8, {Long(tifftag::StripOffsets, 8)}), px, false, false), "missing strip bytes count.", 1},
        {"offsets count 2", Build(With(u8, {Longs(tifftag::StripOffsets, {8, 8}), Long(tifftag::StripByteCounts, 4)}), px, false, false),
         "bad number of strip offset.", 1},
        {"counts count 2", Build(With(u8, {Long(tifftag::StripOffsets, 8), Shorts(tifftag::StripByteCounts, {2, 2})}), px, false, false),
         "bad number of strip bytes count.", 1},
        {"strip one byte short", Build(With(u8, {Long(tifftag::StripOffsets, 8), Long(tifftag::StripByteCounts, 3)}), px, false, false), "too few codes.", 1},
        {"strip beyond the end", Build(With(u8, {Long(tifftag::StripOffsets, 4000), Long(tifftag::StripByteCounts, 4)}), px, false, false),
         "unexpected end of file.", 1},
        {"strip with a spare byte", Build(u8, {{1, 2, 3, 4, 5}}), "too many codes (warning).", 0,
         "integer TIFF (warning).\n"},
        {"packbits short", Build(With(u8, {Short(tifftag::Compression, 32773)}), {{1, 1, 2}}), "MPB too few codes.", 1},
        {"packbits run too long", Build(With(u8, {Short(tifftag::Compression, 32773)}), {{0xF7, 5}}), "MPB too many data (warning).", 0,
         "integer TIFF (warning).\n"},
        {"packbits spare code", Build(With(u8, {Short(tifftag::Compression, 32773)}), {{0xFD, 5, 0x80}}), "MPB too many code (warning).", 0,
         "integer TIFF (warning).\n"},
    };
    TempDir dir;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "f.tif";
        WriteBytes(path, c.bytes);
        const RunResult r = RunProgram({BRALITH_PATH, path});
        EXPECT_EQ(r.err, path + " : " + c.err + "\n" + c.plainErr);
        EXPECT_EQ(r.status, c.status);
        // A fault must leave standard output empty, so that no partial result is taken for a whole
        // one. For warnings the output is not checked here.
        if (c.status == 1) {
            EXPECT_EQ(r.out, "");
        }
    }
    // A path that was never created; it is kept out of the table because each case there writes
    // its file first.
    const RunResult missing = RunProgram({BRALITH_PATH, dir / "none.tif"});
    EXPECT_EQ(missing.err, dir / "none.tif" + " : file not found.\n");
    EXPECT_EQ(missing.status, 1);
}

// bralith asks for no description, so only a reader that wants one reports a bad one.
TEST(ReaderFaults, DescriptionBeyondTheEnd)
{
    TempDir dir;
    const std::string path = dir / "d.tif";
    // The entry claims 9 characters at offset 5000, beyond the end of this small file, while the
    // image itself is valid.
    WriteBytes(path, Build(With(ImageTags(2, 1, 8, 1), {TiffTag{tifftag::ImageDescription, tifftype::Ascii, 9, {}, 5000}}), {{1, 2}}));
    EXPECT_EQ(RunProgram({BRALITH_PATH, path}).status, 0);
    char* desc = nullptr;
    // The reader ends the process on this fault, so the call runs in a child process and the test
    // carries on. The last argument is a pattern looked for in the child's standard error.
    EXPECT_EXIT(ReadImageFile_Float(path.c_str(), nullptr, nullptr, nullptr, &desc), ::testing::ExitedWithCode(1),
                "d.tif : missing image description.");
}

// A header that asks for more memory than can ever be had ends with the design's memory
// message, or, when the system grants the request, with the file running out.
TEST(ReaderFaults, HugeSizeFromATinyFileEndsCleanly)
{
    TempDir dir;
    const std::string path = dir / "huge.tif";
    // Tag 257 is ImageLength, so both size tags are removed before the new ones go in. A row of
    // 2^31 - 1 doubles takes almost 16 GiB, and three rows are declared over one byte of data.
    WriteBytes(path, Build(With(Without(Without(ImageTags(1, 1, 8, 1), tifftag::ImageWidth), 257),
                                {Long(tifftag::ImageWidth, 0x7FFFFFFFu), Long(tifftag::ImageLength, 3)}),
                           {{1}}));
    const RunResult r = RunProgram({BRALITH_PATH, path});
    EXPECT_EQ(r.status, 1);
    // Both endings are accepted because the outcome depends on how much memory the system is
    // willing to promise.
    EXPECT_TRUE(r.err == path + " : no allocatable memory for cell.\n" || r.err == path + " : too few codes.\n")
        << r.err;
}


// bralith under a time limit, so that a read that hangs or drags on fails the test instead
// of stalling it (timeout's own status 124 then shows in place of the program's).
RunResult RunBralith(const std::vector<std::string>& args, int seconds = 20)
{
    // When the program ends in time, timeout passes its exit status on, so callers can compare the
    // status just as after a direct run.
    std::vector<std::string> argv = {"/usr/bin/timeout", std::to_string(seconds), BRALITH_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// The reader seeks, so a FIFO or a directory is refused as a file that cannot be opened;
// a FIFO without a writer used to block the open forever.
TEST(ReaderFaults, OnlyARegularFileIsRead)
{
    TempDir dir;
    // No process opens the other end, so a plain blocking open for reading would wait here until
    // the time limit.
    ASSERT_EQ(mkfifo((dir / "fifo.tif").c_str(), 0600), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir / "dir.tif"));
    for (const std::string name : {"fifo.tif", "dir.tif"}) {
        SCOPED_TRACE(name);
        const RunResult r = RunBralith({dir / name}, 10);
        // The message is the same as for a path that does not exist.
        EXPECT_EQ(r.err, dir / name + " : file not found.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

// Headers of a few hundred bytes that declare far more than their strips can decode into,
// even at the compression's largest ratio: the read ends at once with the fault of the
// strip that runs dry, where it used to take gigabytes and minutes for the rows first.
TEST(ReaderFaults, DeclaredSizeBeyondWhatTheFileCanDeliver)
{
    // The largest size the reader lets through: 2^31 is already reported as too large, so these
    // files get past the size check and reach the strips.
    constexpr std::uint32_t tall = 0x7FFFFFFF;
    const auto packBits = Short(tifftag::Compression, 32773);
    const auto lzw = Short(tifftag::Compression, 5);
    // Every row its own strip: 2^31 − 1 offsets and counts claimed, 4 bytes each, at 8.
    const TiffTag manyOffsets{tifftag::StripOffsets, tifftype::Long, tall, {}, 8};
    const TiffTag manyCounts{tifftag::StripByteCounts, tifftype::Long, tall, {}, 8};
    // The code 0x81 repeats its byte 257 - 129 = 128 times, the most that two bytes can yield. 49
    // such runs give 6272 of the 6400 samples, exactly one row short.
    std::vector<std::uint8_t> longestRuns;  // 49 runs of 128 copies for 50 rows of 128
    for (int k = 0; k < 49; ++k) longestRuns.insert(longestRuns.end(), {0x81, 7});
    // In the LZW case the 9-bit codes are clear (256), one literal (65) and end of data (257), so
    // a single sample is decoded. The float case holds 8 bytes, again one sample. In the last two
    // cases, the strip tables or the strip lie past the end, and that is reported instead of a
    // shortage of codes.
    const std::vector<FaultCase> cases = {
        {"uncompressed, 2^31 - 1 rows", Build(ImageTags(1, tall, 8, 1), {{7}}), "too few codes.", 1},
        {"uncompressed, 2^31 - 1 columns", Build(ImageTags(tall, 3, 8, 1), {{7}}), "too few codes.", 1},
        {"64-bit floats, 2^31 - 1 rows", Build(ImageTags(1, tall, 64, 3), {{0, 0, 0, 0, 0, 0, 0, 0}}),
         "too few codes.", 1},
        {"PackBits, one longest run", Build(With(ImageTags(1, tall, 8, 1), {packBits}), {{0x81, 5}}),
         "MPB too few codes.", 1},
        {"PackBits at its largest ratio, one run short", Build(With(ImageTags(128, 50, 8, 1), {packBits}), {longestRuns}),
         "MPB too few codes.", 1},
        {"LZW, one code", Build(With(ImageTags(1, tall, 8, 1), {lzw}), {PackCodes({{256, 9}, {65, 9}, {257, 9}})}),
         "LZW unexpected end of code.", 1},
        {"a strip per row, tables past the end",
         Build(With(ImageTags(1, tall, 8, 1), {Long(tifftag::RowsPerStrip, 1), manyOffsets, manyCounts}), {{7}}, false,
               false),
         "unexpected end of file.", 1},
        {"the strip past the end",
         Build(With(ImageTags(1, tall, 8, 1), {Long(tifftag::StripOffsets, 100000), Long(tifftag::StripByteCounts, 4)}),
               {}, false, false),
         "unexpected end of file.", 1},
    };
    TempDir dir;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "big.tif";
        WriteBytes(path, c.bytes);
        // Guards the premise of the test: a file that grew large could no longer show that the
        // reader judges by the bytes at hand.
        ASSERT_LT(c.bytes.size(), 400u);
        const RunResult r = RunBralith({path});
        EXPECT_EQ(r.err, path + " : " + c.err + "\n" + c.plainErr);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
    }

    // The same runs at full length are read: the bound is the largest ratio, not less.
    longestRuns.insert(longestRuns.end(), {0x81, 7});
    // With the fiftieth run added, 100 bytes decode to exactly 50 * 128 = 6400 samples. A bound
    // that was too strict would refuse this valid file.
    const std::string path = dir / "runs.tif";
    WriteBytes(path, Build(With(ImageTags(128, 50, 8, 1), {packBits}), {longestRuns}));
    const Image im = ReadBack(path);
    EXPECT_EQ(im.samples, std::vector<double>(128 * 50, 7.0));
}

// A description claiming 4 GiB in a file of a hundred bytes is missing, without the
// memory for it being asked for first (under a 1 GiB address-space limit the request
// itself would fail with the memory message).
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory does not fit such a limit
TEST(ReaderFaults, DescriptionLongerThanTheFile)
{
    TempDir dir;
    const std::string path = dir / "d.tif";
    // The offset 8 lies inside the file, so the claimed length alone is at fault.
    WriteBytes(path, Build(With(ImageTags(2, 1, 8, 1), {TiffTag{tifftag::ImageDescription, tifftype::Ascii, 0xFFFFFFFFu, {}, 8}}),
                           {{1, 2}}));
    // Sets the limit and then reads. It is called just inside the death test, whose child process
    // takes the limit with it; applied to the test process itself, it would hamper the tests that
    // follow.
    const auto readWithinOneGiB = [&] {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
        setrlimit(RLIMIT_AS, &limit);
        char* desc = nullptr;
        ReadImageFile_Float(path.c_str(), nullptr, nullptr, nullptr, &desc);
    };
    // The message tells the two outcomes apart: asking for the memory first would fail under the
    // limit with different words. A call that returned normally would fail the test too.
    EXPECT_EXIT(readWithinOneGiB(), ::testing::ExitedWithCode(1), "d.tif : missing image description.");
}
#endif

// Files with two faults: the one the reader checks first is reported, in the order of the
// header, the tags, the strip tables and the strips.
TEST(ReaderFaults, FirstOfTwoFaultsWins)
{
    const auto u8 = ImageTags(2, 2, 8, 1);
    const std::vector<std::vector<std::uint8_t>> px = {{1, 2, 3, 4}};
    // Replaces tags instead of appending them, so that the directory keeps one entry for each and
    // the fault comes from the value, not from a duplicate.
    const auto set = [](std::vector<TiffTag> base, std::initializer_list<TiffTag> tags) {
        for (const TiffTag& t : tags) base = With(Without(base, t.tag), {t});
        return base;
    };
    // Writes just the strip tags a case names, with the pixels at offset 8. Leaving out offsets or
    // counts is then a fault of its own.
    const auto noStripTags = [&](std::vector<TiffTag> tags) { return Build(tags, px, false, false); };
    const TiffTag offsets = Long(tifftag::StripOffsets, 8);
    const TiffTag counts = Long(tifftag::StripByteCounts, 4);
    // The pairs form a chain: the second fault of one is mostly the first of the next, so together
    // they pin the whole order of the checks. Moving one check in the reader changes which message
    // a pair gives. A size may be faulty in two ways, and a missing one is reported before one
    // that is too large.
    const std::vector<FaultCase> cases = {
        {"sample format, then bits", Build(set(u8, {Short(tifftag::SampleFormat, 2), Short(tifftag::BitsPerSample, 0)}), px),
         "unknown sample format.", 1},
        {"bits, then size", Build(Without(set(u8, {Short(tifftag::BitsPerSample, 0)}), tifftag::ImageWidth), px),
         "bad bits per sample.", 1},
        {"missing width, then too large height",
         Build(Without(set(u8, {Long(tifftag::ImageLength, 0xFFFFFFFFu)}), tifftag::ImageWidth), px),
         "missing image size.", 1},
        {"too large size, then compression",
         Build(set(u8, {Long(tifftag::ImageWidth, 0x80000000u), Short(tifftag::Compression, 7)}), px),
         "too large image size.", 1},
        {"compression, then photometric",
         Build(Without(set(u8, {Short(tifftag::Compression, 7)}), tifftag::PhotometricInterpretation), px),
         "unknown image compression method.", 1},
        {"photometric, then fill order",
         Build(set(u8, {Short(tifftag::PhotometricInterpretation, 2), Short(tifftag::FillOrder, 3)}), px),
         "bad photometric interpretation.", 1},
        {"fill order, then samples per pixel",
         Build(set(u8, {Short(tifftag::FillOrder, 3), Short(tifftag::SamplesPerPixel, 3)}), px), "unknown fill order.", 1},
        {"samples per pixel, then rows per strip",
         Build(set(u8, {Short(tifftag::SamplesPerPixel, 3), Long(tifftag::RowsPerStrip, 0)}), px),
         "bad samples per pixel.", 1},
        {"rows per strip, then planar configuration",
         Build(set(u8, {Long(tifftag::RowsPerStrip, 0), Short(tifftag::PlanarConfiguration, 2)}), px),
         "bad rows per strip.", 1},
        {"planar configuration, then predictor",
         Build(set(u8, {Short(tifftag::PlanarConfiguration, 2), Short(tifftag::Predictor, 3)}), px),
         "bad planar configuration.", 1},
        {"predictor, then strip offsets", noStripTags(set(u8, {Short(tifftag::Predictor, 3), counts})),
         "unknown differencing predictor.", 1},
        {"strip offsets, then strip counts", noStripTags(set(u8, {Longs(tifftag::StripByteCounts, {4, 4})})),
         "missing strip offset.", 1},
        {"strip counts, then the strip", noStripTags(set(u8, {offsets, Longs(tifftag::StripByteCounts, {3, 3})})),
         "bad number of strip bytes count.", 1},
        {"strip tables, then a size the file cannot hold",
         noStripTags(set(u8, {Long(tifftag::ImageLength, 0x7FFFFFFF), offsets})), "missing strip bytes count.", 1},
    };
    TempDir dir;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "two.tif";
        WriteBytes(path, c.bytes);
        const RunResult r = RunBralith({path});
        // The whole of standard error is compared, so reporting the second fault as well would
        // also fail.
        EXPECT_EQ(r.err, path + " : " + c.err + "\n");
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace
