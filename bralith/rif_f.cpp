// The TIFF reader: header, the first image file directory, and the samples of every strip
// pulled one byte at a time through the strip decoder that the Compression tag names.
#include "rif_f.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

#include "error.h"
#include "memory.h"
#include "rif_decode.h"
#include "tiff_tags.h"

namespace rif {

std::FILE* file = nullptr;
const char* Path = "";
int bytes = 0;
const unsigned char* byte = nullptr;

void Error(const char* message)
{
    ClaimFailure();
    std::fprintf(stderr, "%s : %s\n", Path, message);
    ExitFailure();
}

void Warning(const char* text)
{
    std::fprintf(stderr, "%s : %s (warning).\n", Path, text);
}

int ReadStoredByte(const char* message)
{
    if (bytes == 0) Error(message);
    // The budget is a signed 32-bit count, so a stored count of 2^31 or more starts out
    // negative; it is stepped in modular arithmetic so that it can never overflow.
    bytes = static_cast<int>(static_cast<std::uint32_t>(bytes) - 1u);
    const int c = std::getc(file);
    if (c == EOF) Error("unexpected end of file.");
    return byte[c];
}

void SeekStrip(std::uint32_t offset)
{
    std::fseek(file, static_cast<long>(offset), SEEK_SET);
}

namespace {

#ifdef RIF_F_MAX_ALLOC
constexpr std::uint64_t kMaxAlloc = RIF_F_MAX_ALLOC;
#else
constexpr std::uint64_t kMaxAlloc = std::numeric_limits<std::size_t>::max();
#endif

// The size in bytes of count × size, or 0 when it cannot be represented or is too large.
std::size_t checkedSize(std::uint64_t count, std::uint64_t size)
{
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(count, size, &total) || total > kMaxAlloc) return 0;
    return static_cast<std::size_t>(total == 0 ? 1 : total);
}

}  // namespace

void* CheckedMalloc(std::uint64_t count, std::uint64_t size)
{
    const std::size_t n = checkedSize(count, size);
    return n == 0 ? nullptr : std::malloc(n);
}

void* CheckedCalloc(std::uint64_t count, std::uint64_t size)
{
    const std::size_t n = checkedSize(count, size);
    return n == 0 ? nullptr : std::calloc(n, 1);
}

}  // namespace rif

