// Tests of the float TIFF writer. Built a second time with SIF_STORE_CHILD as a tiny program
// that stores one generated image, so that standard output and fatal endings can be seen
// from outside the process.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sif_f_fast.h"

namespace {

// The sample at column x of row y of every generated test image.
float SampleAt(int64_t x, int64_t y)
{
    return static_cast<float>(std::sin(0.37 * static_cast<double>(x) + 1.3 * static_cast<double>(y)) * 100.0);
}

}  // namespace

#ifdef SIF_STORE_CHILD

// sif_store_child PATH WIDTH HEIGHT DESC [shared]
// DESC is "none", "own" (SIF_F_desc) or "text:..." ; with "shared" every row is the same
// block, which lets a huge image be described without the memory behind it. Prints "end"
// on standard output once the writer has returned.
int main(int argc, char** argv)
{
    if (argc < 5) return 2;
    const int32_t width = static_cast<int32_t>(std::atol(argv[2]));
    const int32_t height = static_cast<int32_t>(std::atol(argv[3]));
    const std::string mode = argv[4];
    const bool shared = argc > 5 && std::string(argv[5]) == "shared";
    std::vector<float> block(static_cast<size_t>(width) * (shared ? 1 : static_cast<size_t>(height)));
    std::vector<const float*> rows(static_cast<size_t>(height));
    for (int64_t y = 0; y < height; ++y) {
        float* row = block.data() + (shared ? 0 : y * width);
        rows[static_cast<size_t>(y)] = row;
        if (!shared || y == 0)
            for (int64_t x = 0; x < width; ++x) row[x] = SampleAt(x, y);
    }
    const char* desc = mode == "none" ? nullptr : mode == "own" ? SIF_F_desc : argv[4] + 5;
    StoreImageFile_Float(argv[1], width, height, rows.data(), desc);
    std::fputs("end\n", stdout);
    return 0;
}

#else

#include <gtest/gtest.h>
#include <tiffio.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include "process.h"

#include <sys/stat.h>

namespace {

struct Image {
    int32_t width = 0, height = 0;
    std::vector<float> samples;  // row after row
    std::vector<const float*> rows;

    Image(int32_t w, int32_t h, std::vector<float> s) : width(w), height(h), samples(std::move(s))
    {
        for (int32_t y = 0; y < h; ++y) rows.push_back(samples.data() + static_cast<size_t>(y) * w);
    }
};

Image Generated(int32_t w, int32_t h)
{
    std::vector<float> s;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) s.push_back(SampleAt(x, y));
    return Image(w, h, std::move(s));
}

void Put16(std::string& b, uint32_t v)
{
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string& b, uint32_t v)
{
    Put16(b, v & 0xffff);
    Put16(b, v >> 16);
}

uint32_t Get32(const std::string& b, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
}

// The file the writer should produce, assembled from the layout description: header,
// samples, a directory of (tag, type, count, value) entries, and a long text behind it.
std::string ExpectedFile(const Image& im, const std::optional<std::string>& desc, float mn, float mx)
{
    const uint32_t D = static_cast<uint32_t>(im.samples.size() * 4);
    std::string b = "II";
    Put16(b, 42);
    Put32(b, 8 + D);
    for (float v : im.samples) Put32(b, std::bit_cast<uint32_t>(v));

    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::string value;  // exactly 4 bytes
    };
    auto num = [](uint32_t v) { std::string s; Put32(s, v); return s; };
    const uint32_t len = desc ? static_cast<uint32_t>(desc->size() + 1) : 0;
    std::vector<Entry> entries = {{256, 4, 1, num(im.width)}, {257, 4, 1, num(im.height)}, {258, 3, 1, num(32)},
                                  {259, 3, 1, num(1)},        {262, 3, 1, num(1)}};
    if (desc) {
        std::string field = len > 4 ? num(D + 182) : *desc + std::string(4 - desc->size(), '\0');
        entries.push_back({270, 2, len, field});
    }
    for (Entry e : std::vector<Entry>{{273, 4, 1, num(8)},
                                      {277, 3, 1, num(1)},
                                      {278, 4, 1, num(im.height)},
                                      {279, 4, 1, num(D)},
                                      {284, 3, 1, num(1)},
                                      {339, 3, 1, num(3)},
                                      {340, 11, 1, num(std::bit_cast<uint32_t>(mn))},
                                      {341, 11, 1, num(std::bit_cast<uint32_t>(mx))}})
        entries.push_back(e);
    Put16(b, static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        Put16(b, e.tag);
        Put16(b, e.type);
        Put32(b, e.count);
        b += e.value;
    }
    Put32(b, 0);
    if (len > 4) b += *desc + std::string(1, '\0');
    return b;
}

