/*
 * Builds HiPic images and acquisition logs in memory and writes whole buffers to disk.
 * WriteHiPicImage hands the result of HiPicImageBytes to WriteFileBytes, and WriteFileText goes
 * the same way, so a failed write is noticed in one place. HiPicLogText only returns the text;
 * storing it is left to the caller.
 */
#include "hipic_write.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v & 0xff));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

std::vector<uint8_t> HiPicImageBytes(uint16_t width, uint16_t height, const std::vector<uint16_t>& pixels,
                                     const std::string& comment, uint16_t type)
{
    std::vector<uint8_t> out;
    // The header is 64 bytes: 14 up to and including the type, then 50 zeros. Each pixel adds 2.
    out.reserve(64 + comment.size() + 2 * pixels.size());
    out.push_back('I');
    out.push_back('M');
    put16(out, static_cast<uint16_t>(comment.size()));
    put16(out, width);
    put16(out, height);
    out.insert(out.end(), 4, 0);
    put16(out, type);
    out.insert(out.end(), 50, 0);
    out.insert(out.end(), comment.begin(), comment.end());
    for (uint16_t p : pixels) put16(out, p);
    return out;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so the stream is tested only afterwards; a full disk
    // may show no earlier.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path);
}

void WriteFileText(const std::string& path, const std::string& text)
{
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void WriteHiPicImage(const std::string& path, uint16_t width, uint16_t height, const std::vector<uint16_t>& pixels,
                     const std::string& comment, uint16_t type)
{
    WriteFileBytes(path, HiPicImageBytes(width, height, pixels, comment, type));
}

std::string HiPicLogText(const std::vector<HiPicLogLine>& lines)
{
    std::string text;
    char buf[128];
    for (const HiPicLogLine& l : lines) {
        std::snprintf(buf, sizeof buf, "%d\t%.17g\t%.17g\t%d\n", l.seq, l.time, l.sort_key, l.kind);
        text += buf;
    }
    return text;
}
