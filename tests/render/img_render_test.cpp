/*
 * Tests the two monochrome BMP renderers and their shared data URL decoding. render_image_to_bmp
 * takes a resolution in dpi, a fit mode and a box in millimetres. render_data_url_to_bmp takes a
 * target size in dots, where 0 x 0 keeps the source size. Both turn the picture into 1-bit dots,
 * and the tests read the BMP back with read_mono_bmp. Most inputs are farbfeld data URLs built by
 * hand; others are PNGs from png_builder. The tests cover base64 rules, resampling, fit modes,
 * transparency, gray weighting, dithering, millimetre-to-dot rounding and the memory budget. Both
 * paths report the same errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "render/img_render.hpp"
#include "render/png_builder.hpp"
#include "support/bmp_reader.hpp"

namespace vantrel::render {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rgba {
    std::uint8_t r, g, b, a;
};
constexpr Rgba black{0, 0, 0, 255}, white{255, 255, 255, 255}, clear_black{0, 0, 0, 0};

// A farbfeld data URL: the simplest format to write by hand, with alpha.
std::string data_url(std::uint32_t w, std::uint32_t h, const std::vector<Rgba>& px) {
    // Farbfeld layout: the 8-byte magic, then width and height as 32-bit big-endian values.
    Bytes file = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<std::uint8_t>(v >> s));
    for (const Rgba& p : px)
        for (std::uint8_t c : {p.r, p.g, p.b, p.a}) file.insert(file.end(), {c, c});
    return "data:image/farbfeld;base64," + base64_encode(file);
}

// The pixel count is taken in size_t, so large sizes do not overflow.
std::string uniform(std::uint32_t w, std::uint32_t h, Rgba p) { return data_url(w, h, std::vector<Rgba>(std::size_t{w} * h, p)); }

// Pixels of a rendered BMP as 0 (black) / 1 (white), top row first.
std::vector<std::vector<int>> pixels(const RenderedBmp& r) {
    const auto bmp = test::read_mono_bmp(r.bmp);
    EXPECT_EQ(bmp.width, r.width);
    EXPECT_EQ(bmp.height, r.height);
    std::vector<std::vector<int>> out(bmp.height, std::vector<int>(bmp.width));
    for (std::uint32_t y = 0; y < bmp.height; ++y)
        for (std::uint32_t x = 0; x < bmp.width; ++x) out[y][x] = !bmp.at(x, y);
    return out;
}

// Counts black entries in the half-open column range [from, to).
int count_black(const std::vector<int>& row, std::uint32_t from, std::uint32_t to) {
    int n = 0;
    for (std::uint32_t x = from; x < to; ++x) n += row[x] == 0;
    return n;
}

TEST(DecodeDataUrl, CommaAndStrictBase64) {
    struct Case {
        std::string source;
        bool ok;
        std::string result;  // bytes or error text
    };
    // Everything after the first comma is base64 and the prefix is never checked; in "a,b,QUJD"
    // the payload "b,QUJD" fails at its comma, offset 1.
    const Case cases[] = {
        {"data:image/png;base64,QUJD", true, "ABC"},
        {"whatever,QUJD", true, "ABC"},
        {"a,b,QUJD", false, "Invalid Base64: byte 0x2C at offset 1 is not in the alphabet"},
        {"data:image/png;base64QUJD", false, "Invalid data URL: no comma separator"},
        {"data:,QU\nJD", false, "Invalid Base64: line break at offset 2"},
        {"data:,QUI", false, "Invalid Base64: length 3 is not a multiple of 4 (\"=\" padding missing or incomplete)"},
    };
    for (const auto& c : cases) {
        auto r = decode_data_url(c.source);
        ASSERT_EQ(r.has_value(), c.ok) << c.source;
        if (c.ok)
            EXPECT_EQ(std::string(r->begin(), r->end()), c.result);
        else
            EXPECT_EQ(r.error().message(), c.result);
    }
}

TEST(ImageRender, ErrorsPassedOn) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Empty image source"},
        {"no comma", "Invalid data URL: no comma separator"},
        {"data:,AAAA\r\n", "Invalid Base64: line break at offset 4"},
        {"data:," + base64_encode(std::string("\0\0\0\x1c" "ftypavif", 12)), "Unsupported image format: AVIF"},
    };
    for (const auto& [source, message] : cases) {
        // Both renderers must pass on each decoding or format error with the same message.
        auto ezpl = render_image_to_bmp(source, 203, "contain", 10, 10);
        ASSERT_FALSE(ezpl.has_value()) << source;
        EXPECT_EQ(ezpl.error().message(), message);
        auto tspl = render_data_url_to_bmp(source, 0, 0);
        ASSERT_FALSE(tspl.has_value()) << source;
        EXPECT_EQ(tspl.error().message(), message);
    }
}

TEST(RenderDataUrl, RedChannelOnWhite) {
    // Only red and alpha count: transparent is white whatever its colour, red is white, blue black.
    const std::string src = data_url(4, 1, {{255, 0, 0, 0}, clear_black, {255, 0, 0, 255}, {0, 0, 255, 255}});
    auto r = render_data_url_to_bmp(src, 0, 0);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->width, 4u);
    EXPECT_EQ(r->height, 1u);
    // Pixel 0 is transparent red and pixel 1 transparent black, both white; pixel 2 is opaque red,
    // white; pixel 3 is opaque blue, which has no red and comes out black.
    EXPECT_EQ(pixels(*r)[0], (std::vector<int>{1, 1, 1, 0}));
}

TEST(RenderDataUrl, NearestNeighbourToExactTarget) {
    const std::string src = data_url(2, 2, {black, white, white, black});
    // 2 x 2 to 4 x 6: each source pixel covers 2 columns and 3 rows, so rows 0 to 2 repeat the top
    // source row, black then white.
    auto r = render_data_url_to_bmp(src, 4, 6);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto px = pixels(*r);
    ASSERT_EQ(px.size(), 6u);
    for (int y = 0; y < 6; ++y) {
        const int top = y < 3;
        // top is 1 for the first three rows, giving {0, 0, 1, 1} there and {1, 1, 0, 0} below.
        EXPECT_EQ(px[y], (std::vector<int>{1 - top, 1 - top, top, top})) << y;
    }
}

TEST(RenderImage, FitModesOfWideImageInSquareBox) {
    // 100 x 50: black outer quarters (columns 0-24 and 75-99), white middle. dpi 254 makes 4 mm 40 dots.
    std::vector<Rgba> px(100 * 50);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = (i % 100 < 25 || i % 100 >= 75) ? black : white;
    const std::string src = data_url(100, 50, px);

    // Contain scales by 0.4 to 40 x 20, so each black quarter shrinks to 10 columns: 20 black dots
    // per picture row.
    auto contain = render_image_to_bmp(src, 254, "contain", 4, 4);
    ASSERT_TRUE(contain.has_value()) << contain.error().message();
    EXPECT_EQ(contain->width, 40u);
    EXPECT_EQ(contain->height, 40u);
    const auto c = pixels(*contain);
    for (int y = 0; y < 40; ++y) {
        const bool margin = y < 10 || y >= 30;  // 40 x 20 centred: 10 white rows above and below
        EXPECT_EQ(count_black(c[y], 0, 40), margin ? 0 : 20) << "contain row " << y;
    }

    // Cover scales by 0.8 to 80 x 40 and keeps columns 20-59: source columns 25-74, all white inside.
    auto cover = render_image_to_bmp(src, 254, "cover", 4, 4);
    ASSERT_TRUE(cover.has_value());
    const auto v = pixels(*cover);
    ASSERT_EQ(v.size(), 40u);
    // Columns 0 to 2 and 37 to 39 sit at the kept band's edges, where resampling may blend black
    // in, so they are not checked.
    for (int y = 0; y < 40; ++y) EXPECT_EQ(count_black(v[y], 3, 37), 0) << "cover row " << y;

    // Any other mode, "Cover" too, stretches to 40 x 40: quarters of 10 black columns each side.
    for (const char* mode : {"stretch", "Cover", ""}) {
        auto s = render_image_to_bmp(src, 254, mode, 4, 4);
        ASSERT_TRUE(s.has_value());
        const auto p = pixels(*s);
        ASSERT_EQ(p.size(), 40u) << mode;
        for (int y = 0; y < 40; ++y) {
            // Columns 9 to 11 and 28 to 30 straddle the black and white edges and are left
            // unchecked.
            EXPECT_EQ(count_black(p[y], 0, 9), 9) << mode << " row " << y;
            EXPECT_EQ(count_black(p[y], 12, 28), 0) << mode << " row " << y;
            EXPECT_EQ(count_black(p[y], 31, 40), 9) << mode << " row " << y;
        }
    }
}

TEST(RenderImage, TransparencyByFitMode) {
    // Transparent black: "contain" composites onto white; "cover" and stretch drop alpha.
    const std::string src = uniform(8, 8, clear_black);
    // 1.6 mm at 254 dpi is 16 dots; contain must give all white (1), while cover and any other
    // mode, here "fill", give all black (0).
    const std::pair<const char*, int> cases[] = {{"contain", 1}, {"cover", 0}, {"fill", 0}};
    for (const auto& [mode, expected] : cases) {
        auto r = render_image_to_bmp(src, 254, mode, 1.6, 1.6);
        ASSERT_TRUE(r.has_value()) << mode;
        for (const auto& row : pixels(*r))
            for (int v : row) ASSERT_EQ(v, expected) << mode;
    }
}

TEST(RenderImage, ContainGrayIsIntegerWeightedAfterCompositing) {
    // One pixel into a one-dot box (scale 1): gray = (2126 R + 7152 G + 722 B) div 10000 of the
    // channels composited onto white, so 127.52 is 127 and dithers black, 128.02 white.
    const std::pair<Rgba, int> cases[] = {
        {{0, 178, 3, 255}, 0},
        {{0, 178, 3, 254}, 0},
        {{0, 179, 0, 255}, 1},
        {{0, 0, 0, 0}, 1},
    };
    for (const auto& [px, expected] : cases) {
        // 0.1 mm at 254 dpi is exactly one dot.
        auto r = render_image_to_bmp(uniform(1, 1, px), 254, "contain", 0.1, 0.1);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(r->width, 1u);
        EXPECT_EQ(pixels(*r)[0][0], expected) << int(px.g) << " " << int(px.b) << " alpha " << int(px.a);
    }
}

TEST(RenderImage, BoxInDotsFromMillimetres) {
    const std::string src = uniform(2, 2, white);
    const std::tuple<std::uint32_t, double, std::uint32_t> cases[] = {
        {203, 25.4, 203}, {300, 25.4, 300}, {203, 0, 0}, {203, 0.06, 0}, {203, 0.07, 1}};
    for (const auto& [dpi, mm, dots] : cases) {
        auto r = render_image_to_bmp(src, dpi, "stretch", mm, mm);
        ASSERT_TRUE(r.has_value()) << mm;
        EXPECT_EQ(r->width, dots) << dpi << " dpi " << mm << " mm";
        EXPECT_EQ(r->height, dots);
        // Bytes 18 and 19 are the low half of the BMP's little-endian width field.
        EXPECT_EQ(r->bmp[18] | r->bmp[19] << 8, static_cast<int>(dots));
        if (dots == 0) {
            // With no dots the BMP is only its headers and two-colour palette: 14 + 40 + 8 = 62
            // bytes.
            EXPECT_EQ(r->bmp.size(), 62u);
        }
    }
}

// Boxes whose buffers (the resampler's tables and float planes, the gray image, the BMP) would pass the
// budget are refused before anything is allocated; large boxes within it still render.
TEST(RenderImage, BoxesAgainstTheMemoryBudget) {
    const std::string one = uniform(1, 1, white);
    const std::string big = "data:image/png;base64," + base64_encode(testing::black_png({5000, 5000, 8, 0}));
    struct Case {
        const char* name;
        bool tspl;
        std::string source;
        // For TSPL cases w and h are cast straight to dots; for others 6699999.8 mm at 254 dpi is
        // 66,999,998 dots and 0.1 mm is 1.
        double w, h;  // millimetres at 254 dpi (ten dots each), or dots for TSPL
        std::string message;  // empty: renders
    };
    const Case cases[] = {
        {"stretched into 66999998 x 1 dots", false, one, 6699999.8, 0.1,
         "Image too large: 66999998x1 dots exceed the 512 MiB limit"},
        {"5000 x 5000 into 66999998 x 1 dots", false, big, 6699999.8, 0.1,
         "Image too large: 66999998x1 dots exceed the 512 MiB limit"},
        {"cover into 66999998 x 1 dots", false, big, 6699999.8, 0.1,
         "Image too large: 66999998x1 dots exceed the 512 MiB limit"},
        {"box of 1e6 mm", false, one, 1e6, 1e6, "Image too large: 10000000x10000000 dots exceed the 512 MiB limit"},
        {"TSPL 1 x 268435456", true, one, 1, 268435456, "Image too large: 1x268435456 dots exceed the 512 MiB limit"},
        {"TSPL 100000 x 100000", true, one, 100000, 100000,
         "Image too large: 100000x100000 dots exceed the 512 MiB limit"},
        {"5000 x 5000 into 5000 x 3000 dots", false, big, 500, 300, ""},
        {"TSPL 1 x 1000000", true, one, 1, 1000000, ""},
    };
    for (const auto& c : cases) {
        // Case names starting with "cover" choose that mode; all others stretch.
        auto r = c.tspl ? render_data_url_to_bmp(c.source, static_cast<std::uint32_t>(c.w), static_cast<std::uint32_t>(c.h))
                        : render_image_to_bmp(c.source, 254, std::string_view(c.name).starts_with("cover") ? "cover" : "stretch",
                                              c.w, c.h);
        // The last two cases stay within the budget and must render.
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
    }
}

TEST(RenderImage, LayoutsOfTheDecodedPicture) {
    // One black and one white pixel in each PNG layout: gray, gray+alpha, RGB, RGBA, 16-bit, palette.
    using testing::PngSpec;
    using testing::zlib_of;
    PngSpec palette{2, 1, 1, 3};
    palette.chunks_before_idat = {{"PLTE", {0, 0, 0, 255, 255, 255}}};
    // Raw scanlines begin with PNG filter byte 0; in the 1-bit palette row, 0x40 packs index 0
    // then index 1, so black then white.
    const std::pair<PngSpec, Bytes> cases[] = {
        {{2, 1, 8, 0}, {0, 0, 255}},
        {{2, 1, 8, 4}, {0, 0, 255, 255, 255}},
        {{2, 1, 8, 2}, {0, 0, 0, 0, 255, 255, 255}},
        {{2, 1, 8, 6}, {0, 0, 0, 0, 255, 255, 255, 255, 255}},
        {{2, 1, 16, 0}, {0, 0, 0, 255, 255}},
        {{2, 1, 16, 6}, {0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
        {palette, {0, 0x40}},
    };
    for (const auto& [spec, raw] : cases) {
        const std::string src = "data:image/png;base64," + base64_encode(testing::png_file(spec, zlib_of(raw)));
        for (const char* fit : {"contain", "cover", "stretch"}) {
            // 0.2 x 0.1 mm at 254 dpi is a 2 x 1 dot box, one dot per source pixel.
            auto r = render_image_to_bmp(src, 254, fit, 0.2, 0.1);
            ASSERT_TRUE(r.has_value()) << r.error().message() << " colour " << int(spec.colour) << " depth " << int(spec.depth);
            EXPECT_EQ(pixels(*r)[0], (std::vector<int>{0, 1})) << fit << " colour " << int(spec.colour) << " depth " << int(spec.depth);
        }
        // The TSPL path keeps the 2 x 1 source size.
        auto t = render_data_url_to_bmp(src, 0, 0);
        ASSERT_TRUE(t.has_value()) << t.error().message();
        EXPECT_EQ(pixels(*t)[0], (std::vector<int>{0, 1})) << "TSPL colour " << int(spec.colour);
    }
}

TEST(RenderImage, MidGrayDithersOnlyOnEzplPath) {
    const std::string src = uniform(20, 20, {128, 128, 128, 255});
    // 2 mm at 254 dpi keeps the 20 x 20 size, so 400 dots dither from uniform mid gray.
    auto ezpl = render_image_to_bmp(src, 254, "stretch", 2, 2);
    ASSERT_TRUE(ezpl.has_value());
    int black_count = 0;
    for (const auto& row : pixels(*ezpl)) black_count += count_black(row, 0, 20);
    EXPECT_GT(black_count, 150);  // about half of the 400 pixels
    EXPECT_LT(black_count, 250);

    auto tspl = render_data_url_to_bmp(src, 0, 0);
    ASSERT_TRUE(tspl.has_value());
    // The TSPL path does not dither: gray 128 becomes all white.
    for (const auto& row : pixels(*tspl)) EXPECT_EQ(count_black(row, 0, 20), 0);
}

TEST(RenderImage, PngThroughTheLibrary) {
    // The 4 x 3 PNG fixture (two black, two white columns) stretched to 8 x 6.
    const std::string png = "data:image/png;base64,"
                            "iVBORw0KGgoAAAANSUhEUgAAAAQAAAADAQAAAACcj5NrAAAADElEQVQI12MwYABCAAG2AJESKV+hAAAAAElFTkSuQmCC";
    // 0.8 x 0.6 mm at 254 dpi is 8 x 6 dots; columns 3 and 4 straddle the black and white edge and
    // are not checked.
    auto r = render_image_to_bmp(png, 254, "stretch", 0.8, 0.6);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    for (const auto& row : pixels(*r)) {
        EXPECT_EQ(count_black(row, 0, 3), 3);
        EXPECT_EQ(count_black(row, 5, 8), 0);
    }
}

}  // namespace
}  // namespace vantrel::render
