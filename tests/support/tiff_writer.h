#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tiff_tags.h"

// A small TIFF writer for tests: it writes exactly the entries it is given, in the given
// order, so that a test can build damaged or unusual files that a full library refuses
// to write.

struct TiffTag {
    std::uint16_t tag = 0;
    std::uint16_t type = tifftype::Short;  // BYTE and ASCII take 1 byte a value, SHORT 2, others 4
    std::uint32_t count = 0;             // written as given (values.size() by the helpers)
    std::vector<std::uint32_t> values;   // ASCII: one character per value
    std::optional<std::uint32_t> field;  // when set, written into the value field instead
};

TiffTag Short(std::uint16_t tag, std::uint32_t value);
TiffTag Long(std::uint16_t tag, std::uint32_t value);
TiffTag Shorts(std::uint16_t tag, const std::vector<std::uint32_t>& values);
TiffTag Longs(std::uint16_t tag, const std::vector<std::uint32_t>& values);
TiffTag Ascii(std::uint16_t tag, const std::string& text);  // count = text.size(), no NUL added

struct TiffFile {
    bool bigEndian = false;
    std::vector<TiffTag> tags;
    std::vector<std::vector<std::uint8_t>> strips;  // laid out one after another from offset 8
    bool stripTags = true;  // add LONG StripOffsets/StripByteCounts unless tags hold them
};

// The bytes of the file: header, strips, the directory, then values too long for a field.
std::vector<std::uint8_t> BuildTiff(const TiffFile& file);

// The offset at which strip k of file starts.
std::uint32_t StripOffset(const TiffFile& file, std::size_t k);

// Rows of bps-bit samples packed most significant bit first, each row on a fresh byte.
std::vector<std::uint8_t> PackSamples(const std::vector<std::uint32_t>& samples, int width, int bps);

// The common tags of a one-sample-per-pixel image: size, bits, format, photometric.
std::vector<TiffTag> ImageTags(std::uint32_t width, std::uint32_t height, int bps, int sampleFormat);

// Codes of the given widths packed most significant bit first, zero-padded to a byte.
std::vector<std::uint8_t> PackCodes(const std::vector<std::pair<int, int>>& codesAndWidths);

// Writes bytes to path (throws std::runtime_error on failure).
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
