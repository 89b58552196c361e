/*
 * Decodes a one-bit BMP into a MonoBmp for test assertions. Malformed input is reported with
 * ADD_FAILURE, and whatever was read up to that point is returned.
 */
#include "support/bmp_reader.hpp"

#include <gtest/gtest.h>

namespace vantrel::test {

MonoBmp read_mono_bmp(std::span<const std::uint8_t> bmp, bool with_pixels) {
    MonoBmp out;
    // 62 bytes cover the 14-byte file header, the 40-byte info header and a two-entry palette.
    if (bmp.size() < 62) {
        ADD_FAILURE() << "a BMP file is at least 62 bytes, this one " << bmp.size();
        return out;
    }
    // Reads a little-endian 32-bit field at the given byte offset.
    auto field = [&](std::size_t at) {
        return static_cast<std::int32_t>(bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 |
                                         static_cast<std::uint32_t>(bmp[at + 3]) << 24);
    };
    const std::int32_t width = field(18), height = field(22);
    // A negative height would mean top-down rows, which this reader does not handle.
    if (width < 0 || height < 0) {
        ADD_FAILURE() << "not a bottom-up BMP: " << width << " x " << height;
        return out;
    }
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    if (!with_pixels) return out;
    // Each row is padded to a multiple of four bytes: width 10 needs 2 bytes and is stored as 4,
    // and width 33 needs 5 and is stored as 8.
    const std::size_t stride = ((static_cast<std::size_t>(out.width) + 7) / 8 + 3) & ~std::size_t{3};
    const std::size_t offset = static_cast<std::uint32_t>(field(10));
    if (offset + stride * out.height > bmp.size()) {
        ADD_FAILURE() << "BMP rows run past the file";
        return out;
    }
    out.black.resize(static_cast<std::size_t>(out.width) * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        // The file stores rows bottom-up, so output row y comes from file row height-1-y.
        const std::uint8_t* row = bmp.data() + offset + (out.height - 1 - y) * stride;
        for (std::uint32_t x = 0; x < out.width; ++x)
            out.black[static_cast<std::size_t>(y) * out.width + x] = ((row[x / 8] >> (7 - x % 8)) & 1) == 0;
    }
    return out;
}

}  // namespace vantrel::test
