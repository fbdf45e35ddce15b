#include "rhp.h"

#include "error.h"
#include "normalise.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

void CatalogueDeleter::operator()(CatalogueEntry* table) const noexcept
{
    if (table == nullptr) return;
    for (int32_t n = 0; n < count; ++n) {
        std::free(table[n].name);
        if (table[n].kept >= 0) close(table[n].kept);
    }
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
    ClaimFailure();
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

// An open image file, closed when its owner goes. Images are read with positioned reads on
// the bare descriptor: no stream buffer, no seeks, nothing allocated per file.
class ImageFd {
public:
    ImageFd() = default;
    explicit ImageFd(int fd) : fd_(fd) {}
    ImageFd(ImageFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ImageFd& operator=(ImageFd&& other) noexcept
    {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ImageFd(const ImageFd&) = delete;
    ImageFd& operator=(const ImageFd&) = delete;
    ~ImageFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// An image whose header has been checked: where its pixels start and how long the file is.
struct OpenImage {
    ImageFd fd;
    uint64_t size = 0;
    uint64_t pixelStart = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Reads up to bytes at offset, going on after short reads; returns how many arrived.
uint64_t readAt(int fd, void* into, uint64_t bytes, uint64_t offset)
{
    auto* p = static_cast<unsigned char*>(into);
    uint64_t done = 0;
    while (done < bytes) {
        const auto chunk = static_cast<size_t>(std::min<uint64_t>(bytes - done, uint64_t{1} << 30));
        const ssize_t n = pread(fd, p + done, chunk, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    return done;
}

// Reads a whole pixel block; a block of zero bytes counts as a failed read.
bool readBlock(int fd, void* into, uint64_t bytes, uint64_t offset)
{
    return bytes != 0 && readAt(fd, into, bytes, offset) == bytes;
}

// Pixels are stored low byte first; on a big-endian machine they are turned round after
// the block read so that the in-memory images hold plain sample values.
void samplesFromFileOrder(uint16_t* samples, uint64_t count)
{
    if constexpr (std::endian::native == std::endian::big) {
        for (uint64_t j = 0; j < count; ++j) samples[j] = static_cast<uint16_t>((samples[j] >> 8) | (samples[j] << 8));
    }
}

// Opens path for reading if it names a regular file, else returns no descriptor; size
// receives the file's length. Images are read at offsets and in blocks, so anything else (a
// FIFO that would block until a writer comes, a directory, a device) is refused at once, as
// a file that cannot be opened. The descriptor stays non-blocking, which a regular file
// ignores.
ImageFd openRegular(const char* path, uint64_t& size)
{
    ImageFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ImageFd();
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Checks the header of dir/name: "IM", comment length, width, height, four bytes skipped
// unread, type 2 (16-bit samples); the pixels follow 50 more bytes and the comment. A file
// that ends early is named for the field it ends in, and one that ends in the skipped bytes
// for the type.
void checkHeader(OpenImage& im, const char* dir, const char* name)
{
    unsigned char h[14];
    const uint64_t n = readAt(im.fd.get(), h, sizeof h, 0);
    const auto u16 = [&h](int at) { return static_cast<int32_t>(h[at] | (h[at + 1] << 8)); };
    if (n < 2 || h[0] != 'I' || h[1] != 'M') Error(dir, name, "bad magic number.");
    if (n < 4) Error(dir, name, "bad comment length.");
    if (n < 8) Error(dir, name, "bad image size.");
    if (n < 14 || u16(12) != 2) Error(dir, name, "bad image type.");
    im.width = u16(4);
    im.height = u16(6);
    // Not verified: a file that ends before this offset fails when its pixels are read.
    im.pixelStart = 64 + static_cast<uint64_t>(u16(2));
}

// Opens dir/name and checks its header; path receives the joined path.
OpenImage Open(const char* dir, const char* name, std::string& path)
{
    path.assign(dir);
    path += '/';
    path += name;
    OpenImage im;
    im.fd = openRegular(path.c_str(), im.size);
    if (!im.fd) Error(dir, name, "file not open.");
    checkHeader(im, dir, name);
    return im;
}

// Opens an image of the series and insists on the series' width and height.
OpenImage openSameSize(HiPicSeries& s, const char* dir, const char* name)
{
    OpenImage im = Open(dir, name, s.path);
    if (im.width != s.width || im.height != s.height) Error(dir, name, "image size not match.");
    return im;
}

// openSameSize for a catalogued image, through the descriptor the log pass kept for it when
// there is one: its header is checked again, so damage done since then is reported just as
// a fresh open would report it. A file that has been removed or replaced since (no name
// refers to the kept descriptor any more) is opened anew by its name.
OpenImage openImage(HiPicSeries& s, const char* dir, CatalogueEntry& image)
{
    OpenImage im;
    im.fd = ImageFd(std::exchange(image.kept, -1));
    struct stat st {};
    if (im.fd && fstat(im.fd.get(), &st) == 0 && st.st_nlink > 0) {
        im.size = static_cast<uint64_t>(st.st_size);
        checkHeader(im, dir, image.name);
        if (im.width != s.width || im.height != s.height) Error(dir, image.name, "image size not match.");
        return im;
    }
    im.fd.reset();
    return openSameSize(s, dir, image.name);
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
    int64_t images = 0;   // entries that passed the image name test in the first pass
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

// First pass: the log, the dark image and how many image names there are.
void firstPass(DIR* listing, Catalogue& c, const char* dir)
{
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (c.logPath.empty() && sameName(name, "output.log")) {
            c.logPath = std::string(dir) + "/" + name;
        } else if (c.darkName.empty() && sameName(name, "dark.img")) {
            c.darkName = name;
        } else if (imageNumber(name, c.prefix) >= 0) {
            ++c.images;
        }
    }
}

// Second pass: the number and name of every image, in listing order. An image name that
// came into being between the passes finds no room left.
void secondPass(DIR* listing, HiPicSeries& s, char prefix, const char* dir, size_t& longestName)
{
    rewinddir(listing);
    int32_t filled = 0;
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        const int64_t n = imageNumber(name, prefix);
        if (n < 0) continue;
        if (filled == s.slots) Error(dir, name, "bad sequence number.");
        const size_t size = std::strlen(name) + 1;
        CatalogueEntry& e = s.catalogue[filled];
        e.name = static_cast<char*>(std::malloc(size));
        if (e.name == nullptr) Error(dir, name, "no memory for directory data.");
        std::memcpy(e.name, name, size);
        e.seq = static_cast<int32_t>(n);
        e.listed = filled;
        ++filled;
        longestName = std::max(longestName, size);
    }
    // Names that went away between the passes simply leave the end of the table unused.
    s.slots = filled;
    s.catalogue.get_deleter().count = filled;
}

// Sorts the catalogue by sequence number. Two names with one number (q5.img and q05.img)
// are refused, naming the entry that the listing gave later; of several such pairs, the
// one whose later entry came first in the listing, as a check made entry by entry would.
void orderCatalogue(HiPicSeries& s, const char* dir)
{
    CatalogueEntry* first = s.catalogue.get();
    std::sort(first, first + s.slots, [](const CatalogueEntry& a, const CatalogueEntry& b) {
        return a.seq != b.seq ? a.seq < b.seq : a.listed < b.listed;
    });
    const CatalogueEntry* later = nullptr;
    for (int32_t k = 1; k < s.slots; ++k)
        if (first[k].seq == first[k - 1].seq && (later == nullptr || first[k].listed < later->listed)) later = &first[k];
    if (later != nullptr) Error(dir, later->name, "duplicated sequence number.");
}

void catalogueDirectory(const char* dir, HiPicSeries& s, Catalogue& c)
{
    Listing listing(opendir(dir));
    if (!listing) Error("", dir, "directory not open.");
    firstPass(listing.get(), c, dir);
    if (c.logPath.empty()) Error(dir, "output.log", "file not found.");
    if (c.darkName.empty()) Error(dir, "dark.img", "file not found.");
    if (c.images == 0) Error(dir, c.pattern, "file not found.");

    // The catalogue has one entry per image file, whatever numbers their names carry.
    if (c.images > std::numeric_limits<int32_t>::max()) Error("", dir, "no memory for directory data.");
    const size_t dirSize = std::strlen(dir) + 1;
    s.dir.reset(static_cast<char*>(std::malloc(dirSize)));
    if (!s.dir) Error("", dir, "no memory for directory data.");
    std::memcpy(s.dir.get(), dir, dirSize);
    s.slots = static_cast<int32_t>(c.images);
    s.catalogue = std::unique_ptr<CatalogueEntry[], CatalogueDeleter>(
        static_cast<CatalogueEntry*>(std::calloc(static_cast<size_t>(s.slots), sizeof(CatalogueEntry))), CatalogueDeleter{s.slots});
    if (!s.catalogue) Error("", dir, "no memory for directory data.");
    for (int32_t k = 0; k < s.slots; ++k) s.catalogue[k].kept = -1;
    size_t longestName = 0;
    secondPass(listing.get(), s, c.prefix, dir, longestName);
    orderCatalogue(s, dir);
    s.path.reserve(dirSize + longestName);
}

struct TimeRange {
    double min = 0;
    double max = 0;
};

// Position of the image numbered seq in the catalogue, or -1 when there is none.
int64_t findImage(const HiPicSeries& s, int32_t seq)
{
    const CatalogueEntry* first = s.catalogue.get();
    const CatalogueEntry* last = first + s.slots;
    const CatalogueEntry* e = std::lower_bound(first, last, seq, [](const CatalogueEntry& a, int32_t n) { return a.seq < n; });
    return e != last && e->seq == seq ? e - first : -1;
}

CatalogueEntry& imageOf(HiPicSeries& s, const LogRecord& rec)
{
    return s.catalogue[findImage(s, rec.seq)];  // every accepted line names a catalogued image
}

// How many checked image descriptors the log pass may keep open for their first read: the
// descriptor limit, raised as far as the system allows when the log could name more
// images than it permits, less a reserve for the log, the listing, the dark image, the
// output files and whatever the caller holds.
int64_t descriptorBudget(int64_t wanted)
{
    constexpr int64_t kReserve = 64;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<uint64_t>(limit.rlim_cur) < static_cast<uint64_t>(wanted + kReserve)) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || static_cast<uint64_t>(limit.rlim_max) > static_cast<uint64_t>(wanted + kReserve)
                              ? static_cast<rlim_t>(wanted + kReserve)
                              : limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return wanted;
    return std::clamp<int64_t>(static_cast<int64_t>(limit.rlim_cur) - kReserve, 0, wanted);
}

// Reads the log into records (entry k for catalogue entry k); the first line that does not
// hold four fields ends it, and a line that cannot be read is a fault, not the end.
TimeRange readLog(std::FILE* log, const char* logPath, HiPicSeries& s, const char* dir)
{
    TimeRange range;
    bool anyAccepted = false;
    int64_t budget = descriptorBudget(s.slots);
    char piece[kLinePiece];
    while (std::fgets(piece, sizeof piece, log) != nullptr) {
        LogRecord rec{};
        size_t consumed = 0;
        if (!scanLogLine(piece, rec, consumed)) break;
        piece[consumed] = '\0';  // the line as quoted in messages ends with its kind field
        const int64_t k = findImage(s, rec.seq);
        if (k < 0) Error("", piece, "bad sequence number.");
        // A time or key that is not a finite number could pass every comparison and weight
        // the open beam by nothing.
        if ((rec.kind != 0 && rec.kind != 1) || !std::isfinite(rec.time) || !std::isfinite(rec.sort_key))
            Error("", piece, "unacceptable log data.");
        CatalogueEntry& image = s.catalogue[k];
        OpenImage checked = openSameSize(s, dir, image.name);
        if (s.records[k].kind != -1) Error("", piece, "duplicated sequence number.");
        // The checked descriptor serves the image's first read, so that no file is opened
        // twice in a run; beyond the budget the image is opened again when it is read.
        if (budget > 0) {
            image.kept = checked.fd.release();
            --budget;
        }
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
        s.records[k] = rec;
    }
    if (std::ferror(log)) Error("", logPath, "data read error.");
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
        const OpenImage im = openSameSize(s, dir, name);
        if (!readBlock(im.fd.get(), s.dark.get(), pixels * 2, im.pixelStart)) Error(dir, name, "data read error.");
        samplesFromFileOrder(s.dark.get(), pixels);
    }

    // Stable, so that sample views with equal sort keys keep sequence-number order.
    std::stable_sort(s.records.get(), s.records.get() + static_cast<uint64_t>(s.slots) + 1,
                     [](const LogRecord& a, const LogRecord& b) { return Compare(a, b) < 0; });

    s.i0[0] = s.i0_block.get();
    for (int32_t k = 0;; ++k) {
        const LogRecord& rec = s.records[s.view_count + k];
        CatalogueEntry& entry = imageOf(s, rec);
        const char* name = entry.name;
        const OpenImage im = openImage(s, dir, entry);
        uint16_t* image = s.i0_block.get() + static_cast<uint64_t>(k) * pixels;
        if (!readBlock(im.fd.get(), image, pixels * 2, im.pixelStart)) Error(dir, name, "data read error.");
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

    {
        const OpenImage dark = Open(dir, c.darkName.c_str(), s.path);  // header only; closed at once
        s.width = dark.width;
        s.height = dark.height;
    }
    s.i0_count = 0;
    s.view_count = 0;

    TimeRange range;
    // Only the environment can ask for standard input: a log found in a directory whose
    // name begins with "-" is still read from its file.
    if (c.logFromInput) {
        range = readLog(stdin, c.logPath.c_str(), s, dir);
    } else {
        // The log is read front to back only, so it may be a pipe (a process substitution).
        File log(std::fopen(c.logPath.c_str(), "r"));
        if (!log) Error("", c.logPath, "file not open.");
        range = readLog(log.get(), c.logPath.c_str(), s, dir);
    }

    if (s.i0_count == 0) Error(dir, c.pattern, "no file referred as I0-image.");
    if (s.view_count == 0) Error(dir, c.pattern, "no file referred as I-image.");
    loadImages(s, dir, c, range);
}

void ReadHiPic(HiPicSeries& s, int32_t index)
{
    const LogRecord& rec = viewRecord(s, index);
    const char* dir = s.dir.get();
    CatalogueEntry& image = imageOf(s, rec);
    const char* name = image.name;
    const uint64_t pixels = pixelCount(s);
    {
        const OpenImage im = openImage(s, dir, image);
        // The output block doubles as the read buffer: the raw view fills its first half.
        if (!readBlock(im.fd.get(), s.row_block.get(), pixels * 2, im.pixelStart)) Error(dir, name, "data read error.");
    }
    int32_t k = 0;
    double w = 0;
    choosePair(s, rec.time, k, w);
    NormaliseBackward(s.dark.get(), s.i0[k], s.i0[k + 1], w, s.row_block.get(), pixels);
}

void ReadHiPicRows(HiPicSeries& s, int32_t index, int32_t first, int32_t count)
{
    const LogRecord& rec = viewRecord(s, index);
    if (first < 0 || first >= s.height) Error("", std::to_string(first), "bad row number.");
    // The last row asked for, in 64 bits so that a huge count cannot wrap past the check.
    const int64_t last = static_cast<int64_t>(first) + count - 1;
    if (count < 1 || last >= s.height) Error("", std::to_string(last), "bad row number.");
    const char* dir = s.dir.get();
    CatalogueEntry& image = imageOf(s, rec);
    const char* name = image.name;
    const uint64_t blockBytes = pixelCount(s) * 2;
    const uint64_t rowStart = static_cast<uint64_t>(first) * static_cast<uint64_t>(s.width);
    const uint64_t samples = static_cast<uint64_t>(count) * static_cast<uint64_t>(s.width);
    float* out = s.rows[first];
    {
        const OpenImage im = openImage(s, dir, image);
        // A view too short for its whole pixel block is refused even when these rows are
        // present, so that reading some rows never passes a file that a whole read rejects.
        if (blockBytes == 0 || im.size < im.pixelStart || im.size - im.pixelStart < blockBytes)
            Error(dir, name, "data read error.");
        if (!readBlock(im.fd.get(), out, samples * 2, im.pixelStart + rowStart * 2)) Error(dir, name, "data read error.");
    }
    int32_t k = 0;
    double w = 0;
    choosePair(s, rec.time, k, w);
    // The rows are consecutive in the output block, so their float storage holds the raw
    // rows in its first half, just as the whole block does for ReadHiPic, and the same
    // backward conversion applies.
    NormaliseBackward(s.dark.get() + rowStart, s.i0[k] + rowStart, s.i0[k + 1] + rowStart, w, out, samples);
}

void HiPicOpenBeamPair(const HiPicSeries& s, int32_t index, int32_t& k, double& w)
{
    choosePair(s, viewRecord(s, index).time, k, w);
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
    s.catalogue.reset();
    s.dir.reset();
    s.path = std::string();
    s.slots = s.width = s.height = s.i0_count = s.view_count = 0;
}