namespace {

using rif::byte;
using rif::Error;
using rif::file;

constexpr std::uint16_t kShort = tifftype::Short;
constexpr std::uint16_t kLong = tifftype::Long;
constexpr std::uint16_t kAscii = tifftype::Ascii;

// The length of the file: no read can go past it, so it bounds what may be allocated.
std::uint64_t fileSize = 0;

// Byte sources and the readers of the file's byte order built on them.
int (*Get1)() = nullptr;
std::uint32_t (*Get2)() = nullptr;
std::uint32_t (*Get4)() = nullptr;
float (*GetF)() = nullptr;
double (*GetD)() = nullptr;

// The two fill-order maps: identity, and bit k moved to bit 7 − k.
constexpr auto makeBitR()
{
    struct Table { unsigned char v[256]; } t{};
    for (int c = 0; c < 256; ++c) {
        int r = 0;
        for (int k = 0; k < 8; ++k)
            if (c & (1 << k)) r |= 1 << (7 - k);
        t.v[c] = static_cast<unsigned char>(r);
    }
    return t;
}
constexpr auto makeBitN()
{
    struct Table { unsigned char v[256]; } t{};
    for (int c = 0; c < 256; ++c) t.v[c] = static_cast<unsigned char>(c);
    return t;
}
constexpr auto bitRTable = makeBitR();
constexpr auto bitNTable = makeBitN();
const unsigned char* const bitN = bitNTable.v;
const unsigned char* const bitR = bitRTable.v;

int GetChar()
{
    const int c = std::getc(file);
    if (c == EOF) Error("unexpected end of file.");
    return c;
}

std::uint32_t Get2I()
{
    const std::uint32_t b0 = static_cast<std::uint32_t>(Get1());
    const std::uint32_t b1 = static_cast<std::uint32_t>(Get1());
    return b0 | b1 << 8;
}

std::uint32_t Get2M()
{
    const std::uint32_t b0 = static_cast<std::uint32_t>(Get1());
    const std::uint32_t b1 = static_cast<std::uint32_t>(Get1());
    return b0 << 8 | b1;
}

std::uint32_t Get4I()
{
    const std::uint32_t lo = Get2I();
    const std::uint32_t hi = Get2I();
    return lo | hi << 16;
}

std::uint32_t Get4M()
{
    const std::uint32_t hi = Get2M();
    const std::uint32_t lo = Get2M();
    return hi << 16 | lo;
}

float GetFI() { return std::bit_cast<float>(Get4I()); }
float GetFM() { return std::bit_cast<float>(Get4M()); }

double GetDI()
{
    const std::uint64_t lo = Get4I();
    const std::uint64_t hi = Get4I();
    return std::bit_cast<double>(lo | hi << 32);
}

double GetDM()
{
    const std::uint64_t hi = Get4M();
    const std::uint64_t lo = Get4M();
    return std::bit_cast<double>(hi << 32 | lo);
}

void seekTo(std::uint32_t offset)
{
    std::fseek(file, static_cast<long>(offset), SEEK_SET);
}

// Positions the stream on the type field of the first entry of the directory at ifd with
// the wanted tag; false when the directory has none.
bool findTag(std::uint32_t ifd, std::uint16_t tag)
{
    seekTo(ifd);
    std::uint32_t count = Get2();
    for (; count > 0; --count) {
        if (Get2() == tag) return true;
        std::fseek(file, 10, SEEK_CUR);
    }
    return false;
}

// The value of a single SHORT entry for tag, or false when the first entry with that tag
// is absent or not a single SHORT.
bool getSingleShort(std::uint32_t ifd, std::uint16_t tag, std::uint32_t* value)
{
    if (!findTag(ifd, tag)) return false;
    if (Get2() != kShort) return false;
    if (Get4() != 1) return false;
    *value = Get2();
    return true;
}

std::uint32_t GetIFD4(std::uint32_t ifd, std::uint16_t tag, std::uint32_t fallback)
{
    if (!findTag(ifd, tag)) return fallback;
    const std::uint32_t type = Get2();
    if (type != kShort && type != kLong) return fallback;
    if (Get4() != 1) return fallback;
    return type == kShort ? Get2() : Get4();
}

using StripTable = MallocPtr<std::uint32_t>;

[[noreturn]] void stripError(const char* format, const char* name)
{
    char message[64];
    std::snprintf(message, sizeof message, format, name);
    Error(message);
}

StripTable GetStrip(std::uint32_t ifd, std::uint16_t tag, std::uint32_t count, const char* name)
{
    if (!findTag(ifd, tag)) stripError("missing strip %s.", name);
    const std::uint32_t type = Get2();
    if (type != kShort && type != kLong) stripError("missing strip %s.", name);
    if (Get4() != count) stripError("bad number of strip %s.", name);
    // Values that fit in the 4-byte field are stored in the entry itself.
    const std::uint32_t inField = type == kShort ? 2 : 1;
    if (count > inField) {
        // A table that runs past the end of the file ends its reading there: say so
        // before taking memory for all of the count it claims.
        const std::uint64_t offset = Get4();
        if (offset + std::uint64_t{count} * (type == kShort ? 2 : 4) > fileSize) Error("unexpected end of file.");
        seekTo(static_cast<std::uint32_t>(offset));
    }
    StripTable table(static_cast<std::uint32_t*>(rif::CheckedMalloc(count, sizeof(std::uint32_t))));
    if (!table) stripError("no allocatable memory for strip %s.", name);
    std::uint32_t* values = table.get();
    for (std::uint32_t k = 0; k < count; ++k) values[k] = type == kShort ? Get2() : Get4();
    return table;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Decoder {
    void (*init)(std::uint32_t, std::uint32_t);
    int (*next)();
    void (*term)();
    // The most bytes the decoder can deliver from `stored` bytes of a strip.
    std::uint64_t (*most)(std::uint64_t stored);
};

// Uncompressed: one byte out per byte stored.
std::uint64_t mostNIC(std::uint64_t stored) { return stored; }
// PackBits: the longest run, 128 copies, takes a header and one byte; nothing carries
// from one strip into the next.
std::uint64_t mostMPB(std::uint64_t stored) { return 128 * (stored / 2); }
// LZW: every code takes at least 9 bits, and no string is longer than 3839 bytes (the
// root byte and one more for each code the table can define).
std::uint64_t mostLZW(std::uint64_t stored) { return 3839 * (8 * stored / 9); }

constexpr Decoder kNIC{rif::InitNICDecode, rif::NICDecode, rif::TermNICDecode, mostNIC};
constexpr Decoder kMPB{rif::InitMPBDecode, rif::MPBDecode, rif::TermMPBDecode, mostMPB};
constexpr Decoder kLZW{rif::InitLZWDecode, rif::LZWDecode, rif::TermLZWDecode, mostLZW};

// Reads one row of unsigned integer samples as 32-bit values into the first half of the
// row's own block (raw bytes, so the later widening may reuse the storage).
void readIntegerRow(unsigned char* block, std::uint32_t width, std::uint32_t bps)
{
    for (std::uint32_t c = 0; c < width; ++c) {
        std::uint32_t v = 0;
        if (bps == 8)
            v = static_cast<std::uint32_t>(Get1());
        else if (bps == 16)
            v = Get2();
        else if (bps == 32)
            v = Get4();
        std::memcpy(block + 4 * std::size_t{c}, &v, 4);
    }
    if (bps == 8 || bps == 16 || bps == 32) return;
    // Other widths are bit fields, most significant bit first; a row starts on a fresh
    // byte, and bytes are taken only as a sample needs them.
    std::uint64_t acc = 0;
    std::uint32_t have = 0;
    const std::uint64_t mask = (std::uint64_t{1} << bps) - 1;
    for (std::uint32_t c = 0; c < width; ++c) {
        while (have < bps) {
            acc = (acc << 8 | static_cast<std::uint64_t>(Get1())) & 0xFFFFFFFFFFull;
            have += 8;
        }
        have -= bps;
        const std::uint32_t v = static_cast<std::uint32_t>((acc >> have) & mask);
        std::memcpy(block + 4 * std::size_t{c}, &v, 4);
    }
}

// Running sum modulo 2^bps along the row (horizontal differencing undone).
void undoPredictor(unsigned char* block, std::uint32_t width, std::uint32_t mask)
{
    std::uint32_t prev = 0;
    std::memcpy(&prev, block, 4);
    for (std::uint32_t c = 1; c < width; ++c) {
        std::uint32_t v = 0;
        std::memcpy(&v, block + 4 * std::size_t{c}, 4);
        prev = (prev + v) & mask;
        std::memcpy(block + 4 * std::size_t{c}, &prev, 4);
    }
}

// Widens the 32-bit values in the first half of the block to doubles in place. It runs
// from the last sample to the first: double c covers the bytes of values 2c and 2c + 1,
// which lie at or after value c and have therefore been read already.
void widenRow(unsigned char* block, std::uint32_t width)
{
    for (std::uint32_t c = width; c-- > 0;) {
        std::uint32_t v = 0;
        std::memcpy(&v, block + 4 * std::size_t{c}, 4);
        const double d = static_cast<double>(v);
        std::memcpy(block + 8 * std::size_t{c}, &d, 8);
    }
}

// Takes the bytes of strips 0 .. last through the decoder exactly as reading the rows
// would (rowBytes per row, the end of each strip checked), keeping none of them.
void readWithoutKeeping(const Decoder& decoder, const std::uint32_t* offsets, const std::uint32_t* counts,
                        std::uint32_t last, std::uint32_t rowsPerStrip, std::uint32_t H, std::uint64_t rowBytes)
{
    for (std::uint32_t k = 0; k <= last; ++k) {
        decoder.init(offsets[k], counts[k]);
        const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(H, std::uint64_t{k + 1} * rowsPerStrip));
        for (std::uint32_t r = k * rowsPerStrip; r < end; ++r)
            for (std::uint64_t b = 0; b < rowBytes; ++b) Get1();
        decoder.term();
    }
}

}  // namespace

