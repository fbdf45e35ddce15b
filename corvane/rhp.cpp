#include "rhp.h"

#include "error.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <dirent.h>

void NameTableDeleter::operator()(char** table) const noexcept
{
    if (table == nullptr) return;
    for (int32_t n = 0; n < count; ++n) std::free(table[n]);
    std::free(table);
}

namespace {

// Two open-beam times closer than this cannot be told apart for the interpolation.
constexpr double kTimeSeparation = 1e-9;

// The log is read in pieces of at most 2047 characters, each taken as a line of its own, so
// that a log written for the original 2048-byte line buffer reads the same here; paths have
// no such limit.
constexpr int kLinePiece = 2048;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// Writes "dir/name : message" (or "name : message" when dir is empty) and ends the run.
// The texts come from outside (paths, log lines), so they are written as they are, never
// used as a format.
[[noreturn]] void Error(const char* dir, const char* name, const char* message)
{
    if (dir[0] != '\0') {
        std::fputs(dir, stderr);
        std::fputc('/', stderr);
    }
    std::fputs(name, stderr);
    std::fputs(" : ", stderr);
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    ExitFailure();
}

[[noreturn]] void Error(const char* dir, const std::string& name, const char* message)
{
    Error(dir, name.c_str(), message);
}

// Reads a whole pixel block; a block of zero bytes counts as a failed read.
bool readBlock(std::FILE* f, void* into, uint64_t bytes)
{
    return bytes != 0 && std::fread(into, 1, bytes, f) == bytes;
}

// Pixels are stored low byte first; on a big-endian machine they are turned round after
// the block read so that the in-memory images hold plain sample values.
void samplesFromFileOrder(uint16_t* samples, uint64_t count)
{
    if constexpr (std::endian::native == std::endian::big) {
        for (uint64_t j = 0; j < count; ++j) samples[j] = static_cast<uint16_t>((samples[j] >> 8) | (samples[j] << 8));
    }
}

bool read16(std::FILE* f, int32_t& value)
{
    const int lo = std::getc(f);
    if (lo == EOF) return false;
    const int hi = std::getc(f);
    if (hi == EOF) return false;
    value = lo | (hi << 8);
    return true;
}

// Opens dir/name, checks its header and leaves the stream at the first pixel byte; path
// receives the joined path.
File Open(const char* dir, const char* name, int32_t& width, int32_t& height, std::string& path)
{
    path.assign(dir);
    path += '/';
    path += name;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) Error(dir, name, "file not open.");
    const int m0 = std::getc(f.get());
    const int m1 = m0 == 'I' ? std::getc(f.get()) : EOF;
    if (m0 != 'I' || m1 != 'M') Error(dir, name, "bad magic number.");
    int32_t comment = 0;
    if (!read16(f.get(), comment)) Error(dir, name, "bad comment length.");
    if (!read16(f.get(), width) || !read16(f.get(), height)) Error(dir, name, "bad image size.");
    std::fseek(f.get(), 4, SEEK_CUR);
    int32_t type = 0;
    if (!read16(f.get(), type) || type != 2) Error(dir, name, "bad image type.");
    // Not verified: a file that ends in the skipped stretch fails when its pixels are read.
    std::fseek(f.get(), comment + 50, SEEK_CUR);
    return f;
}

// Opens an image of the series and insists on the series' width and height.
File openSameSize(HiPicSeries& s, const char* dir, const char* name)
{
    int32_t width = 0, height = 0;
    File f = Open(dir, name, width, height, s.path);
    if (width != s.width || height != s.height) Error(dir, name, "image size not match.");
    return f;
}

uint64_t pixelCount(const HiPicSeries& s)
{
    return static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height);
}

// Equal to the lower-case reference, where only 'A'..'Z' of name are folded.
bool sameName(const char* name, const char* lowerRef)
{
    for (;; ++name, ++lowerRef) {
        unsigned char c = static_cast<unsigned char>(*name);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c | 0x20);
        if (c != static_cast<unsigned char>(*lowerRef)) return false;
        if (c == '\0') return true;
    }
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer as formatted input reads it: blanks, a sign, at least one digit.
// Values beyond the int32 range are clamped to it instead of wrapping.
bool scanInt(const char*& p, int32_t& value)
{
    const char* q = p;
    while (isBlank(*q)) ++q;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    if (*q < '0' || *q > '9') return false;
    int64_t magnitude = 0;
    for (; *q >= '0' && *q <= '9'; ++q) magnitude = std::min<int64_t>(magnitude * 10 + (*q - '0'), int64_t{1} << 32);
    const int64_t v = negative ? -magnitude : magnitude;
    value = static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    p = q;
    return true;
}

