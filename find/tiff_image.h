#pragma once

// One grey TIFF image of a stack, read row by row through libtiff as float samples: 8, 16
// and 32-bit integers of either sign and 32 and 64-bit floats, in strips or tiles, with any
// compression libtiff decodes. Faults come back as text (a sentence, without the file's
// name), so that the stack names the file and a fuzz harness can go on.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TiffImage {
public:
    TiffImage();
    ~TiffImage();
    TiffImage(const TiffImage&) = delete;
    TiffImage& operator=(const TiffImage&) = delete;

    // Opens path and checks that its rows can be read; returns the fault, or "".
    std::string Open(const std::string& path);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }

    // Bytes a read holds at a time: one decoded strip, or one row of tiles and a tile.
    uint64_t HeldBytes() const;

    // Writes rows first .. first + count - 1 (inside the image) as floats into out, count
    // rows of width samples; returns the fault, or "".
    std::string ReadRows(int32_t first, int32_t count, float* out);

private:
    struct Layout;
    std::string loadBand(uint32_t band);

    std::unique_ptr<Layout> layout_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    uint64_t bandBytes_ = 0;
    std::vector<unsigned char> band_;  // the decoded band, rows of width samples
    std::vector<unsigned char> tile_;  // one decoded tile, for tiled images
    int64_t cached_ = -1;              // the band held in band_, or -1
};
