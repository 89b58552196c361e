/*
 * Tests two Lanczos-3 resamplers: `resize_lanczos3` on 8-bit `GrayImage`s, and `resample_lanczos3`
 * on 4-channel 16-bit planes that yields floats. The tests check that flat input stays flat, that
 * an edge stays in place, that a window of a virtual output matches the same region of the whole
 * output, that a `ChannelMix` fold equals the weighted sum of the four channels, and that a far
 * shrink keeps edges.
 */
#include "render/lanczos.hpp"

#include <gtest/gtest.h>

namespace vantrel::render {
namespace {

TEST(ResizeLanczos3, ExactSizeAndFlatAreasStayFlat) {
    struct Case {
        std::uint32_t in_w, in_h, out_w, out_h;
    };
    // The cases cover an unchanged size, enlargement, shrinking, a 1x1 source spread to 7x3, and a
    // 9x4 source collapsed to a single pixel.
    const Case cases[] = {{10, 10, 10, 10}, {63, 57, 320, 64}, {500, 57, 80, 24}, {1, 1, 7, 3}, {9, 4, 1, 1}};
    // Flat input must come back unchanged; 0 and 255 are included because any overshoot or
    // rounding at either end of the 8-bit range would show there.
    for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{200}, std::uint8_t{255}}) {
        for (const auto& c : cases) {
            auto out = resize_lanczos3(GrayImage(c.in_w, c.in_h, value), c.out_w, c.out_h);
            ASSERT_EQ(out.width, c.out_w);
            ASSERT_EQ(out.height, c.out_h);
            for (auto p : out.pixels) ASSERT_EQ(p, value) << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h;
        }
    }
}

TEST(ResizeLanczos3, KeepsAnEdgeWhereItWas) {
    // Left half black, right half white, doubled: the edge moves to the middle of the wider image.
    GrayImage in(8, 2, 255);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) in.at(x, y) = 0;
    auto out = resize_lanczos3(in, 16, 2);
    // Doubling moves the edge between input columns 3 and 4 to between output columns 7 and 8, so
    // column 6 is dark and column 9 bright, each one pixel clear of the blur.
    EXPECT_LT(out.at(6, 0), 128);
    EXPECT_GE(out.at(9, 0), 128);
    // The outermost columns are far from the edge, so they must stay exactly black and exactly
    // white.
    EXPECT_EQ(out.at(0, 1), 0);
    EXPECT_EQ(out.at(15, 1), 255);
}

}  // namespace
}  // namespace vantrel::render

namespace vantrel::render {
namespace {

// A 4-channel 16-bit picture whose channels vary independently, so swapped or shifted samples show.
std::vector<std::uint16_t> pattern(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint16_t> v(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (std::uint32_t c = 0; c < 4; ++c)
                v[(std::size_t{y} * w + x) * 4 + c] = static_cast<std::uint16_t>((x * 977 + y * 331 + c * 12345) % 65536);
    return v;
}

TEST(ResampleLanczos3, WindowsAndFoldedChannelsMatchTheWholeResult) {
    struct Case {
        std::uint32_t w, h, full_w, full_h;  // source and virtual size; the window is the middle half
    };
    // Enlarged, slightly shrunk, and shrunk far enough to average blocks first (unequally per axis).
    const Case cases[] = {{20, 12, 50, 30}, {100, 80, 70, 60}, {640, 480, 40, 90}, {333, 999, 30, 20}};
    const ChannelMix mix{0.2f, 0.7f, 0.05f, 0.05f};
    for (const auto& c : cases) {
        const auto px = pattern(c.w, c.h);
        const PlaneView<std::uint16_t> view{px.data(), c.w, c.h, 4};
        // The request is the virtual output size followed by the window's origin and size; here
        // the window is the whole output.
        const auto whole = resample_lanczos3(view, {c.full_w, c.full_h, 0, 0, c.full_w, c.full_h});
        ASSERT_EQ(whole.size(), std::size_t{c.full_w} * c.full_h * 4);
        // For the 50x30 case: x0 12, y0 7, and a 25x15 window.
        const std::uint32_t x0 = c.full_w / 4, y0 = c.full_h / 4, ww = c.full_w / 2, wh = c.full_h / 2;
        const auto part = resample_lanczos3(view, {c.full_w, c.full_h, x0, y0, ww, wh});
        const auto gray = resample_lanczos3(view, {c.full_w, c.full_h, x0, y0, ww, wh}, mix);
        ASSERT_EQ(part.size(), std::size_t{ww} * wh * 4);
        ASSERT_EQ(gray.size(), std::size_t{ww} * wh);
        for (std::uint32_t y = 0; y < wh; ++y) {
            for (std::uint32_t x = 0; x < ww; ++x) {
                const float* p = &part[(std::size_t{y} * ww + x) * 4];
                const float* q = &whole[(std::size_t{y + y0} * c.full_w + x + x0) * 4];
                // Each window pixel is compared with the pixel at (x + x0, y + y0) in the whole
                // result.
                for (int k = 0; k < 4; ++k) ASSERT_NEAR(p[k], q[k], 0.05f) << c.w << "x" << c.h << " at " << x << "," << y;
                // The fold is taken from the window's own four channels, so the folded output has
                // one float per pixel.
                const float folded = mix[0] * p[0] + mix[1] * p[1] + mix[2] * p[2] + mix[3] * p[3];
                ASSERT_NEAR(gray[std::size_t{y} * ww + x], folded, 0.5f) << c.w << "x" << c.h << " at " << x << "," << y;
            }
        }
    }
}

TEST(ResampleLanczos3, FarShrinkKeepsFlatAreasAndEdges) {
    // 1000 columns to 10: blocks of 50 columns are averaged before the filter.
    std::vector<std::uint16_t> px(std::size_t{1000} * 3 * 4);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 1000; ++x)
            for (int c = 0; c < 4; ++c) px[(std::size_t{y} * 1000 + x) * 4 + c] = x < 600 ? 0 : 65535;
    const auto out = resample_lanczos3(PlaneView<std::uint16_t>{px.data(), 1000, 3, 4}, {10, 3, 0, 0, 10, 3});
    ASSERT_EQ(out.size(), 10u * 3 * 4);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(out[(y * 10 + 0) * 4 + c], 0, 1) << y;
            EXPECT_NEAR(out[(y * 10 + 9) * 4 + c], 65535, 1) << y;
            // Output column 5 covers source columns 500 to 549, all black, and column 6 covers 600
            // to 649, all white.
            EXPECT_LT(out[(y * 10 + 5) * 4 + c], 32768) << y;
            EXPECT_GT(out[(y * 10 + 6) * 4 + c], 32768) << y;
        }
    }
}

}  // namespace
}  // namespace vantrel::render