bool scanReal(const char*& p, double& value)
{
    while (isBlank(*p)) ++p;
    char* end = nullptr;
    value = std::strtod(p, &end);
    if (end == p) return false;
    p = end;
    return true;
}

// Fields of one log line, "seq time sort_key kind"; consumed is where the kind field ends.
bool scanLogLine(const char* line, LogRecord& rec, size_t& consumed)
{
    const char* p = line;
    if (!scanInt(p, rec.seq) || !scanReal(p, rec.time) || !scanReal(p, rec.sort_key) || !scanInt(p, rec.kind))
        return false;
    consumed = static_cast<size_t>(p - line);
    return true;
}

// Sequence number of a series image name ("q12.img", any case), or -1 when the name is not
// one: wrong prefix letter, shorter than 6 characters, no ".img" ending, or no number
// (or a negative one) after the prefix.
int64_t imageNumber(const char* name, char prefix)
{
    if ((static_cast<unsigned char>(name[0]) | 0x20) != static_cast<unsigned char>(prefix)) return -1;
    const size_t length = std::strlen(name);
    if (length < 6 || !sameName(name + length - 4, ".img")) return -1;
    const char* p = name + 1;
    int32_t n = 0;
    if (!scanInt(p, n) || n < 0) return -1;
    return n;
}

// Where the series' files are, from the environment and the first pass over the listing.
struct Catalogue {
    std::string logPath;  // empty until known
    bool logFromInput = false;  // RHP_O began with "-": the log comes on standard input
    std::string darkName;
    char prefix = 'q';
    std::string pattern;  // subject of the messages about missing images
    int64_t slots = 0;    // 64-bit: a number of 2^31-1 would not fit in the series' count
};

const char* nonEmptyEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

Catalogue readEnvironment()
{
    Catalogue c;
    if (const char* v = nonEmptyEnv("RHP_O")) {
        c.logPath = v;
        c.logFromInput = v[0] == '-';
    }
    if (const char* v = nonEmptyEnv("RHP_D")) c.darkName = v;
    if (const char* v = nonEmptyEnv("RHP_Q")) {
        const unsigned char letter = static_cast<unsigned char>(v[0]) | 0x20;
        if (letter >= 'a' && letter <= 'z') c.prefix = static_cast<char>(letter);
    }
    c.pattern = std::string(1, c.prefix) + "[0-9]*[0-9].img";
    return c;
}

// First pass: the log, the dark image and the largest sequence number.
void firstPass(DIR* listing, Catalogue& c, const char* dir)
{
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (c.logPath.empty() && sameName(name, "output.log")) {
            c.logPath = std::string(dir) + "/" + name;
        } else if (c.darkName.empty() && sameName(name, "dark.img")) {
            c.darkName = name;
        } else {
            const int64_t n = imageNumber(name, c.prefix);
            if (n >= c.slots) c.slots = n + 1;
        }
    }
}

// Second pass: the name of every image, by sequence number.
void secondPass(DIR* listing, HiPicSeries& s, char prefix, const char* dir, size_t& longestName)
{
    rewinddir(listing);
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        const int64_t n = imageNumber(name, prefix);
        if (n < 0) continue;
        if (n >= s.slots) Error(dir, name, "bad sequence number.");
        if (s.names[n] != nullptr) Error(dir, name, "duplicated sequence number.");
        const size_t size = std::strlen(name) + 1;
        s.names[n] = static_cast<char*>(std::malloc(size));
        if (s.names[n] == nullptr) Error(dir, name, "no memory for directory data.");
        std::memcpy(s.names[n], name, size);
        longestName = std::max(longestName, size);
    }
}