std::string Store(const TempDir& dir, const Image& im, const char* desc)
{
    const std::string path = dir / "image.tif";
    StoreImageFile_Float(path.c_str(), im.width, im.height, im.rows.data(), desc);
    return ReadFileBytes(path);
}

// The worked example of the format: one sample of 2.5 with the min/max description.
TEST(StoreImageFile_Float, OneSampleWithOwnDescription)
{
    TempDir dir;
    const Image im(1, 1, {2.5f});
    const std::string b = Store(dir, im, SIF_F_desc);
    EXPECT_STREQ(SIF_F_desc, "2.500000\t2.500000");
    ASSERT_EQ(b.size(), 204u);
    EXPECT_EQ(b.substr(0, 4), std::string("II\x2a\0", 4));
    EXPECT_EQ(Get32(b, 4), 12u);                    // directory right behind the one sample
    EXPECT_EQ(b[12], 14);                           // entry count
    EXPECT_EQ(Get32(b, 14 + 5 * 12 + 4), 18u);      // description count
    EXPECT_EQ(Get32(b, 14 + 5 * 12 + 8), 186u);     // and its offset
    EXPECT_EQ(b.substr(186), std::string("2.500000\t2.500000\0", 18));
    EXPECT_EQ(b, ExpectedFile(im, "2.500000\t2.500000", 2.5f, 2.5f));
}

// Every way a description can be placed: none, inside the entry (0-3 characters, the
// terminator included), and behind the directory from 4 characters on.
TEST(StoreImageFile_Float, DescriptionPlacement)
{
    struct Case {
        const char* name;
        std::optional<std::string> desc;
        size_t size;  // of the file for a 3 x 2 image (D = 24)
    };
    const Case cases[] = {
        {"none", std::nullopt, 24 + 170},
        {"empty", "", 24 + 182},
        {"one", "a", 24 + 182},
        {"two", "ab", 24 + 182},
        {"three fills the field", "abc", 24 + 182},
        {"four goes behind", "abcd", 24 + 182 + 5},
        {"seventeen", "0123456789abcdefg", 24 + 182 + 18},
    };
    const Image im(3, 2, {1.f, -2.f, 3.f, 0.5f, 7.f, -4.f});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string b = Store(dir, im, c.desc ? c.desc->c_str() : nullptr);
        EXPECT_EQ(b.size(), c.size);
        EXPECT_EQ(b, ExpectedFile(im, c.desc, -4.f, 7.f));
    }
}

// The running minimum and maximum, including the rule that a sample is only tested as a
// maximum when it is not a new minimum, and the treatment of NaN.
TEST(StoreImageFile_Float, MinimumAndMaximum)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> samples;  // one row
        float mn, mx;                // NaN where NaN is expected
        const char* text;
    };
    const Case cases[] = {
        {"constant", {3.f, 3.f, 3.f}, 3.f, 3.f, "3.000000\t3.000000"},
        {"smallest first", {-5.f, 1.f, 9.f, 2.f}, -5.f, 9.f, "-5.000000\t9.000000"},
        {"largest first", {9.f, 1.f, -5.f, 2.f}, -5.f, 9.f, "-5.000000\t9.000000"},
        {"descending then up", {4.f, 3.f, 2.f, 1.f, 6.f}, 1.f, 6.f, "1.000000\t6.000000"},
        {"nan inside", {1.f, nan, -2.f, nan, 5.f}, -2.f, 5.f, "-2.000000\t5.000000"},
        {"nan last", {1.f, 2.f, nan}, 1.f, 2.f, "1.000000\t2.000000"},
        {"nan first", {nan, -1.f, 8.f}, nan, nan, nullptr},
        {"infinities", {0.f, inf, -inf}, -inf, inf, "-inf\tinf"},
        {"rounding to six decimals", {0.1f, 1e-7f}, 1e-7f, 0.1f, "0.000000\t0.100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Image im(static_cast<int32_t>(c.samples.size()), 1, c.samples);
        const std::string b = Store(dir, im, SIF_F_desc);
        if (std::isnan(c.mn)) {
            EXPECT_TRUE(std::isnan(SIF_F_min));
            EXPECT_TRUE(std::isnan(SIF_F_max));
        } else {
            EXPECT_EQ(SIF_F_min, c.mn);
            EXPECT_EQ(SIF_F_max, c.mx);
            EXPECT_STREQ(SIF_F_desc, c.text);
        }
        EXPECT_EQ(b, ExpectedFile(im, std::string(SIF_F_desc), SIF_F_min, SIF_F_max));
    }
}

