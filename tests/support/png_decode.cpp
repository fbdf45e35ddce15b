/*
 * Decodes a PNG through libpng's simplified API, header first and then pixels, setting width and
 * height only once both steps have succeeded.
 */
#include "png_decode.h"

#include <png.h>

DecodedPng DecodePng(const std::string& path)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    DecodedPng d;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        d.error = image.message;
        return d;
    }
    image.format = PNG_FORMAT_RGB;
    d.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) {
        d.error = image.message;
        png_image_free(&image);
        // Drops the buffer so that a failed decode returns no samples.
        d.rgb.clear();
        return d;
    }
    d.width = static_cast<int>(image.width);
    d.height = static_cast<int>(image.height);
    return d;
}
