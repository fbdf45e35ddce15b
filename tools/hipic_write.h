#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writers of the HiPic camera format and its acquisition log, shared by the sample-scan
// generator and the tests. They write exactly what they are given, so a test can also
// build a damaged file (wrong type, short pixel block) from them.

struct HiPicLogLine {
    int seq;          // number in the image's file name
    double time;      // acquisition time
    double sort_key;  // orders the sample views
    int kind;         // 0 open beam (I0), 1 sample view (I)
};

// The bytes of a HiPic image: "IM", comment length, width, height, 4 zero bytes, type,
// 50 zero bytes, the comment, then the pixels low byte first.
std::vector<uint8_t> HiPicImageBytes(uint16_t width, uint16_t height, const std::vector<uint16_t>& pixels,
                                     const std::string& comment = "", uint16_t type = 2);

// Writes bytes to path; throws std::runtime_error when the file cannot be written.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);

// Writes HiPicImageBytes(...) to path.
void WriteHiPicImage(const std::string& path, uint16_t width, uint16_t height, const std::vector<uint16_t>& pixels,
                     const std::string& comment = "", uint16_t type = 2);

// One log line per entry, "seq time sort_key kind", the reals written so that they read
// back exactly.
std::string HiPicLogText(const std::vector<HiPicLogLine>& lines);
