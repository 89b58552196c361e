/*
 * Checks the conversion of gray images to 1-bit BMP files, the output size and placement of
 * rotation by any angle, and the TSPL reader that takes raw pixel rows back out of such a BMP.
 * Expected BMP bytes are worked out from the header layout: a 14-byte file header, a 40-byte info
 * header and a two-entry palette, so pixels start at byte 62. u32_at and put_i32 read and write
 * little-endian header fields in place, so tests can build malformed or truncated inputs from a
 * valid file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ezpl/tspl.hpp"
#include "render/bitmap.hpp"

namespace vantrel::render {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian; the top byte is widened to unsigned before its 24-bit shift so the shift stays
// within range.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The caller must pass exactly w*h pixel values, row by row.
GrayImage image_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixels) {
    GrayImage img(w, h);
    img.pixels = std::move(pixels);
    return img;
}

// One pixel: 62 header bytes plus one row padded to 4 bytes gives 66 bytes in total. A gray value
// of 128 at threshold 128 counts as white, and palette entry 1 is white, so the row's first byte
// is 0x80.
TEST(ThresholdToMono, HeaderOfOnePixelImage) {
    const Bytes bmp = threshold_to_mono(GrayImage(1, 1, 128), 128);
    const Bytes expected_header = {
        'B', 'M', 66, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0,                   // file header
        40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0,   // size, W, H, planes, bpp, compression
        4, 0, 0, 0, 0xC4, 0x0E, 0, 0, 0xC4, 0x0E, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,
        0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0,                                  // palette: black, white
    };
    ASSERT_EQ(bmp.size(), 66u);
    EXPECT_EQ(Bytes(bmp.begin(), bmp.begin() + 62), expected_header);
    EXPECT_EQ(Bytes(bmp.begin() + 62, bmp.end()), (Bytes{0x80, 0, 0, 0}));
    EXPECT_EQ(bmp.capacity(), bmp.size()) << "the exact size is reserved up front";
}

// Each row takes ceil(width/8) bytes, rounded up to a multiple of 4. Width 9 gives bits 10101010
// and then 1, so 0xAA 0x80 plus two bytes of padding. Width 33 needs 5 bytes, padded to 8. An
// empty image stores no row bytes.
TEST(ThresholdToMono, RowsPaddingAndOrder) {
    struct Case {
        const char* name;
        GrayImage image;
        Bytes rows;  // stored pixel rows, bottom image row first
    };
    const Case cases[] = {
        {"just below threshold is black", GrayImage(1, 1, 127), {0, 0, 0, 0}},
        {"width 9: two bytes of bits, two of padding",
         image_of(9, 1, {255, 0, 255, 0, 255, 0, 255, 0, 255}),
         {0xAA, 0x80, 0, 0}},
        {"width 33 needs 8 bytes", GrayImage(33, 1, 255), {0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}},
        {"bottom row stored first", image_of(2, 2, {0, 0, 255, 255}), {0xC0, 0, 0, 0, 0x00, 0, 0, 0}},
        {"empty width", GrayImage(0, 3), {}},
        {"empty height", GrayImage(5, 0), {}},
    };
    for (const auto& c : cases) {
        const Bytes bmp = threshold_to_mono(c.image, 128);
        ASSERT_GE(bmp.size(), 62u) << c.name;
        // Byte 2 holds the file size and byte 34 holds the size of the pixel data; both must match
        // what was written.
        EXPECT_EQ(u32_at(bmp, 2), bmp.size()) << c.name;
        EXPECT_EQ(u32_at(bmp, 34), c.rows.size()) << c.name;
        EXPECT_EQ(Bytes(bmp.begin() + 62, bmp.end()), c.rows) << c.name;
    }
}

// Each side is ceil(|w·cos| + |h·sin|) for width, and likewise for height, plus 2 for a one-pixel
// border. At 45 degrees, 10·0.707 taken twice is 14.14, which rounds up to 15, plus 2 gives 17.
TEST(RotateArbitrary, SizesAndPlacement) {
    struct Case {
        double degrees;
        std::uint32_t w, h, out_w, out_h;
    };
    // Right angles are left out: sin and cos there are off by an ulp and the ceiling may add a pixel.
    const Case cases[] = {
        {0, 10, 10, 12, 12},
        {0, 7, 3, 9, 5},
        {45, 10, 10, 17, 17},
        {-45, 10, 10, 17, 17},
        {30, 20, 10, 25, 21},  // ceil(5 + 17.32...) + 2, ceil(8.66... + 10) + 2
    };
    for (const auto& c : cases) {
        const GrayImage out = rotate_arbitrary(GrayImage(c.w, c.h, 0), c.degrees);
        EXPECT_EQ(out.width, c.out_w) << c.degrees;
        EXPECT_EQ(out.height, c.out_h) << c.degrees;
        EXPECT_EQ(out.pixels.size(), std::size_t{c.out_w} * c.out_h);
    }
}

// At 0 degrees the pixels are copied unchanged inside a border of white (255) one pixel wide on
// every side.
TEST(RotateArbitrary, ZeroDegreesAddsWhiteBorder) {
    const GrayImage in = image_of(3, 2, {10, 20, 30, 40, 50, 60});
    const GrayImage out = rotate_arbitrary(in, 0);
    const Bytes expected = {
        255, 255, 255, 255, 255,  //
        255, 10,  20,  30,  255,  //
        255, 40,  50,  60,  255,  //
        255, 255, 255, 255, 255,
    };
    EXPECT_EQ(out.pixels, expected);
    EXPECT_EQ(in.pixels, (Bytes{10, 20, 30, 40, 50, 60})) << "input untouched";
}

TEST(RotateArbitrary, PositiveAngleTurnsClockwise) {
    // A black pixel at the top-left of a wide strip ends up at the top-right after +90 degrees.
    GrayImage in(4, 2, 255);
    in.at(0, 0) = 0;
    const GrayImage out = rotate_arbitrary(in, 90);
    std::size_t black = 0;
    for (std::uint32_t y = 0; y < out.height; ++y)
        for (std::uint32_t x = 0; x < out.width; ++x)
            if (out.at(x, y) == 0) {
                ++black;
                // The single black pixel must land in the right half and the top half of the
                // output.
                EXPECT_GE(x, out.width / 2);
                EXPECT_LT(y, out.height / 2);
            }
    EXPECT_EQ(black, 1u);
}

}  // namespace
}  // namespace vantrel::render

namespace vantrel::ezpl::tspl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes little-endian through an unsigned value, so negative numbers come out as two's-complement
// bytes.
void put_i32(Bytes& b, std::size_t at, std::int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}

TEST(ExtractRawBitmap, RowsOfThresholdedImage) {
    // W = 10: two bytes per row, the low 6 bits of the second byte set; rows come out top first.
    render::GrayImage img(10, 2, 0);
    for (std::uint32_t x = 0; x < 10; ++x) img.at(x, 0) = 255;
    img.at(0, 1) = 255;
    // Rows come out ceil(width/8) bytes long, without the 4-byte padding. The unused low bits of
    // the last byte are set, so the top row's 0xC0 becomes 0xFF, and the lower row's 0x00 becomes
    // 0x3F.
    const auto rows = extract_raw_bitmap(render::threshold_to_mono(img, 128));
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(*rows, (Bytes{0xFF, 0xFF, 0x80, 0x3F}));
}

// An 8-pixel row takes one data byte in a 4-byte stride. A positive height means the rows are
// stored bottom row first and come out top row first. A negative height means the rows are stored
// top row first and come out in stored order. A truncated input keeps only the rows whose data
// byte is present, so a cut at byte 63 still holds the bottom row.
TEST(ExtractRawBitmap, LayoutsAndTruncation) {
    render::GrayImage img(8, 3, 0);
    img.at(0, 0) = 255;  // top row 0x80
    img.at(1, 1) = 255;  // middle 0x40
    img.at(2, 2) = 255;  // bottom 0x20
    const Bytes bmp = render::threshold_to_mono(img, 128);  // stride 4, rows at 62, 66, 70

    Bytes top_down = bmp;
    put_i32(top_down, 22, -3);

    // A width of 0x7FFFFFFF and a height of INT32_MIN give empty rows rather than a failure.
    Bytes huge_claim = bmp;  // header claims far more than the input holds
    put_i32(huge_claim, 18, 0x7FFFFFFF);
    put_i32(huge_claim, 22, INT32_MIN);

    struct Case {
        const char* name;
        Bytes input;
        Bytes rows;
    };
    const Case cases[] = {
        {"bottom-up", bmp, {0x80, 0x40, 0x20}},
        {"top-down comes out in stored order", top_down, {0x20, 0x40, 0x80}},
        {"bottom-up cut mid-row loses top rows", Bytes(bmp.begin(), bmp.begin() + 70), {0x40, 0x20}},
        {"bottom-up cut after first row byte", Bytes(bmp.begin(), bmp.begin() + 63), {0x20}},
        {"top-down cut", Bytes(top_down.begin(), top_down.begin() + 67), {0x20, 0x40}},
        {"header claims more than present", huge_claim, {}},
    };
    for (const auto& c : cases) {
        const auto rows = extract_raw_bitmap(c.input);
        ASSERT_TRUE(rows.has_value()) << c.name;
        EXPECT_EQ(*rows, c.rows) << c.name;
        // The output never reserves more than the input's size, whatever the header claims.
        EXPECT_LE(rows->capacity(), c.input.size()) << c.name;
    }
}

TEST(ExtractRawBitmap, ZeroSizesGiveEmptyRows) {
    Bytes zero_w = render::threshold_to_mono(render::GrayImage(0, 4), 128);
    // A zero-width image has no pixel bytes, so one byte is added to put the pixel offset of 62
    // inside the input.
    zero_w.push_back(0);  // pixel offset must lie inside the input
    Bytes zero_h = render::threshold_to_mono(render::GrayImage(8, 1), 128);
    put_i32(zero_h, 22, 0);
    for (const auto& input : {zero_w, zero_h}) {
        const auto rows = extract_raw_bitmap(input);
        ASSERT_TRUE(rows.has_value());
        EXPECT_TRUE(rows->empty());
    }
}

// Refused: input shorter than the 62-byte header, a signature other than "BM", a bit count at byte
// 28 other than 1, a pixel offset at byte 10 equal to the input's size, and a negative width at
// byte 18.
TEST(ExtractRawBitmap, RejectedInputs) {
    const Bytes good = render::threshold_to_mono(render::GrayImage(8, 1), 128);
    Bytes not_bm = good;
    not_bm[0] = 'X';
    Bytes colour = good;
    colour[28] = 24;
    Bytes offset_at_end = good;
    put_i32(offset_at_end, 10, static_cast<std::int32_t>(good.size()));
    Bytes negative_width = good;
    put_i32(negative_width, 18, -8);

    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"61 bytes", Bytes(good.begin(), good.begin() + 61)},
        {"signature", not_bm},
        {"24-bit", colour},
        {"pixel offset at end", offset_at_end},
        {"negative width", negative_width},
    };
    for (const auto& c : cases) EXPECT_FALSE(extract_raw_bitmap(c.input).has_value()) << c.name;
}

}  // namespace
}  // namespace vantrel::ezpl::tspl
