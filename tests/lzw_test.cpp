// The LZW strip decoder on hand-made code streams (each a one-row 8-bit image), and on a
// large image written by libtiff that runs the table full and clears it.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "process.h"
#include "rif_f.h"
#include "tiff_writer.h"

namespace {

// Each decoder case packs codes into a strip, wraps the strip in a small TIFF, writes it to a
// temporary directory and reads it back. The clean cases compare the samples returned by the
// in-process reader, then check the program's error output; the faulty ones judge the program by
// its exact message and exit status. CodeStream tracks code widths as an encoder would, so calls
// must follow stream order, and raw() steps outside that tracking to plant wrong codes or widths.
// The last test takes its strips from libtiff instead, so the decoder is also checked against an
// independent encoder.
constexpr int kClear = 256;
// Codes 0 to 255 stand for single bytes and 256 and 257 are reserved, so the first string a stream
// can define is 258.
constexpr int kEnd = 257;

// Codes with the widths a writer uses: 9 bits after a Clear, one more bit once the next
// code to be defined reaches 511, 1023 and 2047.
class CodeStream {
public:
    // Stores the code at the current width before updating the state, so a Clear is still written
    // at the old width and the 9 bits start with the code after it.
    CodeStream& add(int code)
    {
        codes_.push_back({code, width_});
        if (code == kClear) {
            width_ = 9;
            afterClear_ = true;
        } else if (afterClear_) {
            // The first code after a Clear has no predecessor to join with, so it defines nothing
            // and the count restarts at 258. Repeated Clears stay in the branch above.
            afterClear_ = false;
            next_ = 258;
        } else if (code != kEnd) {
            ++next_;
            // The width grows one code early: at 9 bits the limit is 511, not 512. It stops at 12
            // bits, the longest code TIFF LZW has.
            if (next_ == (1 << width_) - 1 && width_ < 12) ++width_;
        }
        return *this;
    }
    // Leaves width_, next_ and afterClear_ alone, so an add() that follows behaves as if this code
    // had not been written.
    CodeStream& raw(int code, int width)
    {
        codes_.push_back({code, width});
        return *this;
    }
    int width() const { return width_; }
    std::vector<std::uint8_t> bytes() const { return PackCodes(codes_); }

private:
    std::vector<std::pair<int, int>> codes_;
    int width_ = 9;
    int next_ = 258;
    // Starts true so that a stream without a leading Clear is counted like one that has it.
    bool afterClear_ = true;
};

// Compression 5 is LZW. Fill order 1 puts the first bit of the stream in the high bit of a byte, 2
// in the low bit.
std::vector<std::uint8_t> LzwImage(int width, std::vector<std::uint8_t> strip, int fill = 1)
{
    TiffFile f;
    f.tags = ImageTags(static_cast<std::uint32_t>(width), 1, 8, 1);
    f.tags.push_back(Short(tifftag::Compression, 5));
    f.tags.push_back(Short(tifftag::FillOrder, static_cast<std::uint32_t>(fill)));
    f.strips = {std::move(strip)};
    return BuildTiff(f);
}

std::vector<double> ReadRow(const std::string& path)
{
    int w = 0;
    int h = 0;
    double** rows = nullptr;
    ReadImageFile_Float(path.c_str(), &w, &h, &rows, nullptr);
    // The row is copied before the buffers go; the caller of the reader frees each row and then
    // the array of row pointers. At least one row must exist.
    std::vector<double> row(rows[0], rows[0] + w);
    for (int r = 0; r < h; ++r) std::free(rows[r]);
    std::free(rows);
    return row;
}

// Moves bit k to bit 7 - k, so 0x80, the first byte of a stream that opens with a 9-bit Clear,
// becomes 0x01.
std::uint8_t Reverse(std::uint8_t b)
{
    std::uint8_t r = 0;
    for (int k = 0; k < 8; ++k)
        if (b & (1 << k)) r = static_cast<std::uint8_t>(r | (1 << (7 - k)));
    return r;
}

struct Decoded {
    const char* name;
    std::vector<std::uint8_t> strip;
    // The expected samples; their number is also the width of the image, so a case cannot ask for
    // more or less than it lists.
    std::vector<double> bytes;
    int fill = 1;
};

// Streams that decode cleanly: the samples, and no warning from the end of the strip.
TEST(LzwDecode, CleanStreams)
{
    std::vector<Decoded> cases;
    // 66 defines 258 as the bytes 65 66, so the code 258 repeats the pair.
    const auto abab = CodeStream().add(kClear).add(65).add(66).add(258).add(kEnd).bytes();
    ASSERT_EQ(abab.size(), 6u);  // 45 bits
    cases.push_back({"45-bit example", abab, {65, 66, 65, 66}});
    std::vector<std::uint8_t> reversed = abab;
    for (auto& b : reversed) b = Reverse(b);
    cases.push_back({"fill order 2", reversed, {65, 66, 65, 66}, 2});
    // 258 arrives before its entry is complete. It must be the previous string plus that string's
    // own first byte, here 65 65, which makes three samples in all.
    cases.push_back({"code about to be defined",
                     CodeStream().add(kClear).add(65).add(258).add(kEnd).bytes(), {65, 65, 65}});
    cases.push_back({"no leading clear", CodeStream().add(65).add(66).add(kEnd).bytes(), {65, 66}});
    cases.push_back({"two clears", CodeStream().add(kClear).add(kClear).add(7).add(kEnd).bytes(), {7}});
    // The second Clear forgets the old 258 (1 2), so the later 258 means 3 3.
    cases.push_back({"clear in the middle",
                     CodeStream().add(kClear).add(1).add(2).add(kClear).add(3).add(258).add(kEnd).bytes(),
                     {1, 2, 3, 3, 3}});
    {
        // The first code and 253 more define 258 .. 510 at 9 bits; the next is 10 bits.
        CodeStream s;
        s.add(kClear);
        std::vector<double> want;
        for (int k = 0; k < 254; ++k) {
            s.add(k);
            want.push_back(k);
        }
        EXPECT_EQ(s.width(), 10);
        // Copied here so that both cases share the prefix of 254 codes and differ only in what
        // follows the change of width.
        CodeStream wide = s;
        s.add(300).add(kEnd);  // 300 = the bytes of codes 42 and 43
        std::vector<double> w1 = want;
        w1.push_back(42);
        w1.push_back(43);
        cases.push_back({"width grows after code 510", s.bytes(), w1});
        wide.add(65).raw(kEnd, 9);
        std::vector<double> w2 = want;
        w2.push_back(65);
        cases.push_back({"9-bit end code after the width grew", wide.bytes(), w2});
    }
    {
        // Each code the one about to be defined: strings of 1, 2, 3, ... bytes, about 750
        // bytes out per byte stored, which the reader must not mistake for a header that
        // declares more than its strip can hold.
        CodeStream s;
        s.add(kClear).add(0);
        // Code 258 stands for 2 bytes and 2256 for 2000, so with the first single byte the total
        // is 1 + 2 + ... + 2000 = 2001000 samples in one row.
        for (int code = 258; code < 2257; ++code) s.add(code);
        s.add(kEnd);
        cases.push_back({"longest strings", s.bytes(), std::vector<double>(2000 * 2001 / 2, 0.0)});
    }
    TempDir dir;
    for (const Decoded& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "l.tif";
        WriteBytes(path, LzwImage(static_cast<int>(c.bytes.size()), c.strip, c.fill));
        EXPECT_EQ(ReadRow(path), c.bytes);
        // The one-sample case, "two clears", is checked through the reader alone.
        if (c.bytes.size() >= 2) {
            const RunResult r = RunProgram({BRALITH_PATH, path});
            // An exact match, so an LZW warning about the end of the strip would fail the case.
            EXPECT_EQ(r.err, "integer TIFF (warning).\n");
            EXPECT_EQ(r.status, 0);
        }
    }
}

struct Fault {
    const char* name;
    // Set apart from the stream, because many cases depend on the codes giving fewer or more bytes
    // than the row needs.
    int width;
    std::vector<std::uint8_t> strip;
    std::string message;  // fatal (with full stop) or warning
    int byteCount = -1;   // StripByteCounts when not the strip's size
};

TEST(LzwDecode, FaultsAndWarnings)
{
    CodeStream full;
    full.add(kClear).add(0);
    // These 3838 codes define 258 to 4095, the whole table, so the 65 after them has no entry left
    // to define. Each gives one byte, 3839 with the first, so a row of 5000 is still unfinished
    // when the fault comes.
    for (int k = 0; k < 4096 - 258; ++k) full.add(k % 256);
    full.add(65);
    const auto stray = [] {
        // Four 9-bit codes fill 36 bits, or 5 bytes; the added zero is a sixth byte, beyond the
        // one that holds the End code.
        auto b = CodeStream().add(kClear).add(65).add(66).add(kEnd).bytes();
        b.push_back(0);
        return b;
    }();
    const std::vector<Fault> cases = {
        {"first code above 255", 2, CodeStream().raw(300, 9).add(65).bytes(), "LZW bad code after clear code."},
        {"code after clear above 255", 2, CodeStream().add(kClear).raw(300, 9).bytes(),
         "LZW bad code after clear code."},
        {"code beyond the next", 3, CodeStream().add(kClear).add(65).add(300).add(kEnd).bytes(), "LZW bad code."},
        {"table full", 5000, full.bytes(), "LZW missing clear code."},
        {"end before the rows", 3, CodeStream().add(kClear).add(65).add(kEnd).bytes(), "LZW unexpected end of code."},
        {"budget spent", 2, CodeStream().add(kClear).add(65).add(66).add(kEnd).bytes(), "LZW too few codes.", 2},
        {"file ends first", 2, CodeStream().add(kClear).add(65).bytes(), "unexpected end of file.", 100},
        {"stray byte after the end", 2, stray, "LZW too many code (warning)."},
        {"string longer than needed", 2, CodeStream().add(kClear).add(65).add(258).add(kEnd).bytes(),
         "LZW too many data (warning)."},
        {"no end code", 2, CodeStream().add(kClear).add(65).add(66).bytes(), "LZW missing end of code (warning)."},
    };
    TempDir dir;
    for (const Fault& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "l.tif";
        TiffFile f;
        f.tags = ImageTags(static_cast<std::uint32_t>(c.width), 1, 8, 1);
        f.tags.push_back(Short(tifftag::Compression, 5));
        f.strips = {c.strip};
        if (c.byteCount >= 0) {
            f.tags.push_back(Long(tifftag::StripByteCounts, static_cast<std::uint32_t>(c.byteCount)));
            // Offset 8 is the first byte after the TIFF header, so the case with a count of 2
            // relies on BuildTiff placing the strip there. Those 16 bits hold the Clear and only 7
            // bits of the next code. This tag must be pushed last, since the code below replaces
            // tags.back().
            f.tags.push_back(Long(tifftag::StripOffsets, 8));
        }
        std::vector<std::uint8_t> bytes = BuildTiff(f);
        if (c.byteCount > static_cast<int>(c.strip.size())) {
            // The strip goes at the very end, so the file runs out before the budget.
            f.strips = {};
            f.stripTags = false;
            // The first build only measures the file without its strip. That size becomes the
            // offset, and the second build has the same length because just the tag's value
            // changes, so the appended strip starts exactly there.
            bytes = BuildTiff(f);
            f.tags.back() = Long(tifftag::StripOffsets, static_cast<std::uint32_t>(bytes.size()));
            bytes = BuildTiff(f);
            bytes.insert(bytes.end(), c.strip.begin(), c.strip.end());
        }
        WriteBytes(path, bytes);
        const RunResult r = RunProgram({BRALITH_PATH, path});
        // The ending of the message decides the outcome: a warning lets the run go on to its usual
        // line and status 0, while a fatal fault must leave its own line alone and status 1.
        const bool warning = c.message.ends_with("(warning).");
        if (warning) {
            EXPECT_EQ(r.err, path + " : " + c.message + "\ninteger TIFF (warning).\n");
            EXPECT_EQ(r.status, 0);
        } else {
            EXPECT_EQ(r.err, path + " : " + c.message + "\n");
            EXPECT_EQ(r.status, 1);
        }
    }
}

// A libtiff-written image large enough to run the code table full several times.
TEST(LzwDecode, LargeLibtiffImageWithTableResets)
{
    const int width = 512;
    const int height = 64;
    // A fixed seed gives the same image on every run. The random low values compress poorly, which
    // fills the table quickly.
    std::mt19937 gen(5);
    std::vector<std::uint8_t> v(static_cast<std::size_t>(width * height));
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<std::uint8_t>(k % 7 == 0 ? 9 : gen() % 16);
    TempDir dir;
    const std::string path = dir / "big.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // 64 rows do not divide by 40, so the second strip is a short one of 24 rows, and the decoder
    // has to start afresh for it.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 40);
    for (int r = 0; r < height; ++r)
        ASSERT_EQ(TIFFWriteScanline(tif, v.data() + static_cast<std::size_t>(r * width), static_cast<std::uint32_t>(r), 0), 1);
    TIFFClose(tif);
    int w = 0;
    int h = 0;
    double** rows = nullptr;
    EXPECT_EQ(ReadImageFile_Float(path.c_str(), &w, &h, &rows, nullptr), 8);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c)
            ASSERT_EQ(rows[r][c], v[static_cast<std::size_t>(r * width + c)]) << r << "," << c;
        std::free(rows[r]);
    }
    std::free(rows);
    const RunResult run = RunProgram({BRALITH_PATH, path, "0", "3"});
    EXPECT_EQ(run.err, "integer TIFF (warning).\n");
}

}  // namespace
