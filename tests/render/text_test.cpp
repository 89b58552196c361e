#include "render/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "core/logging.hpp"
#include "support/bmp_reader.hpp"
#include "support/log_capture.hpp"

namespace vantrel::render {
namespace {

// DejaVu Sans: ascender 1901, descender -483 (height 2384 units), line gap 0, kerning table present.
// At size 24 and 203 dpi px = 50.75, so one font unit is 50.75 / 2384 pixels and text_h = 51.
const Font& dejavu() {
    static const std::unique_ptr<Font> font = [] {
        const char* path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        auto loaded = Font::from_file_bytes(std::move(bytes), path);
        if (!loaded) throw std::runtime_error(loaded.error().message());
        return std::move(*loaded);
    }();
    return *font;
}

struct Options {
    float size = 24;
    double rotation = 0;
    double box_w = 0;
    double box_h = 0;
    std::uint32_t dpi = 203;
    bool bold = false;
    bool italic = false;
    std::string_view align = "left";
};

RenderedBmp render(std::string_view text, const Options& o = {}) {
    auto r = render_text_with_font(dejavu(), text, o.size, o.rotation, o.box_w, o.box_h, o.dpi, o.bold, o.italic,
                                   o.align);
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
}

// The BMP read back: true where a pixel is black, rows top first.
struct Ink : test::MonoBmp {
    std::size_t count() const { return static_cast<std::size_t>(std::count(black.begin(), black.end(), true)); }
    // Leftmost black column, if any.
    std::optional<std::uint32_t> left() const {
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t y = 0; y < height; ++y)
                if (at(x, y)) return x;
        return std::nullopt;
    }
};

Ink ink(const RenderedBmp& r) {
    Ink out{test::read_mono_bmp(r.bmp)};
    EXPECT_EQ(out.width, r.width);
    EXPECT_EQ(out.height, r.height);
    return out;
}

TEST(RenderText, SizeFromMeasuredWidthAndHeight) {
    struct Case {
        std::string_view text;
        Options options;
        std::uint32_t width, height;
    };
    const Options bold{.bold = true}, italic{.italic = true}, both{.bold = true, .italic = true};
    const Case cases[] = {
        // Empty text: the 6-pixel frame only, 2 more when bold, the italic margin trunc(53 * 0.2) + 2 = 12.
        {"", {}, 6, 57},
        {"", bold, 8, 57},
        {"", italic, 18, 57},
        {"", both, 20, 57},
        // Size 24 is in pixels at 96 dpi: px = 50.75 at 203 dpi (text_h 51), 24 at 96 dpi.
        {"", {.dpi = 96}, 6, 30},
        // Advances and kerning in font units: A 1401, V 1401, kern(A, V) -131 -> ceil(56.86) = 57.
        {"AV", {}, 63, 57},
        {"AV", bold, 65, 57},
        {"AV", italic, 75, 57},
        // The space counts (651): 1401 + 651 + 1401 -> 74.
        {"A V", {}, 80, 57},
        // A character the font lacks is glyph 0 (1229 units) -> 27.
        {"\xE4\xB8\xAD", {}, 33, 57},
        // A line break is one more glyph on the same line: a 1255, glyph 0 1229, b 1300 -> 81.
        {"a\nb", {}, 87, 57},
        // A box width only widens; the height stays the text's own.
        {"AV", {.box_w = 30}, 240, 57},
        {"AV", {.box_w = 1}, 63, 57},
        // 10 mm at 300 dpi is 118.11 dots: rounded to 118, not up. px 75: text_w ceil(84.03) = 85.
        {"AV", {.box_w = 10, .dpi = 300}, 118, 81},
    };
    for (const auto& c : cases) {
        auto r = render(c.text, c.options);
        EXPECT_EQ(r.width, c.width) << c.text << " bold " << c.options.bold << " italic " << c.options.italic;
        EXPECT_EQ(r.height, c.height) << c.text << " dpi " << c.options.dpi;
        EXPECT_EQ(r.bmp.size(), 62 + (((r.width + 7) / 8 + 3) & ~3u) * r.height);
    }
}

TEST(RenderText, OneInfoLinePerRender) {
    test::LogCapture log("vantrel::render::text", "%l %v");
    struct Case {
        bool bold, italic;
        std::string_view expected;
    };
    const Case cases[] = {
        {false, false, "info Rendered 'AV' \u2192 63x57 BMP (518 bytes, 1-bit)\n"},
        {true, false, "info Rendered 'AV' \u2192 65x57 BMP (746 bytes, 1-bit) [bold]\n"},
        {false, true, "info Rendered 'AV' \u2192 75x57 BMP (746 bytes, 1-bit) [italic]\n"},
        {true, true, "info Rendered 'AV' \u2192 77x57 BMP (746 bytes, 1-bit) [bold] [italic]\n"},
    };
    for (const auto& c : cases) {
        log.clear();
        render("AV", {.bold = c.bold, .italic = c.italic});
        EXPECT_EQ(log.text(), c.expected);
    }
}

TEST(RenderText, LineBreakIsDrawnNotSkipped) {
    // Glyph 0 of this font is a box outline: it must show between the two letters.
    EXPECT_GT(ink(render("a\nb")).count(), ink(render("ab")).count());
}

TEST(RenderText, AlignmentInA30mmBox) {
    // 30 mm at 203 dpi is 240 dots; the drawing only moves by whole pixels, so the ink moves with x0.
    struct Case {
        std::string_view align;
        bool bold, italic;
        std::uint32_t content_w;  // text_w 57 + italic margin + 6 (+ 2 when bold)
        bool centred, right;
    };
    const Case cases[] = {
        {"left", false, false, 63, false, false},   {"center", false, false, 63, true, false},
        {"right", false, false, 63, false, true},   {"Right", false, false, 63, false, false},
        {"Center", false, false, 63, false, false}, {"right", true, false, 65, false, true},
        {"right", false, true, 75, false, true},    {"center", true, true, 77, true, false},
    };
    for (const auto& c : cases) {
        Options o{.box_w = 30, .bold = c.bold, .italic = c.italic, .align = c.align};
        auto r = render("AV", o);
        ASSERT_EQ(r.width, 240u);
        Options left = o;
        left.align = "left";
        auto base = ink(render("AV", left)).left();
        auto got = ink(r).left();
        ASSERT_TRUE(base && got);
        std::uint32_t shift = c.right ? 240 - c.content_w : c.centred ? (240 - c.content_w) / 2 : 0;
        EXPECT_EQ(*got, *base + shift) << c.align << " bold " << c.bold << " italic " << c.italic;
    }
}

TEST(RenderText, ItalicLeansRight) {
    auto upright = ink(render("I"));
    auto italic = ink(render("I", {.italic = true}));
    auto row_left = [](const Ink& im, std::uint32_t y) {
        for (std::uint32_t x = 0; x < im.width; ++x)
            if (im.at(x, y)) return x;
        return im.width;
    };
    // Upright: one column for the stem's rows; italic: the top rows are further right than the bottom ones.
    EXPECT_EQ(row_left(upright, 15), row_left(upright, 40));
    EXPECT_GT(row_left(italic, 15), row_left(italic, 40) + 3);
}

TEST(RenderText, BothBoxSizesGiveExactlyThatSize) {
    struct Case {
        std::string_view text;
        double box_w, box_h;
        std::uint32_t width, height;
    };
    const Case cases[] = {
        {"AV", 40, 8, 320, 64},                       // stretched
        {"a much longer text than the box", 10, 3, 80, 24},  // squeezed
        {"", 5, 20, 40, 160},
        {"AV", 0, 8, 63, 57},  // only a height: no resize
    };
    for (const auto& c : cases) {
        auto r = render(c.text, {.box_w = c.box_w, .box_h = c.box_h});
        EXPECT_EQ(r.width, c.width) << c.text;
        EXPECT_EQ(r.height, c.height) << c.text;
    }
    EXPECT_GT(ink(render("AV", {.box_w = 40, .box_h = 8})).count(), 0u);
}

TEST(RenderText, Rotation) {
    const auto plain = ink(render("AV"));  // 63 x 57
    const std::uint32_t W = plain.width, H = plain.height;
    enum class Turn { none, quarter, half, three_quarters, arbitrary };
    struct Case {
        double degrees;
        Turn turn;
    };
    const Case cases[] = {
        {0, Turn::none},      {0.4, Turn::none},        {-0.4, Turn::none},         {90, Turn::quarter},
        {89.6, Turn::quarter}, {90.4, Turn::quarter},   {180, Turn::half},          {270, Turn::three_quarters},
        {89.4, Turn::arbitrary}, {-90, Turn::arbitrary}, {360, Turn::arbitrary},    {45, Turn::arbitrary},
        {0.5, Turn::arbitrary},  {-0.5, Turn::arbitrary}, {180.5, Turn::arbitrary}, {269.5, Turn::arbitrary},
    };
    for (const auto& c : cases) {
        auto turned = ink(render("AV", {.rotation = c.degrees}));
        SCOPED_TRACE(c.degrees);
        switch (c.turn) {
            case Turn::none:
                EXPECT_EQ(turned.black, plain.black);
                break;
            case Turn::quarter:  // clockwise: the left column becomes the top row
                ASSERT_EQ(turned.width, H);
                ASSERT_EQ(turned.height, W);
                for (std::uint32_t y = 0; y < turned.height; ++y)
                    for (std::uint32_t x = 0; x < turned.width; ++x)
                        ASSERT_EQ(turned.at(x, y), plain.at(y, H - 1 - x));
                break;
            case Turn::half:
                ASSERT_EQ(turned.width, W);
                ASSERT_EQ(turned.height, H);
                for (std::uint32_t y = 0; y < H; ++y)
                    for (std::uint32_t x = 0; x < W; ++x) ASSERT_EQ(turned.at(x, y), plain.at(W - 1 - x, H - 1 - y));
                break;
            case Turn::three_quarters:
                ASSERT_EQ(turned.width, H);
                ASSERT_EQ(turned.height, W);
                for (std::uint32_t y = 0; y < turned.height; ++y)
                    for (std::uint32_t x = 0; x < turned.width; ++x)
                        ASSERT_EQ(turned.at(x, y), plain.at(W - 1 - y, x));
                break;
            case Turn::arbitrary: {
                // The arbitrary rotation adds a white border, so even whole turns come out larger.
                double r = c.degrees * 0.017453292519943295;
                EXPECT_EQ(turned.width, std::ceil(std::abs(std::sin(r)) * H + std::abs(std::cos(r)) * W) + 2);
                EXPECT_EQ(turned.height, std::ceil(std::abs(std::cos(r)) * H + std::abs(std::sin(r)) * W) + 2);
                EXPECT_GT(turned.count(), 0u);
                break;
            }
        }
    }
}

TEST(RenderText, AbsurdSizesAreErrorsNotCrashes) {
    struct Case {
        float size;
        double box_w, box_h, rotation;
    };
    const Case cases[] = {
        {24, 1e7, 0, 0},       // canvas wider than any label
        {24, 1e6, 1e6, 0},     // resize target
        {1e30f, 0, 0, 0},      // text height held to the 32-bit range
        {24, 5000, 0, 45},     // turned copy
    };
    for (const auto& c : cases) {
        auto r = render_text_with_font(dejavu(), "AV", c.size, c.rotation, c.box_w, c.box_h, 203, false, false, "left");
        EXPECT_FALSE(r) << c.size << " " << c.box_w << " " << c.box_h << " " << c.rotation;
    }
    // A non-finite angle is no reason to fail: it fails every fast-path test, and the arbitrary rotation
    // makes its two-pixel frame of nothing.
    for (double rotation : {double(NAN), double(INFINITY), -double(INFINITY)}) {
        auto r = render_text_with_font(dejavu(), "AV", 24, rotation, 0, 0, 203, false, false, "left");
        ASSERT_TRUE(r) << rotation << ": " << r.error().message();
        EXPECT_EQ(r->width, 2u) << rotation;
        EXPECT_EQ(r->height, 2u) << rotation;
        EXPECT_EQ(ink(*r).count(), 0u) << rotation;
    }
}

TEST(RenderText, ConcurrentRendersGiveTheSameBitmap) {
    const auto expected = render("Concurrent AV text", {.bold = true, .italic = true}).bmp;
    std::vector<std::vector<std::uint8_t>> got(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&, i] {
                for (int n = 0; n < 5; ++n) got[i] = render("Concurrent AV text", {.bold = true, .italic = true}).bmp;
            });
    }
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

