#include "render/lanczos.hpp"

#include <gtest/gtest.h>

namespace vantrel::render {
namespace {

TEST(ResizeLanczos3, ExactSizeAndFlatAreasStayFlat) {
    struct Case {
        std::uint32_t in_w, in_h, out_w, out_h;
    };
    const Case cases[] = {{10, 10, 10, 10}, {63, 57, 320, 64}, {500, 57, 80, 24}, {1, 1, 7, 3}, {9, 4, 1, 1}};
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
    EXPECT_LT(out.at(6, 0), 128);
    EXPECT_GE(out.at(9, 0), 128);
    EXPECT_EQ(out.at(0, 1), 0);
    EXPECT_EQ(out.at(15, 1), 255);
}

}  // namespace
}  // namespace vantrel::render
