/*
 * Builds TIFF files in memory from a list of directory entries and raw strips, and packs samples
 * or codes into the bytes of such strips. StripOffset fixes where each strip lies, and BuildTiff
 * relies on it both for the strip tags it adds and for the place of the directory, so the two must
 * keep the same layout. Numbers pass through Out, which applies the byte order, while strip bytes
 * are copied as they come. WriteBytes then puts the result on disk.
 */
#include "tiff_writer.h"

#include <fstream>
#include <stdexcept>

namespace {

std::uint32_t valueSize(std::uint16_t type)
{
    switch (type) {
    case tifftype::Byte: case tifftype::Ascii: return 1;
    case tifftype::Short: return 2;
    default: return 4;
    }
}

// Appends to a vector it refers to but does not own, so that vector must outlive it. BuildTiff
// keeps two, one for the file and one for the long values.
struct Out {
    bool big;
    std::vector<std::uint8_t>& b;
    void put(std::uint32_t v, std::uint32_t size)
    {
        for (std::uint32_t k = 0; k < size; ++k) {
            // The value 0x0102 in 2 bytes comes out as 01 02 when big (shifts 8, 0) and as 02 01
            // otherwise (shifts 0, 8). Bits above size bytes are dropped.
            const std::uint32_t shift = big ? 8 * (size - 1 - k) : 8 * k;
            b.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }
    void put2(std::uint32_t v) { put(v, 2); }
    void put4(std::uint32_t v) { put(v, 4); }
};

}  // namespace

TiffTag Short(std::uint16_t tag, std::uint32_t value) { return {tag, tifftype::Short, 1, {value}, {}}; }
TiffTag Long(std::uint16_t tag, std::uint32_t value) { return {tag, tifftype::Long, 1, {value}, {}}; }
TiffTag Shorts(std::uint16_t tag, const std::vector<std::uint32_t>& v)
{
    return {tag, tifftype::Short, static_cast<std::uint32_t>(v.size()), v, {}};
}
TiffTag Longs(std::uint16_t tag, const std::vector<std::uint32_t>& v)
{
    return {tag, tifftype::Long, static_cast<std::uint32_t>(v.size()), v, {}};
}
TiffTag Ascii(std::uint16_t tag, const std::string& text)
{
    TiffTag t{tag, tifftype::Ascii, static_cast<std::uint32_t>(text.size()), {}, {}};
    // The cast stops a character above 127 from being sign-extended to a 32-bit value where char
    // is signed.
    for (const char c : text) t.values.push_back(static_cast<std::uint8_t>(c));
    return t;
}

std::uint32_t StripOffset(const TiffFile& file, std::size_t k)
{
    std::uint32_t offset = 8;
    // With k equal to the number of strips the sum is the end of the strip data, which BuildTiff
    // uses; a larger k would read past the vector.
    for (std::size_t i = 0; i < k; ++i) offset += static_cast<std::uint32_t>(file.strips[i].size());
    return offset;
}

std::vector<std::uint8_t> BuildTiff(const TiffFile& file)
{
    std::vector<TiffTag> tags = file.tags;
    auto has = [&](std::uint16_t tag) {
        for (const TiffTag& t : tags)
            if (t.tag == tag) return true;
        return false;
    };
    if (file.stripTags) {
        std::vector<std::uint32_t> offsets, counts;
        for (std::size_t k = 0; k < file.strips.size(); ++k) {
            offsets.push_back(StripOffset(file, k));
            counts.push_back(static_cast<std::uint32_t>(file.strips[k].size()));
        }
        // The two tags are tested separately, so a test can give one and have the other added.
        // Added tags go last, whatever their number.
        if (!has(tifftag::StripOffsets)) tags.push_back(Longs(tifftag::StripOffsets, offsets));
        if (!has(tifftag::StripByteCounts)) tags.push_back(Longs(tifftag::StripByteCounts, counts));
    }

    std::vector<std::uint8_t> b;
    Out out{file.bigEndian, b};
    b.push_back(file.bigEndian ? 'M' : 'I');
    b.push_back(file.bigEndian ? 'M' : 'I');
    out.put2(42);
    const std::uint32_t dataSize = StripOffset(file, file.strips.size()) - 8;
    std::uint32_t ifd = 8 + dataSize;
    // The directory starts on an even offset: 5 bytes of strips end at 13, so it moves to 14 and
    // one zero fills the gap.
    ifd += ifd & 1;
    out.put4(ifd);
    for (const auto& strip : file.strips) b.insert(b.end(), strip.begin(), strip.end());
    while (b.size() < ifd) b.push_back(0);

    // Long values start after the directory: 2 bytes of count, 12 for each entry and 4 for the
    // next offset. With ifd at 72 and 8 tags that is 72 + 2 + 96 + 4 = 174.
    std::uint32_t extra = ifd + 2 + 12 * static_cast<std::uint32_t>(tags.size()) + 4;
    std::vector<std::uint8_t> tail;
    Out tailOut{file.bigEndian, tail};
    out.put2(static_cast<std::uint32_t>(tags.size()));
    for (const TiffTag& t : tags) {
        out.put2(t.tag);
        out.put2(t.type);
        out.put4(t.count);
        const std::uint32_t size = valueSize(t.type);
        // Taken from the values held, not from count, so a false count alters nothing but its own
        // field.
        const std::uint32_t total = size * static_cast<std::uint32_t>(t.values.size());
        if (t.field) {
            out.put4(*t.field);
        } else if (total <= 4) {
            for (const std::uint32_t v : t.values) out.put(v, size);
            // Short values sit at the start of the field in either byte order: a big-endian SHORT
            // of 1 gives 00 01 00 00.
            for (std::uint32_t k = total; k < 4; ++k) b.push_back(0);
        } else {
            // This must come before the values join the tail, as its present size is where they
            // will start.
            out.put4(extra + static_cast<std::uint32_t>(tail.size()));
        }
        if (total > 4 && !t.field) {
            for (const std::uint32_t v : t.values) tailOut.put(v, size);
            if (tail.size() & 1) tail.push_back(0);
        }
    }
    // A next offset of zero ends the chain of directories.
    out.put4(0);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

std::vector<std::uint8_t> PackSamples(const std::vector<std::uint32_t>& samples, int width, int bps)
{
    std::vector<std::uint8_t> b;
    // Width must not be zero, and samples beyond the last full row are left out.
    const std::size_t height = samples.size() / static_cast<std::size_t>(width);
    for (std::size_t r = 0; r < height; ++r) {
        std::uint64_t acc = 0;
        int have = 0;
        for (int c = 0; c < width; ++c) {
            const std::uint64_t v = samples[r * static_cast<std::size_t>(width) + static_cast<std::size_t>(c)];
            for (int bit = bps - 1; bit >= 0; --bit) {
                acc = acc << 1 | ((v >> bit) & 1);
                if (++have == 8) {
                    b.push_back(static_cast<std::uint8_t>(acc));
                    acc = 0;
                    have = 0;
                }
            }
        }
        // Three 12-bit samples make 36 bits, so the row ends in a fifth byte whose low 4 bits are
        // zero.
        if (have > 0) b.push_back(static_cast<std::uint8_t>(acc << (8 - have)));
    }
    return b;
}

std::vector<TiffTag> ImageTags(std::uint32_t width, std::uint32_t height, int bps, int sampleFormat)
{
    return {Long(tifftag::ImageWidth, width), Long(tifftag::ImageLength, height),
            Short(tifftag::BitsPerSample, static_cast<std::uint32_t>(bps)), Short(tifftag::PhotometricInterpretation, 1),
            Short(tifftag::SampleFormat, static_cast<std::uint32_t>(sampleFormat))};
}

std::vector<std::uint8_t> PackCodes(const std::vector<std::pair<int, int>>& codesAndWidths)
{
    std::vector<std::uint8_t> b;
    std::uint64_t acc = 0;
    int have = 0;
    for (const auto& [code, width] : codesAndWidths) {
        // A code is not masked, so it must fit its width or it would spoil the bits before it.
        // Codes 256 and 1 of 9 bits each give 80 00 40 in hexadecimal.
        acc = acc << width | static_cast<std::uint64_t>(code);
        have += width;
        while (have >= 8) {
            have -= 8;
            b.push_back(static_cast<std::uint8_t>(acc >> have));
        }
    }
    if (have > 0) b.push_back(static_cast<std::uint8_t>(acc << (8 - have)));
    return b;
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so it is caught here too.
    if (!f) throw std::runtime_error("cannot write " + path);
}
