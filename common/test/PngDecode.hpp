#pragma once
// Test helper: reads a PNG back as 8-bit R, G, B, A without any colour handling.

#include <png.h>

#include <cstddef>
#include <vector>

struct DecodedPng
{
    bool ok = false;
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> rgba;
};

inline DecodedPng decodePng(const char* data, std::size_t size)
{
    DecodedPng result;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size))
        return result;
    image.format = PNG_FORMAT_RGBA;
    result.width = image.width;
    result.height = image.height;
    result.rgba.resize(PNG_IMAGE_SIZE(image));
    result.ok = png_image_finish_read(&image, nullptr, result.rgba.data(), 0, nullptr) != 0;
    return result;
}