// The globals always describe the last image, and a changed format is honoured, even one
// whose text would not fit the buffer.
TEST(StoreImageFile_Float, GlobalsFollowTheLastImage)
{
    TempDir dir;
    Store(dir, Image(2, 1, {-1.5f, 3.25f}), SIF_F_desc);
    EXPECT_STREQ(SIF_F_desc, "-1.500000\t3.250000");
    Store(dir, Image(1, 2, {0.f, 10.f}), nullptr);
    EXPECT_EQ(SIF_F_min, 0.f);
    EXPECT_EQ(SIF_F_max, 10.f);
    EXPECT_STREQ(SIF_F_desc, "-1.500000\t3.250000");  // not passed, so left alone

    char saved[sizeof SIF_F_form];
    std::memcpy(saved, SIF_F_form, sizeof saved);
    std::strcpy(SIF_F_form, "min=%.1f max=%.1f");
    Store(dir, Image(2, 1, {7.f, -7.f}), SIF_F_desc);
    EXPECT_STREQ(SIF_F_desc, "min=-7.0 max=7.0");

    std::strcpy(SIF_F_form, "%3000.1f|%f");
    const Image im(1, 1, {1.f});
    const std::string b = Store(dir, im, SIF_F_desc);
    EXPECT_EQ(std::strlen(SIF_F_desc), sizeof SIF_F_desc - 1);
    EXPECT_EQ(b, ExpectedFile(im, std::string(SIF_F_desc), 1.f, 1.f));
    std::memcpy(SIF_F_form, saved, sizeof saved);
}

// Threads that store side by side, each with its own description buffer, write the bytes
// that storing with SIF_F_desc alone gives and their own descriptions, and leave the
// globals as they were: the block the samples leave through belongs to each store.
TEST(StoreImageFile_Float, ThreadsStoreSideBySide)
{
    TempDir dir;
    const Image images[3] = {Generated(300, 200), Image(2, 1, {-1.5f, 3.25f}), Generated(1000, 70)};
    std::string alone[3], aloneDesc[3];
    for (int k = 0; k < 3; ++k) {
        const std::string path = dir / ("alone" + std::to_string(k) + ".tif");
        ReplaceImageFile_Float(path.c_str(), images[k].width, images[k].height, images[k].rows.data(), SIF_F_desc);
        alone[k] = ReadFileBytes(path);
        aloneDesc[k] = SIF_F_desc;
    }
    const float lastMin = SIF_F_min, lastMax = SIF_F_max;
    const auto storeMany = [&](int k, std::string& desc, bool& same) {
        const std::string path = dir / ("side" + std::to_string(k) + ".tif");
        char own[sizeof SIF_F_desc];
        same = true;
        for (int round = 0; round < 20; ++round) {
            same = same && TryReplaceImageFile_Float(path.c_str(), images[k].width, images[k].height,
                                                     images[k].rows.data(), own, sizeof own);
            same = same && ReadFileBytes(path) == alone[k];
        }
        desc = own;
    };
    std::string descs[3];
    bool same[3] = {};
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k) threads.emplace_back(storeMany, k, std::ref(descs[k]), std::ref(same[k]));
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(descs[1], "-1.500000\t3.250000");
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(same[k]) << k;
        EXPECT_EQ(descs[k], aloneDesc[k]) << k;
    }
    EXPECT_EQ(SIF_F_min, lastMin);
    EXPECT_EQ(SIF_F_max, lastMax);
    EXPECT_EQ(std::string(SIF_F_desc), aloneDesc[2]);
    // Where the file cannot be stored, false, and nothing beside it.
    char own[sizeof SIF_F_desc];
    EXPECT_FALSE(TryReplaceImageFile_Float((dir / "missing/x.tif").c_str(), 2, 1, images[1].rows.data(), own, sizeof own));
}

// An independent reader agrees with what was written.
TEST(StoreImageFile_Float, ReadBackByLibtiff)
{
    TempDir dir;
    const Image im = Generated(37, 11);
    const std::string path = dir / "image.tif";
    StoreImageFile_Float(path.c_str(), im.width, im.height, im.rows.data(), SIF_F_desc);
    const float mn = SIF_F_min, mx = SIF_F_max;
    const std::string text = SIF_F_desc;

    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint32_t w = 0, h = 0, rowsPerStrip = 0;
    uint16_t bits = 0, format = 0, spp = 0, compression = 0;
    double smin = 0, smax = 0;
    char* description = nullptr;
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_SMINSAMPLEVALUE, &smin));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_SMAXSAMPLEVALUE, &smax));
    EXPECT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description));
    EXPECT_EQ(w, 37u);
    EXPECT_EQ(h, 11u);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
    EXPECT_EQ(spp, 1);
    EXPECT_EQ(compression, COMPRESSION_NONE);
    EXPECT_EQ(rowsPerStrip, 11u);
    EXPECT_EQ(smin, static_cast<double>(mn));
    EXPECT_EQ(smax, static_cast<double>(mx));
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(std::string(description), text);

    // Minimum and maximum against a plain scan in double precision.
    double lo = im.samples[0], hi = im.samples[0];
    for (float v : im.samples) lo = std::min(lo, static_cast<double>(v)), hi = std::max(hi, static_cast<double>(v));
    EXPECT_EQ(smin, lo);
    EXPECT_EQ(smax, hi);

    std::vector<float> line(w);
    for (uint32_t y = 0; y < h; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif, line.data(), y, 0), 1);
        for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(line[x], im.samples[y * w + x]) << "at " << x << "," << y;
    }
    TIFFClose(tif);
}