// The product font: Debian's Noto Sans CJK (face 2 of the collection) unless fonts/ holds another.
TEST(RenderText, CjkTextWithTheProcessFont) {
    const char* texts[] = {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE6\x97\xA5", "\xED\x95\x9C"};  // 中 文 日 한
    std::vector<std::vector<bool>> seen;
    for (const char* t : texts) {
        auto r = render_text_to_bmp_full(t, 24, 0, 0, 0, 203, false, false, "left");
        ASSERT_TRUE(r) << r.error().message();
        auto im = ink(*r);
        EXPECT_GT(im.count(), 200u) << t;
        // Real glyphs differ from one another; a missing-glyph box would repeat.
        for (const auto& s : seen) EXPECT_NE(im.black, s) << t;
        seen.push_back(im.black);
    }
}

}  // namespace
}  // namespace vantrel::render

namespace vantrel::render {
namespace {

std::string cjk_run(std::size_t n, char32_t first) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = first + static_cast<char32_t>(i % 20000);
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Hostile texts and boxes: each is refused before its memory or work is spent, and the process lives.
TEST(RenderText, MemoryAndWorkLimits) {
    struct Case {
        const char* name;
        std::string text;
        float size;
        double box_w, box_h;
        bool bold, italic;
        std::string message;
    };
    const Case cases[] = {
        {"3000 pt bold italic in a 2000 mm box", "AV", 3000, 2000, 2000, true, true,
         "Text image too large: 15984x15984 pixels"},
        {"3 million CJK characters", cjk_run(3'000'000, 0x4E00), 24, 0, 0, false, false,
         "Text too long to render: 3000000 characters, at most 100000"},
        {"30000 distinct CJK characters", cjk_run(30'000, 0x4E00) + cjk_run(10'000, 0xAC00), 1, 0, 0, true, false,
         "Text too complex to render: more than 20000 glyphs to rasterize"},
    };
    for (const auto& c : cases) {
        auto r = render_text_to_bmp_full(c.text, c.size, 0, c.box_w, c.box_h, 203, c.bold, c.italic, "left");
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    // Within the limits: 20000 distinct characters, drawn three times for bold, rasterized once each.
    auto r = render_text_to_bmp_full(cjk_run(20'000, 0x4E00), 1, 0, 0, 0, 203, true, false, "left");
    EXPECT_TRUE(r.has_value()) << r.error().message();
}

}  // namespace
}  // namespace vantrel::render