void catalogueDirectory(const char* dir, HiPicSeries& s, Catalogue& c)
{
    Listing listing(opendir(dir));
    if (!listing) Error("", dir, "directory not open.");
    firstPass(listing.get(), c, dir);
    if (c.logPath.empty()) Error(dir, "output.log", "file not found.");
    if (c.darkName.empty()) Error(dir, "dark.img", "file not found.");
    if (c.slots == 0) Error(dir, c.pattern, "file not found.");

    // The catalogue is indexed by sequence number, so its size follows the largest number.
    // A number of 2^31-1 would need 2^31 entries, more than the series can count: that is
    // reported like any catalogue too large for memory.
    if (c.slots > std::numeric_limits<int32_t>::max()) Error("", dir, "no memory for directory data.");
    const size_t dirSize = std::strlen(dir) + 1;
    s.dir.reset(static_cast<char*>(std::malloc(dirSize)));
    if (!s.dir) Error("", dir, "no memory for directory data.");
    std::memcpy(s.dir.get(), dir, dirSize);
    s.slots = static_cast<int32_t>(c.slots);
    // calloc: a large sparse table costs address space only until names are stored.
    s.names = std::unique_ptr<char*[], NameTableDeleter>(static_cast<char**>(std::calloc(static_cast<size_t>(s.slots), sizeof(char*))),
                                                          NameTableDeleter{s.slots});
    if (!s.names) Error("", dir, "no memory for directory data.");
    size_t longestName = 0;
    secondPass(listing.get(), s, c.prefix, dir, longestName);
    s.path.reserve(dirSize + longestName);
}

struct TimeRange {
    double min = 0;
    double max = 0;
};

// Reads the log into records[seq]; the first line that does not hold four fields ends it.
TimeRange readLog(std::FILE* log, HiPicSeries& s, const char* dir)
{
    TimeRange range;
    bool anyAccepted = false;
    char piece[kLinePiece];
    while (std::fgets(piece, sizeof piece, log) != nullptr) {
        LogRecord rec{};
        size_t consumed = 0;
        if (!scanLogLine(piece, rec, consumed)) break;
        piece[consumed] = '\0';  // the line as quoted in messages ends with its kind field
        if (rec.seq < 0 || rec.seq >= s.slots || s.names[rec.seq] == nullptr) Error("", piece, "bad sequence number.");
        if (rec.kind != 0 && rec.kind != 1) Error("", piece, "unacceptable log data.");
        openSameSize(s, dir, s.names[rec.seq]);
        if (s.records[rec.seq].kind != -1) Error("", piece, "duplicated sequence number.");
        if (rec.kind == 1)
            ++s.view_count;
        else
            ++s.i0_count;
        if (!anyAccepted) {
            range.min = range.max = rec.time;
            anyAccepted = true;
        } else if (rec.time < range.min) {
            range.min = rec.time;
        } else if (rec.time > range.max) {
            range.max = rec.time;
        }
        s.records[rec.seq] = rec;
    }
    return range;
}

