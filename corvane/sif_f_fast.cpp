#include "sif_f_fast.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "output_file.h"
#include "tiff_tags.h"
#include "unfinished_files.h"

float SIF_F_min;
float SIF_F_max;
char SIF_F_desc[2048];
char SIF_F_form[2048] = "%lf\t%lf";

namespace {

// Every offset and size in the directory is an unsigned 32-bit value, so no byte of the
// file may lie at or beyond 4 GiB.
constexpr uint64_t kFileLimit = uint64_t{1} << 32;
constexpr uint64_t kHeaderSize = 8;
// Entry count, 13 or 14 entries of 12 bytes, and the zero next-directory offset.
constexpr uint64_t kDirectorySize(uint64_t entries) { return 2 + 12 * entries + 4; }

// Samples leave through a block of this size in one pass, each store its own; the size is
// a multiple of 4 so that the 4-byte samples, which start at the 8-byte header, never
// straddle two writes.
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void notStored(const char* path)
{
    ClaimFailure();
    std::fprintf(stderr, "%s : file not stored.\n", path);
    ExitFailure();
}

// Size of the file for an image of width x height with a description whose text, terminator
// included, takes at most descBound bytes (0 for none).
uint64_t fileBound(int32_t width, int32_t height, uint64_t descBound)
{
    const uint64_t D = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;  // < 2^64
    return kHeaderSize + D + kDirectorySize(descBound == 0 ? 13 : 14) + (descBound > 4 ? descBound : 0);
}

// Creates path, or empties it when it is a regular file already. Anything else there (a
// FIFO that would block until a reader comes, a device, a directory) is refused: an image
// goes into a file of its own, whole or not at all.
std::FILE* createRegular(const char* path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, O_WRONLY) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) close(fd);
    return f;
}

// The close of a stored file; a test replaces it to see a failed close reported.
int (*closeStored)(std::FILE*) = std::fclose;

// Buffered output that remembers whether any write failed, so the caller checks once.
class ChunkWriter {
public:
    explicit ChunkWriter(std::FILE* f) : f_(f), block_(kChunk) {}

    void put16(uint16_t v)
    {
        reserve(2);
        chunk_[used_++] = static_cast<unsigned char>(v);
        chunk_[used_++] = static_cast<unsigned char>(v >> 8);
    }

    void put32(uint32_t v)
    {
        reserve(4);
        putRaw32(v);
    }

    // One directory entry: tag, type, count, then a 4-byte value field.
    void entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
    {
        put16(tag);
        put16(type);
        put32(count);
        put32(value);
    }

    void bytes(const char* p, size_t n)
    {
        while (n > 0) {
            reserve(1);
            const size_t k = n < kChunk - used_ ? n : kChunk - used_;
            std::memcpy(chunk_ + used_, p, k);
            used_ += k;
            p += k;
            n -= k;
        }
    }

    // Samples of one row, with the running minimum and maximum of the whole image.
    // The order of the tests matters: a sample is a new maximum only if it was not a new
    // minimum, and every comparison with a NaN is false, so a NaN never becomes either.
    void samples(const float* row, int64_t width, float& mn, float& mx)
    {
        int64_t x = 0;
        while (x < width) {
            reserve(4);
            int64_t n = static_cast<int64_t>((kChunk - used_) / 4);
            if (n > width - x) n = width - x;
            for (const int64_t end = x + n; x < end; ++x) {
                const float v = row[x];
                if (mn > v)
                    mn = v;
                else if (v > mx)
                    mx = v;
                putRaw32(std::bit_cast<uint32_t>(v));
            }
        }
    }

    // Hands everything to the stream and pushes the stream to the system; false when any
    // write so far failed.
    bool finish()
    {
        drain();
        if (!failed_ && std::fflush(f_) != 0) failed_ = true;
        return !failed_;
    }

private:
    // Little-endian whatever the host, since the header promises "II".
    void putRaw32(uint32_t v)
    {
        chunk_[used_++] = static_cast<unsigned char>(v);
        chunk_[used_++] = static_cast<unsigned char>(v >> 8);
        chunk_[used_++] = static_cast<unsigned char>(v >> 16);
        chunk_[used_++] = static_cast<unsigned char>(v >> 24);
    }

    void reserve(size_t n)
    {
        if (kChunk - used_ < n) drain();
    }

    void drain()
    {
        if (used_ > 0 && !failed_ && std::fwrite(chunk_, 1, used_, f_) != used_) failed_ = true;
        used_ = 0;
    }

    std::FILE* f_;
    std::vector<unsigned char> block_;
    unsigned char* chunk_ = block_.data();
    size_t used_ = 0;
    bool failed_ = false;
};

// Where a store leaves the image's minimum and maximum, and the buffer (of `size` bytes)
// that receives their text as the description, where desc is that buffer: the globals for
// the writer's callers, a caller's own for stores side by side.
struct Extremes {
    float* mn;
    float* mx;
    char* own;
    size_t size;
};
Extremes globalExtremes(const char* desc)
{
    return {&SIF_F_min, &SIF_F_max, desc == SIF_F_desc ? SIF_F_desc : nullptr, sizeof SIF_F_desc};
}

