/*
 * Builds an image series in memory and writes it as image files plus a log. The Add methods append
 * to one list, from which both the log lines and the q-numbered file names are taken, so the two
 * agree.
 */
#include "hipic_fixture.h"

#include "hipic_write.h"

#include <utility>

std::vector<uint16_t> FixtureSeries::Flat(uint16_t value) const
{
    return std::vector<uint16_t>(static_cast<size_t>(width) * height, value);
}

std::vector<uint16_t> FixtureSeries::Pattern(uint32_t seed, uint16_t lo, uint16_t hi) const
{
    std::vector<uint16_t> out(static_cast<size_t>(width) * height);
    uint32_t state = seed * 2654435761u + 1u;
    // Needs lo <= hi. The span is held in 32 bits because the full range 0..65535 gives 65536,
    // which 16 bits would wrap to 0.
    const uint32_t span = static_cast<uint32_t>(hi) - lo + 1u;
    for (uint16_t& v : out) {
        state = state * 1664525u + 1013904223u;  // a plain linear congruential step
        // The low bits of such a generator repeat after few steps, so they are shifted out before
        // the remainder.
        v = static_cast<uint16_t>(lo + (state >> 8) % span);
    }
    return out;
}

FixtureSeries& FixtureSeries::AddI0(int seq, double time, std::vector<uint16_t> pixels)
{
    images.push_back({seq, time, 0.0, 0, std::move(pixels)});
    return *this;
}

FixtureSeries& FixtureSeries::AddView(int seq, double time, double sort_key, std::vector<uint16_t> pixels)
{
    images.push_back({seq, time, sort_key, 1, std::move(pixels)});
    return *this;
}

std::string FixtureSeries::LogText() const
{
    std::vector<HiPicLogLine> lines;
    for (const FixtureImage& image : images) lines.push_back({image.seq, image.time, image.sort_key, image.kind});
    return HiPicLogText(lines);
}

FixtureSeries SimpleSeries(uint16_t width, uint16_t height, int views)
{
    FixtureSeries s;
    s.width = width;
    s.height = height;
    s.dark = s.Flat(100);
    s.AddI0(1, 0.0, s.Pattern(1, 3000, 4000));
    s.AddI0(2, views + 1.0, s.Pattern(2, 3000, 4000));
    // With views = 3 this adds q3, q4 and q5 at times 1, 2 and 3, between the open beams at 0 and
    // 4.
    for (int v = 0; v < views; ++v) s.AddView(3 + v, v + 1.0, v, s.Pattern(3 + v, 500, 2500));
    return s;
}

void WriteSeries(const std::string& dir, const FixtureSeries& series)
{
    WriteHiPicImage(dir + "/dark.img", series.width, series.height, series.dark);
    for (const FixtureImage& image : series.images)
        WriteHiPicImage(dir + "/q" + std::to_string(image.seq) + ".img", series.width, series.height, image.pixels);
    WriteFileText(dir + "/output.log", series.LogText());
}
