#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantrel::test {

// A one-bit BMP file read back: its size fields and which pixels are black (index 0), top row first.
struct MonoBmp {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<bool> black;

    bool at(std::uint32_t x, std::uint32_t y) const { return black[static_cast<std::size_t>(y) * width + x]; }
};

// Reads the header fields and, when `with_pixels`, the bottom-up rows padded to four bytes.
MonoBmp read_mono_bmp(std::span<const std::uint8_t> bmp, bool with_pixels = true);

}  // namespace vantrel::test