// The whole TIFF into f: header, samples with their minimum and maximum, directory and
// description; false when any write or the final flush failed.
bool writeImage(std::FILE* f, int32_t width, int32_t height, const float* const* rows, const char* desc,
                const Extremes& extremes)
{
    const uint64_t D = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
    const bool ownDesc = desc != nullptr && desc == extremes.own;
    const uint64_t entries = desc == nullptr ? 13 : 14;

    ChunkWriter out(f);
    out.put16('I' | 'I' << 8);
    out.put16(42);
    out.put32(static_cast<uint32_t>(kHeaderSize + D));

    float mn = rows[0][0];
    float mx = mn;
    for (int32_t y = 0; y < height; ++y) out.samples(rows[y], width, mn, mx);
    *extremes.mn = mn;
    *extremes.mx = mx;

    uint32_t len = 0;
    if (desc != nullptr) {
        if (ownDesc) {
            // SIF_F_form is set by the program itself, never taken from input; snprintf
            // keeps even a long result inside the buffer.
            if (std::snprintf(extremes.own, extremes.size, SIF_F_form, static_cast<double>(mn),
                              static_cast<double>(mx)) < 0)
                extremes.own[0] = '\0';
        }
        len = static_cast<uint32_t>(std::strlen(desc) + 1);  // bounded by the check of the caller
    }

    const uint32_t descOffset = static_cast<uint32_t>(kHeaderSize + D + kDirectorySize(14));
    out.put16(static_cast<uint16_t>(entries));
    out.entry(tifftag::ImageWidth, tifftype::Long, 1, static_cast<uint32_t>(width));
    out.entry(tifftag::ImageLength, tifftype::Long, 1, static_cast<uint32_t>(height));
    out.entry(tifftag::BitsPerSample, tifftype::Short, 1, 32);
    out.entry(tifftag::Compression, tifftype::Short, 1, 1);
    out.entry(tifftag::PhotometricInterpretation, tifftype::Short, 1, 1);
    if (desc != nullptr) {
        out.put16(tifftag::ImageDescription);
        out.put16(tifftype::Ascii);
        out.put32(len);
        if (len > 4) {
            out.put32(descOffset);
        } else {
            // A short text lives in the value field itself, terminator included.
            char field[4] = {0, 0, 0, 0};
            std::memcpy(field, desc, len);
            out.bytes(field, 4);
        }
    }
    out.entry(tifftag::StripOffsets, tifftype::Long, 1, static_cast<uint32_t>(kHeaderSize));
    out.entry(tifftag::SamplesPerPixel, tifftype::Short, 1, 1);
    out.entry(tifftag::RowsPerStrip, tifftype::Long, 1, static_cast<uint32_t>(height));
    out.entry(tifftag::StripByteCounts, tifftype::Long, 1, static_cast<uint32_t>(D));
    out.entry(tifftag::PlanarConfiguration, tifftype::Short, 1, 1);
    out.entry(tifftag::SampleFormat, tifftype::Short, 1, 3);
    out.entry(tifftag::SMinSampleValue, tifftype::Float, 1, std::bit_cast<uint32_t>(mn));
    out.entry(tifftag::SMaxSampleValue, tifftype::Float, 1, std::bit_cast<uint32_t>(mx));
    out.put32(0);
    if (len > 4) out.bytes(desc, len);
    return out.finish();
}

// The image under a temporary name beside path, renamed to path once whole; false (and no
// temporary left) when it could not be.
bool storeWhole(const char* path, int32_t width, int32_t height, const float* const* rows, const char* desc,
                const Extremes& extremes)
{
    OutputFile file(path);
    return file.stream() != nullptr && writeImage(file.stream(), width, height, rows, desc, extremes) && file.Commit();
}

bool fits(int32_t width, int32_t height, uint64_t descBound)
{
    return width >= 1 && height >= 1 && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4 < kFileLimit &&
           fileBound(width, height, descBound) < kFileLimit;
}

}  // namespace

void StoreImageFile_Float(const char* path, int32_t width, int32_t height, const float* const* rows,
                          const char* desc)
{
    if (width < 1 || height < 1 || rows == nullptr) notStored(path);

    // Refuse, before anything is written, an image whose file could not be described by
    // 32-bit offsets. The text made into SIF_F_desc is not known yet; its buffer bounds it.
    if (!FloatTiffFits(width, height, desc)) notStored(path);

    if (std::strcmp(path, "-") == 0) {
        if (!writeImage(stdout, width, height, rows, desc, globalExtremes(desc))) notStored(path);
        return;
    }
    // Until it is closed the file is a cut-short TIFF, which an interrupt or a fatal error
    // elsewhere removes; but not what stood in the way of a create that failed.
    std::optional<UnfinishedFile> unfinished(std::in_place, path);
    std::FILE* f = createRegular(path);
    if (f == nullptr) {
        unfinished.reset();
        notStored(path);
    }
    unfinished->Created();
    // A full disk, a file-size limit or a failed close loses the image as surely as a failed
    // open does; what did reach the disk is a cut-short TIFF, corrupt data that must not be
    // left behind under the image's name.
    bool ok = writeImage(f, width, height, rows, desc, globalExtremes(desc));
    if (closeStored(f) != 0) ok = false;
    if (!ok) {
        std::remove(path);
        notStored(path);
    }
}

void ReplaceImageFile_Float(const char* path, int32_t width, int32_t height, const float* const* rows,
                            const char* desc)
{
    if (rows == nullptr || !FloatTiffFits(width, height, desc) ||
        !storeWhole(path, width, height, rows, desc, globalExtremes(desc)))
        notStored(path);
}

bool TryReplaceImageFile_Float(const char* path, int32_t width, int32_t height, const float* const* rows, char* own,
                               size_t size)
{
    if (rows == nullptr || own == nullptr || size == 0 || !fits(width, height, size)) return false;
    float mn = 0, mx = 0;
    return storeWhole(path, width, height, rows, own, Extremes{&mn, &mx, own, size});
}

bool FloatTiffFits(int32_t width, int32_t height, const char* desc)
{
    return fits(width, height, desc == nullptr ? 0 : desc == SIF_F_desc ? sizeof SIF_F_desc : std::strlen(desc) + 1);
}

void SetStoredFileCloseForTesting(int (*close)(std::FILE*))
{
    closeStored = close != nullptr ? close : std::fclose;
}