// -1, 0 or 1 as x orders before, with or after y; a value that is not a number orders after
// every number, so that the ordering stays consistent whatever the log holds.
int orderOf(double x, double y)
{
    const bool xNan = std::isnan(x), yNan = std::isnan(y);
    if (xNan || yNan) return static_cast<int>(xNan) - static_cast<int>(yNan);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Order of the catalogue: sample views by sort key, then open-beam images by time, then the
// unused entries.
int Compare(const LogRecord& a, const LogRecord& b)
{
    if (a.kind != b.kind) return b.kind - a.kind;
    if (a.kind == 0) return orderOf(a.time, b.time);
    if (a.kind == 1) return orderOf(a.sort_key, b.sort_key);
    return 0;
}

// Dark and open-beam images, the ordering of the records, the output row table.
void loadImages(HiPicSeries& s, const char* dir, const Catalogue& c, const TimeRange& range)
{
    const uint64_t pixels = pixelCount(s);
    const uint64_t tableSize = static_cast<uint64_t>(s.i0_count) + (s.i0_count == 1 ? 1 : 0);
    const uint64_t i0Samples = static_cast<uint64_t>(s.i0_count) * pixels;  // < 2^31 * 2^32
    s.dark = MallocArray<uint16_t>(pixels);
    if (s.dark) s.i0 = MallocArray<const uint16_t*>(tableSize);
    if (s.i0) s.i0_block = MallocArray<uint16_t>(i0Samples);
    if (s.i0_block) s.rows = MallocArray<float*>(static_cast<uint64_t>(s.height));
    if (s.rows) s.row_block = MallocArray<float>(pixels);
    if (!s.row_block) Error("", dir, "no memory for image data.");

    {
        const char* name = c.darkName.c_str();
        File f = openSameSize(s, dir, name);
        if (!readBlock(f.get(), s.dark.get(), pixels * 2)) Error(dir, name, "data read error.");
        samplesFromFileOrder(s.dark.get(), pixels);
    }

    // Stable, so that sample views with equal sort keys keep sequence-number order.
    std::stable_sort(s.records.get(), s.records.get() + static_cast<uint64_t>(s.slots) + 1,
                     [](const LogRecord& a, const LogRecord& b) { return Compare(a, b) < 0; });

    s.i0[0] = s.i0_block.get();
    for (int32_t k = 0;; ++k) {
        const LogRecord& rec = s.records[s.view_count + k];
        const char* name = s.names[rec.seq];
        File f = openSameSize(s, dir, name);
        uint16_t* image = s.i0_block.get() + static_cast<uint64_t>(k) * pixels;
        if (!readBlock(f.get(), image, pixels * 2)) Error(dir, name, "data read error.");
        samplesFromFileOrder(image, pixels);
        if (k == s.i0_count - 1) break;
        if (rec.time + kTimeSeparation >= s.records[s.view_count + k + 1].time) Error("", c.logPath, "bad time interval.");
        s.i0[k + 1] = s.i0[k] + pixels;
    }

    if (s.i0_count == 1) {
        // One open-beam image becomes a pair of copies whose times enclose every line of
        // the log, so that each view weights the same image by factors adding up to one.
        LogRecord& only = s.records[s.view_count];
        only.time = range.min - kTimeSeparation;
        LogRecord& copy = s.records[s.view_count + 1];
        copy = only;
        copy.time = range.max + kTimeSeparation;
        s.i0[1] = s.i0[0];
        s.i0_count = 2;
    }

    for (int32_t r = 0; r < s.height; ++r) s.rows[r] = s.row_block.get() + static_cast<uint64_t>(r) * s.width;
}

// The open-beam pair for a view at time T: k is the largest index from 1 to n-2 whose time
// is not after T, else 0; the weight of image k+1 is not clamped, so views outside the
// open-beam times are extrapolated from the first or last pair.
void choosePair(const HiPicSeries& s, double T, int32_t& k, double& w)
{
    const LogRecord* i0 = s.records.get() + s.view_count;
    k = s.i0_count - 2;
    while (k > 0 && !(T >= i0[k].time)) --k;
    w = (T - i0[k].time) / (i0[k + 1].time - i0[k].time);
}

// Turns count raw samples (low byte first, sample j at raw[2j]) into transmission values
// out[j], where raw is the start of out's own storage. The loop runs backwards because the
// float of sample j covers bytes 4j..4j+3, which hold raw samples 2j and 2j+1: going down,
// both have been used before they are overwritten (sample 0 is read before its own store).
// Going forwards would destroy samples not yet read.
void normaliseBackward(const uint16_t* dark, const uint16_t* a, const uint16_t* b, double w, float* out, uint64_t count)
{
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(out);
    for (uint64_t j = count; j-- > 0;) {
        // D = (1 - w) I0_k + w I0_k+1 - dark;  value = (I - dark) / D where both exceed 0
        const double D = (1.0 - w) * a[j] + w * b[j] - dark[j];
        float value = 0.0f;
        if (D > 0) {
            const unsigned sample = raw[2 * j] | (static_cast<unsigned>(raw[2 * j + 1]) << 8);
            const double N = static_cast<double>(sample) - dark[j];
            if (N > 0) value = static_cast<float>(N / D);
        }
        out[j] = value;
    }
}

const LogRecord& viewRecord(const HiPicSeries& s, int32_t index)
{
    if (index < 0 || index >= s.view_count) Error("", std::to_string(index), "bad sequence number.");
    return s.records[index];
}

}  // namespace