// "-" sends the very bytes of the file to standard output and leaves it open for more.
TEST(StoreImageFile_Float, StandardOutput)
{
    struct Case {
        int32_t w, h;
        const char* mode;
    };
    // The larger image spans several of the writer's output blocks.
    for (const Case& c : {Case{1, 1, "own"}, Case{5, 3, "none"}, Case{300, 170, "text:a b"}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.mode);
        TempDir dir;
        const RunResult file = RunProgram({SIF_STORE_CHILD_PATH, dir / "f.tif", std::to_string(c.w),
                                           std::to_string(c.h), c.mode});
        ASSERT_EQ(file.status, 0) << file.err;
        EXPECT_EQ(file.out, "end\n");
        const std::string bytes = ReadFileBytes(dir / "f.tif");
        ASSERT_FALSE(bytes.empty());

        const RunResult out = RunProgram({SIF_STORE_CHILD_PATH, "-", std::to_string(c.w), std::to_string(c.h), c.mode});
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(out.out, bytes + "end\n");
    }
}

// Every way the file can fail to come into being ends the process with the one message,
// leaves no file behind, and an image too large for the format is refused before anything
// is written.
TEST(StoreImageFile_Float, NotStored)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const std::string hundred(100, 'x');
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> args;  // width, height, description, [shared]
        std::string shell = {};         // run before the writer, in its shell
    };
    const Case cases[] = {
        {"full device, tiny image (not a regular file)", "/dev/full", {"1", "1", "own"}},
        {"full device, image of many blocks", "/dev/full", {"300", "300", "own"}},
        {"full device as standard output", "-", {"20", "20", "none"}, "exec >/dev/full;"},
        {"missing directory", dir / "no/such/f.tif", {"2", "2", "own"}},
        {"a directory", dir / "sub", {"2", "2", "own"}},
        {"a FIFO nobody reads", dir / "fifo", {"2", "2", "own"}},
        {"samples of exactly 4 GiB", dir / "big.tif", {"32768", "32768", "none", "shared"}},
        {"directory crosses 4 GiB", dir / "big.tif", {"7161", "149943", "none", "shared"}},
        {"own description could cross 4 GiB", dir / "big.tif", {"960", "1118481", "own", "shared"}},
        {"long description crosses 4 GiB", dir / "big.tif", {"960", "1118481", "text:" + hundred, "shared"}},
        // A file-size limit of 512 bytes cuts the 360 kB image short; with the signal
        // ignored, as corvane ignores it, the write fails instead of the process dying.
        {"file-size limit, first write", dir / "limited.tif", {"300", "300", "own"}, "ulimit -f 1; trap '' XFSZ;"},
        {"file-size limit, later write", dir / "limited.tif", {"300", "300", "own"}, "ulimit -f 100; trap '' XFSZ;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/bin/sh", "-c", c.shell + " exec \"$@\"", "sh", SIF_STORE_CHILD_PATH, c.path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.path + " : file not stored.\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "big.tif"));
    EXPECT_FALSE(std::filesystem::exists(dir / "limited.tif"));
    EXPECT_EQ(std::filesystem::status(dir / "fifo").type(), std::filesystem::file_type::fifo);
}

// A close that fails (a quota or a network file system reports it only then) loses the
// image: the run ends with the message and the file is gone, even though every write went
// through. An earlier file of the same name is not left either.
int FailingClose(std::FILE* f)
{
    std::fclose(f);
    return EOF;
}

TEST(StoreImageFile_Float, FailedCloseIsNotStored)
{
    TempDir dir;
    const std::string path = dir / "c.tif";
    std::ofstream(path) << "an older image";
    const float row[2] = {1.0f, 2.0f};
    const float* rows[1] = {row};
    EXPECT_EXIT(
        {
            SetStoredFileCloseForTesting(FailingClose);
            StoreImageFile_Float(path.c_str(), 2, 1, rows, SIF_F_desc);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^" + path + " : file not stored\\.\n$");
    EXPECT_FALSE(std::filesystem::exists(path));
    // With the ordinary close the same image is stored.
    StoreImageFile_Float(path.c_str(), 2, 1, rows, SIF_F_desc);
    EXPECT_EQ(std::filesystem::file_size(path), 8u + 182u + 18u);
}

}  // namespace

#endif
