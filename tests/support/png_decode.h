#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A PNG decoded by libpng into 8-bit RGB; width 0 when it could not be read.
struct DecodedPng {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // row by row, three bytes a pixel
    std::string error;              // libpng's message when it could not be read
    struct Pixel {
        std::uint8_t r, g, b;
    };
    Pixel at(int x, int y) const
    {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

DecodedPng DecodePng(const std::string& path);