int ReadImageFile_Float(const char* path, int* width, int* height, double*** rows, char** description)
{
    using rif::Error;  // the reporter that names the file, not the bare one
    rif::Path = path;
    // The reader seeks, so only a regular file will do; opening anything else could also
    // wait forever (a FIFO without a writer).
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) Error("file not found.");
    std::unique_ptr<std::FILE, FileCloser> owner(std::fopen(path, "rb"));
    if (!owner) Error("file not found.");
    file = owner.get();
    Get1 = GetChar;
    fileSize = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long end = std::ftell(file);
        if (end > 0) fileSize = static_cast<std::uint64_t>(end);
    }
    std::rewind(file);

    // Header.
    const int first = std::getc(file);
    if (first == EOF) Error("unexpected end of file.");
    if (first == 0x49) {
        Get2 = Get2I;
        Get4 = Get4I;
        GetF = GetFI;
        GetD = GetDI;
    } else if (first == 0x4D) {
        Get2 = Get2M;
        Get4 = Get4M;
        GetF = GetFM;
        GetD = GetDM;
    } else {
        Error("bad magic number.");
    }
    const int second = std::getc(file);
    if (second == EOF) Error("unexpected end of file.");
    if (second != first) Error("bad magic number.");
    if (Get2() != 42) Error("bad magic number.");
    const std::uint32_t ifd = Get4();
    if (ifd == 0) Error("no image file directory.");

    // Sample kind and depth decide the result.
    bool isFloat = false;
    std::uint32_t value = 0;
    if (getSingleShort(ifd, tifftag::SampleFormat, &value)) {
        if (value == 3)
            isFloat = true;
        else if (value != 1)
            Error("unknown sample format.");
    }
    std::uint32_t bps = 1;
    if (getSingleShort(ifd, tifftag::BitsPerSample, &value)) {
        if (value == 0) Error("bad bits per sample.");
        if (isFloat ? (value != 32 && value != 64) : value > 32) Error("bad bits per sample.");
        bps = value;
    } else if (isFloat) {
        Error("bad bits per sample.");
    }
    const int result = isFloat ? 0 : static_cast<int>(bps);

    std::uint32_t W = 0;
    std::uint32_t H = 0;
    if (width || height || rows) {
        W = GetIFD4(ifd, tifftag::ImageWidth, 0);
        if (W == 0) Error("missing image size.");
        H = GetIFD4(ifd, tifftag::ImageLength, 0);
        if (H == 0) Error("missing image size.");
        if (W >= 0x80000000u || H >= 0x80000000u) Error("too large image size.");
        if (width) *width = static_cast<int>(W);
        if (height) *height = static_cast<int>(H);
    }

    if (description) {
        *description = nullptr;
        if (findTag(ifd, tifftag::ImageDescription) && Get2() == kAscii) {
            const std::uint32_t count = Get4();
            if (count > 4) seekTo(Get4());
            // Text the file cannot hold is missing, however much is claimed.
            const long at = std::ftell(file);
            if (at < 0 || std::uint64_t{count} > fileSize - std::min<std::uint64_t>(fileSize, static_cast<std::uint64_t>(at)))
                Error("missing image description.");
            char* text = static_cast<char*>(rif::CheckedMalloc(std::uint64_t{count} + 1, 1));
            *description = text;
            if (!text) Error("no allocatable memory for image description.");
            if (std::fread(text, 1, count, file) != count) Error("missing image description.");
            text[count] = 0;
        }
    }

    if (!rows) return result;

    Decoder decoder = kNIC;
    if (getSingleShort(ifd, tifftag::Compression, &value)) {
        if (value == 5)
            decoder = kLZW;
        else if (value == 32773)
            decoder = kMPB;
        else if (value != 1)
            Error("unknown image compression method.");
    }
    if (!getSingleShort(ifd, tifftag::PhotometricInterpretation, &value) || value == 2 || value > 4)
        Error("bad photometric interpretation.");
    byte = bitN;
    if (getSingleShort(ifd, tifftag::FillOrder, &value)) {
        if (value == 2)
            byte = bitR;
        else if (value != 1)
            Error("unknown fill order.");
    }
    if (getSingleShort(ifd, tifftag::SamplesPerPixel, &value) && value != 1) Error("bad samples per pixel.");
    std::uint32_t rowsPerStrip = GetIFD4(ifd, tifftag::RowsPerStrip, H);
    if (rowsPerStrip > H) rowsPerStrip = H;
    if (rowsPerStrip == 0) Error("bad rows per strip.");
    if (getSingleShort(ifd, tifftag::PlanarConfiguration, &value) && value != 1) Error("bad planar configuration.");
    bool predictor = false;
    if (getSingleShort(ifd, tifftag::Predictor, &value)) {
        if (value == 2) {
            if (isFloat) Error("unapplicable differencing predictor.");
            predictor = true;
        } else if (value != 1) {
            Error("unknown differencing predictor.");
        }
    }

    // The strip tables come before the rows, so that the rows are taken only for an image
    // the file can actually deliver.
    const std::uint32_t strips = (rowsPerStrip + H - 1) / rowsPerStrip;
    const StripTable offsets = GetStrip(ifd, tifftag::StripOffsets, strips, "offset");
    const StripTable counts = GetStrip(ifd, tifftag::StripByteCounts, strips, "bytes count");
    Get1 = decoder.next;

    // A header may declare far more rows than its strips can ever decode into (a few
    // hundred bytes claiming 2^31 rows). Such a read is bound to end in the fault of the
    // first strip that runs dry, so it is run without keeping the bytes, to that fault,
    // and nothing is allocated for the rows.
    const std::uint64_t rowBytes = (std::uint64_t{W} * bps + 7) / 8;
    for (std::uint32_t k = 0; k < strips; ++k) {
        const std::uint64_t offset = offsets.get()[k];
        const std::uint64_t stored = offset >= fileSize ? 0 : std::min<std::uint64_t>(counts.get()[k], fileSize - offset);
        const std::uint64_t stripRows = std::min<std::uint64_t>(rowsPerStrip, H - std::uint64_t{k} * rowsPerStrip);
        if (stripRows > decoder.most(stored) / rowBytes) {
            *rows = nullptr;
            readWithoutKeeping(decoder, offsets.get(), counts.get(), k, rowsPerStrip, H, rowBytes);
            break;  // not reached: strip k cannot deliver its rows
        }
    }

    // The row array is handed over at once and zero-filled, so that whoever catches a
    // fault part way knows which rows exist.
    double** table = static_cast<double**>(rif::CheckedCalloc(H, sizeof(double*)));
    *rows = table;
    if (!table) Error("no allocatable memory for cell.");
    for (std::uint32_t r = 0; r < H; ++r) {
        table[r] = static_cast<double*>(rif::CheckedMalloc(W, sizeof(double)));
        if (!table[r]) Error("no allocatable memory for cell.");
    }

    const std::uint32_t mask = bps >= 32 ? 0xFFFFFFFFu : (1u << bps) - 1u;  // floats have 64
    for (std::uint32_t r = 0; r < H; ++r) {
        if (r % rowsPerStrip == 0) {
            const std::uint32_t k = r / rowsPerStrip;
            decoder.init(offsets.get()[k], counts.get()[k]);
        }
        unsigned char* block = reinterpret_cast<unsigned char*>(table[r]);
        if (isFloat) {
            for (std::uint32_t c = 0; c < W; ++c)
                table[r][c] = bps == 32 ? static_cast<double>(GetF()) : GetD();
        } else {
            readIntegerRow(block, W, bps);
        }
        if ((r + 1) % rowsPerStrip == 0 || r + 1 == H) decoder.term();
        if (!isFloat) {
            if (predictor && W > 1) undoPredictor(block, W, mask);
            widenRow(block, W);
        }
    }
    return result;
}
