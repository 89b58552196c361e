/*
 * Turns gray images into one-bit BMP files and rotates them by any angle. threshold_to_mono writes
 * the header field by field in little-endian order, then packs the rows into bits from the bottom
 * row up. rotated_size gives a rotation's output extent without allocating, and rotate_arbitrary
 * allocates exactly that size, so a size checked beforehand is the one used.
 */
#include "render/bitmap.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vantrel::render {
namespace {

// A 14-byte file header, a 40-byte info header and two 4-byte palette entries.
constexpr std::size_t header_size = 62;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Whole dots rounded up plus two: 100.0 gives 102, and 10.2 gives 13.
std::uint32_t rotated_extent(double v) {
    std::uint32_t base = saturate<std::uint32_t>(std::ceil(v));
    // Saturate rather than wrap: a wrapped size would silently give a tiny image.
    return base > std::numeric_limits<std::uint32_t>::max() - 2 ? std::numeric_limits<std::uint32_t>::max()
                                                                 : base + 2;
}

}  // namespace

std::vector<std::uint8_t> threshold_to_mono(const GrayImage& image, std::uint8_t threshold) {
    const std::size_t w = image.width;
    const std::size_t h = image.height;
    // Bits are rounded up to bytes, then up to a multiple of 4 as BMP rows are padded: a 10-pixel
    // row needs 2 bytes and is stored in 4.
    const std::size_t stride = ((w + 7) / 8 + 3) & ~std::size_t{3};
    const std::size_t pixel_bytes = stride * h;

    std::vector<std::uint8_t> out;
    out.reserve(header_size + pixel_bytes);

    // The size fields are 32-bit in the format; larger images wrap there as any writer of it would.
    out.push_back('B');
    out.push_back('M');
    put_u32(out, static_cast<std::uint32_t>(header_size + pixel_bytes));
    put_u16(out, 0);
    put_u16(out, 0);
    put_u32(out, header_size);
    put_u32(out, 40);
    put_u32(out, image.width);
    put_u32(out, image.height);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, 0);
    put_u32(out, static_cast<std::uint32_t>(pixel_bytes));
    put_u32(out, 3780);
    put_u32(out, 3780);
    put_u32(out, 2);
    put_u32(out, 2);
    put_u32(out, 0x00000000);  // palette 0: black
    put_u32(out, 0x00FFFFFF);  // palette 1: white (bytes FF FF FF 00)

    // Zero-filled, so row padding and the unset bits of a partial last byte are 0, the black
    // entry.
    out.resize(header_size + pixel_bytes, 0);
    std::uint8_t* dst = out.data() + header_size;
    // row counts down from h - 1 to 0, so the image's bottom row is written first, as the
    // bottom-up layout requires.
    for (std::size_t row = h; row-- > 0; dst += stride) {
        const std::uint8_t* src = image.pixels.data() + row * w;
        // A whole byte of eight pixels at a time; the last byte of a row is filled from the left.
        std::size_t x = 0;
        for (; x + 8 <= w; x += 8) {
            unsigned byte = 0;
            for (std::size_t b = 0; b < 8; ++b) byte = (byte << 1) | (src[x + b] >= threshold ? 1u : 0u);
            dst[x / 8] = static_cast<std::uint8_t>(byte);
        }
        // Tail pixels: at width 10, pixels 8 and 9 set bits 0x80 and 0x40 of byte 1.
        for (; x < w; ++x)
            if (src[x] >= threshold) dst[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
    return out;
}

Extent rotated_size(std::uint32_t width, std::uint32_t height, double degrees) {
    const double r = degrees * 0.017453292519943295;
    // Absolute values keep the bounding box positive in every quadrant; at 0 degrees a 100x50
    // image gives 102x52.
    const double s = std::abs(std::sin(r)), c = std::abs(std::cos(r));
    const double w = width, h = height;
    return {rotated_extent(s * h + c * w), rotated_extent(c * h + s * w)};
}

GrayImage rotate_arbitrary(const GrayImage& image, double degrees) {
    const double r = degrees * 0.017453292519943295;
    const double s = std::sin(r);
    const double c = std::cos(r);
    const double w = image.width;
    const double h = image.height;

    const Extent size = rotated_size(image.width, image.height, degrees);
    // Output pixels that map outside the source keep this white fill.
    GrayImage out(size.width, size.height, 255);
    const double half_w = w / 2;
    const double half_h = h / 2;
    const double out_half_w = static_cast<double>(out.width) / 2;
    const double out_half_h = static_cast<double>(out.height) / 2;

    std::uint8_t* dst = out.pixels.data();
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const double dy = static_cast<double>(y) - out_half_h;
        for (std::uint32_t x = 0; x < out.width; ++x, ++dst) {
            const double dx = static_cast<double>(x) - out_half_w;
            // Each output pixel is turned back about the two centres into source coordinates and
            // takes the nearest source pixel. Saturation keeps values beyond the int32 range from
            // an out-of-range cast before the bounds check.
            const std::int32_t sx = saturate<std::int32_t>(std::round(c * dx + s * dy + half_w));
            const std::int32_t sy = saturate<std::int32_t>(std::round(c * dy - s * dx + half_h));
            if (sx >= 0 && sy >= 0 && static_cast<std::uint32_t>(sx) < image.width &&
                static_cast<std::uint32_t>(sy) < image.height)
                *dst = image.at(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy));
        }
    }
    return out;
}

}  // namespace vantrel::render