void InitReadHiPic(const char* dir, HiPicSeries& series)
{
    series = HiPicSeries{};
    HiPicSeries& s = series;
    Catalogue c = readEnvironment();
    catalogueDirectory(dir, s, c);

    const uint64_t recordCount = static_cast<uint64_t>(s.slots) + 1;
    s.records = MallocArray<LogRecord>(recordCount);
    if (!s.records) Error("", c.logPath, "no memory for log data.");
    for (uint64_t n = 0; n < recordCount; ++n) s.records[n] = LogRecord{0, 0.0, 0.0, -1};

    Open(dir, c.darkName.c_str(), s.width, s.height, s.path);  // header only; closed at once
    s.i0_count = 0;
    s.view_count = 0;

    TimeRange range;
    // Only the environment can ask for standard input: a log found in a directory whose
    // name begins with "-" is still read from its file.
    if (c.logFromInput) {
        range = readLog(stdin, s, dir);
    } else {
        File log(std::fopen(c.logPath.c_str(), "r"));
        if (!log) Error("", c.logPath, "file not open.");
        range = readLog(log.get(), s, dir);
    }

    if (s.i0_count == 0) Error(dir, c.pattern, "no file referred as I0-image.");
    if (s.view_count == 0) Error(dir, c.pattern, "no file referred as I-image.");
    loadImages(s, dir, c, range);
}

void ReadHiPic(HiPicSeries& s, int32_t index)
{
    const LogRecord& rec = viewRecord(s, index);
    const char* dir = s.dir.get();
    const char* name = s.names[rec.seq];
    const uint64_t pixels = pixelCount(s);
    {
        File f = openSameSize(s, dir, name);
        // The output block doubles as the read buffer: the raw view fills its first half.
        if (!readBlock(f.get(), s.row_block.get(), pixels * 2)) Error(dir, name, "data read error.");
    }
    int32_t k = 0;
    double w = 0;
    choosePair(s, rec.time, k, w);
    normaliseBackward(s.dark.get(), s.i0[k], s.i0[k + 1], w, s.row_block.get(), pixels);
}

void ReadHiPicRows(HiPicSeries& s, int32_t index, int32_t first, int32_t count)
{
    const LogRecord& rec = viewRecord(s, index);
    if (first < 0 || first >= s.height) Error("", std::to_string(first), "bad row number.");
    // The last row asked for, in 64 bits so that a huge count cannot wrap past the check.
    const int64_t last = static_cast<int64_t>(first) + count - 1;
    if (count < 1 || last >= s.height) Error("", std::to_string(last), "bad row number.");
    const char* dir = s.dir.get();
    const char* name = s.names[rec.seq];
    const uint64_t blockBytes = pixelCount(s) * 2;
    const uint64_t rowStart = static_cast<uint64_t>(first) * static_cast<uint64_t>(s.width);
    const uint64_t samples = static_cast<uint64_t>(count) * static_cast<uint64_t>(s.width);
    float* out = s.rows[first];
    {
        File f = openSameSize(s, dir, name);
        // A view too short for its whole pixel block is refused even when these rows are
        // present, so that reading some rows never passes a file that a whole read rejects.
        const long pixelStart = std::ftell(f.get());
        if (pixelStart < 0 || std::fseek(f.get(), 0, SEEK_END) != 0) Error(dir, name, "data read error.");
        const long fileEnd = std::ftell(f.get());
        if (blockBytes == 0 || fileEnd < pixelStart || static_cast<uint64_t>(fileEnd - pixelStart) < blockBytes)
            Error(dir, name, "data read error.");
        // The rows lie inside the block just measured, so their offset fits in a long.
        const long rowOffset = pixelStart + static_cast<long>(rowStart * 2);
        if (std::fseek(f.get(), rowOffset, SEEK_SET) != 0 || !readBlock(f.get(), out, samples * 2))
            Error(dir, name, "data read error.");
    }
    int32_t k = 0;
    double w = 0;
    choosePair(s, rec.time, k, w);
    // The rows are consecutive in the output block, so their float storage holds the raw
    // rows in its first half, just as the whole block does for ReadHiPic, and the same
    // backward conversion applies.
    normaliseBackward(s.dark.get() + rowStart, s.i0[k] + rowStart, s.i0[k + 1] + rowStart, w, out, samples);
}

void ReadHiPicRow(HiPicSeries& s, int32_t index, int32_t r)
{
    ReadHiPicRows(s, index, r, 1);
}

void TermReadHiPic(HiPicSeries& s)
{
    s.row_block.reset();
    s.rows.reset();
    s.i0_block.reset();
    s.i0.reset();
    s.dark.reset();
    s.records.reset();
    s.names.reset();
    s.dir.reset();
    s.path = std::string();
    s.slots = s.width = s.height = s.i0_count = s.view_count = 0;
}
