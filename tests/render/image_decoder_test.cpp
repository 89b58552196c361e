/*
 * Tests the image decoder: sniff_image_format and decode_image on one fixture file per supported
 * format, then synthetic and hostile inputs built with the png_builder helpers. A decoded image
 * holds either 8-bit or 16-bit samples, interleaved by channel. The tests check size, channel
 * count and sample count, or an exact refusal message. They also cover one-time decoder set-up,
 * first use from several threads, a caller-supplied memory limit, and set-up in a fresh process
 * with an unusable temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "render/image_decoder.hpp"
#include "render/png_builder.hpp"

namespace vantrel::render {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A missing fixture file yields an empty vector, which DecodesOneFixturePerFormat rejects before
// decoding.
Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/render/fixtures/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct FixtureCase {
    const char* file;
    ImageFormat format;
};
// The list mixes lossless and lossy formats, and several variants of one format such as both TIFF
// byte orders and the PNM types P1 to P7.
const FixtureCase fixtures[] = {
    {"image.png", ImageFormat::png},         {"image.jpg", ImageFormat::jpeg},
    {"image-cmyk.jpg", ImageFormat::jpeg},
    {"image87.gif", ImageFormat::gif},       {"image89.gif", ImageFormat::gif},
    {"image.webp", ImageFormat::webp},       {"image-le.tif", ImageFormat::tiff},
    {"image-be.tif", ImageFormat::tiff},     {"image.dds", ImageFormat::dds},
    {"image.bmp", ImageFormat::bmp},         {"image.ico", ImageFormat::ico},
    {"image.hdr", ImageFormat::hdr},         {"image.exr", ImageFormat::openexr},
    {"image.qoi", ImageFormat::qoi},         {"image-p1.pbm", ImageFormat::pnm},
    {"image-p2.pgm", ImageFormat::pnm},      {"image-p3.ppm", ImageFormat::pnm},
    {"image-p4.pbm", ImageFormat::pnm},      {"image-p5.pgm", ImageFormat::pnm},
    {"image-p6.ppm", ImageFormat::pnm},      {"image-p7.pam", ImageFormat::pnm},
    {"image.ff", ImageFormat::farbfeld},
};

// First channel and alpha of pixel `i` in 0 to 65535, whatever the layout.
std::pair<unsigned, unsigned> red_alpha(const DecodedImage& img, std::size_t i) {
    // 8-bit samples are scaled by 257, so 255 becomes 65535 and 0 stays 0, putting both depths on
    // one scale.
    auto sample = [&](std::size_t at) -> unsigned {
        return img.sixteen_bit ? img.samples16[at] : img.samples8[at] * 257u;
    };
    // Samples are interleaved, so pixel 2 of an RGBA image starts at sample 8.
    const std::size_t at = i * img.channels;
    // Alpha is taken as the last channel when present; images without alpha count as fully opaque.
    return {sample(at), img.has_alpha() ? sample(at + img.channels - 1) : 65535u};
}

// Every fixture is the same 4 x 3 picture: two black columns, then two white ones.
TEST(ImageDecoder, DecodesOneFixturePerFormat) {
    for (const auto& c : fixtures) {
        const Bytes data = fixture(c.file);
        ASSERT_FALSE(data.empty()) << c.file;
        EXPECT_EQ(sniff_image_format(data), c.format) << c.file;
        auto img = decode_image(data);
        ASSERT_TRUE(img.has_value()) << c.file << ": " << img.error().message();
        ASSERT_EQ(img->width, 4u) << c.file;
        ASSERT_EQ(img->height, 3u) << c.file;
        ASSERT_GE(img->channels, 1u) << c.file;
        ASSERT_LE(img->channels, 4u) << c.file;
        // Exactly one of the two sample vectors is filled: 4 x 3 = 12 pixels times the channel
        // count, and the other vector is empty.
        ASSERT_EQ(img->samples8.size() + img->samples16.size(), 12u * img->channels) << c.file;
        ASSERT_EQ(img->sixteen_bit ? img->samples8.size() : img->samples16.size(), 0u) << c.file;
        for (std::size_t px = 0; px < 12; ++px) {
            // Columns 2 and 3 of each row are white.
            const bool white = px % 4 >= 2;
            const auto [r, a] = red_alpha(*img, px);
            // Comparing against the midpoint rather than exact values lets slightly off samples,
            // as lossy formats give, still count as black or white.
            EXPECT_EQ(r > 0x8000, white) << c.file << " pixel " << px << " red " << r;
            EXPECT_EQ(a, 0xFFFFu) << c.file << " pixel " << px;
        }
    }
}

TEST(ImageDecoder, SetUpOnceUpFront) {
    ASSERT_TRUE(init_image_decoder().has_value());
    // A second call must succeed as well, so the set-up tolerates being run again.
    ASSERT_TRUE(init_image_decoder().has_value());
    // The policy directory is gone by now: the environment must not keep pointing at it.
    const char* path = std::getenv("MAGICK_CONFIGURE_PATH");
    EXPECT_TRUE(path == nullptr || std::string(path).find("vantrel-magick") == std::string::npos) << path;
    EXPECT_TRUE(decode_image(fixture("image.png")).has_value());
}

TEST(ImageDecoder, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Threads decode the first four fixtures in turn, so two threads share each file; the
            // atomic counter collects successes.
            if (decode_image(fixture(fixtures[i % 4].file)).has_value()) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 8);
}

// An icon file whose only image is the given PNG.
Bytes icon_of(const Bytes& png) {
    // Fixed header bytes for a one-image icon; after them come two 32-bit fields and then the PNG
    // data.
    Bytes ico = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0};
    for (std::uint32_t v : {static_cast<std::uint32_t>(png.size()), 22u})
        for (int s = 0; s < 32; s += 8) ico.push_back(static_cast<std::uint8_t>(v >> s));
    ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

// A PGM of w x h black pixels.
Bytes pgm(std::uint32_t w, std::uint32_t h) {
    // A binary gray PNM header with a maximum value of 255, then one zero byte per pixel.
    const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes out(head.begin(), head.end());
    // The product is taken in size_t, so large sizes do not overflow 32-bit arithmetic.
    out.resize(out.size() + std::size_t{w} * h, 0);
    return out;
}

// Hostile and large pictures, each with the outcome it must have: decoded to the given size and
// layout, or refused with the given message (empty: any decoder message).
TEST(ImageDecoder, HostileAndLargePictures) {
    using testing::black_png;
    using testing::PngSpec;
    // PngSpec fields are width, height, bit depth and PNG colour type: 2 is RGB, 0 gray, 4 gray
    // with alpha, 6 RGBA and 3 palette.
    PngSpec bomb{4, 4, 8, 2};
    bomb.chunks_before_idat = {testing::ztxt_bomb(2ull << 30)};  // 2 GiB of text from 2 MB
    PngSpec keyed{3, 2, 8, 2};
    keyed.chunks_before_idat = {{"tRNS", {0, 0, 0, 0, 0, 0}}};  // black is transparent
    PngSpec palette{5, 1, 1, 3};
    palette.chunks_before_idat = {{"PLTE", {0, 0, 0, 255, 255, 255}}};

    Bytes huge_png = testing::png_file({100000, 100000, 8, 2}, {});
    // 8200 x 8200 x 4 channels x 2 bytes = 537,920,000 bytes, just over 512 MiB (536,870,912), so
    // the estimate follows the decoded layout.
    Bytes huge_rgba16 = testing::png_file({8200, 8200, 16, 6}, {});  // 538 MB as RGBA, 67 MB as gray
    // The header claims the size named in this case's expected message.
    Bytes huge_ff = bytes_of(std::string("farbfeld\x00\x01\x00\x00\x00\x01\x00\x00", 16));
    Bytes short_ff = bytes_of(std::string("farbfeld\0\0\0\x04\0\0\0\x03", 16));
    Bytes huge_qoi = fixture("image.qoi");
    // Two header bytes are changed so the QOI fixture claims the size named in its expected
    // message.
    huge_qoi[5] = 0x40;
    huge_qoi[9] = 0x40;
    Bytes truncated_png = fixture("image.png");
    // Cut to 40 bytes, so the file ends early; any non-empty error is accepted for this and the
    // truncated HDR.
    truncated_png.resize(40);
    Bytes truncated_hdr = fixture("image.hdr");
    truncated_hdr.resize(truncated_hdr.size() - 20);

    struct Case {
        const char* name;
        Bytes data;
        std::uint32_t width = 0, height = 0;  // 0: refused
        unsigned channels = 0;
        std::string message;
    };
    // The bomb decodes as a 4 x 4 RGB picture: the large text chunk must not be inflated into
    // memory.
    const Case cases[] = {
        {"PNG with a 2 GiB zTXt chunk", black_png(bomb), 4, 4, 3},
        {"8-bit gray PNG 4000x4000", black_png({4000, 4000, 8, 0}), 4000, 4000, 1},
        {"1-bit gray PNG 3900x3900", black_png({3900, 3900, 1, 0}), 3900, 3900, 1},
        {"1-bit gray PNG 6000x6000", black_png({6000, 6000, 1, 0}), 6000, 6000, 1},
        {"16-bit gray+alpha PNG", black_png({7, 3, 16, 4}), 7, 3, 2},
        {"colour key becomes alpha", black_png(keyed), 3, 2, 4},
        {"1-bit palette", black_png(palette), 5, 1, 3},
        {"icon holding the zTXt bomb", icon_of(black_png(bomb)), 4, 4, 3},
        {"8-bit gray PGM 4000x4000", pgm(4000, 4000), 4000, 4000, 1},
        {"PNG header of 100000x100000", huge_png, 0, 0, 0,
         "Image too large: 100000x100000 would need more than 512 MiB to decode"},
        {"16-bit RGBA PNG 8200x8200", huge_rgba16, 0, 0, 0,
         "Image too large: 8200x8200 would need more than 512 MiB to decode"},
        {"OpenEXR attribute claiming 1.6 GB", bytes_of(std::string("v/1\x01\x02\0\0\0comments\0string\0\x00\x10\x5E\x5F" "abcd", 32)),
         0, 0, 0, "Invalid OpenEXR header: attribute \"comments\" claims 1600000000 bytes, the file holds 4 more"},
        {"OpenEXR channel list longer than its size", bytes_of(std::string("v/1\x01\x02\0\0\0channels\0chlist\0\x12\0\0\0G\0", 30) + std::string(17, '\x01')),
         0, 0, 0, "Invalid OpenEXR header: attribute \"channels\" of type chlist does not fill its 18 bytes"},
        {"AVIF", bytes_of(std::string("\0\0\0\x1c" "ftypavif\0\0\0\0", 16)), 0, 0, 0, "Unsupported image format: AVIF"},
        {"unknown", bytes_of("hello, world"), 0, 0, 0,
         "Unsupported image format: the leading bytes match no known image signature"},
        {"empty", {}, 0, 0, 0, "Unsupported image format: the leading bytes match no known image signature"},
        {"huge farbfeld", huge_ff, 0, 0, 0, "Image too large: 65536x65536 would need more than 512 MiB to decode"},
        {"huge QOI", huge_qoi, 0, 0, 0, "Image too large: 4194308x4194307 would need more than 512 MiB to decode"},
        {"short farbfeld", short_ff, 0, 0, 0, "Truncated farbfeld image: 4x3 needs 96 bytes of pixels"},
        {"truncated PNG", truncated_png, 0, 0, 0, ""},
        {"truncated HDR", truncated_hdr, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        auto img = decode_image(c.data);
        // A non-zero width means the case must decode; the sample count must match width x height
        // x channels.
        if (c.width != 0) {
            ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().message();
            EXPECT_EQ(img->width, c.width) << c.name;
            EXPECT_EQ(img->height, c.height) << c.name;
            EXPECT_EQ(img->channels, c.channels) << c.name;
            EXPECT_EQ(img->samples8.size() + img->samples16.size(), std::uint64_t{c.width} * c.height * c.channels)
                << c.name;
            continue;
        }
        // Refused cases compare the exact message, or require only that one exists when none is
        // given.
        ASSERT_FALSE(img.has_value()) << c.name;
        if (c.message.empty())
            EXPECT_FALSE(img.error().message().empty()) << c.name;
        else
            EXPECT_EQ(img.error().message(), c.message) << c.name;
    }
}

TEST(ImageDecoder, ColourKeyAndPaletteValues) {
    // Gray with black as colour key: black pixels transparent, white ones opaque.
    testing::PngSpec keyed{2, 1, 8, 0};
    // A gray image keyed on value 0; the pixel data is PNG filter byte 0 followed by two pixels, 0
    // and 255.
    keyed.chunks_before_idat = {{"tRNS", {0, 0}}};
    auto img = decode_image(testing::png_file(keyed, testing::zlib_of({0, 0, 255})));
    ASSERT_TRUE(img.has_value()) << img.error().message();
    ASSERT_EQ(img->channels, 2u);
    // Gray gains alpha: the black pixel becomes (0, 0) and the white one (255, 255).
    EXPECT_EQ(std::vector<std::uint8_t>(img->samples8.begin(), img->samples8.end()),
              (std::vector<std::uint8_t>{0, 0, 255, 255}));

    // 16-bit samples come out in host order.
    auto wide = decode_image(testing::png_file({1, 1, 16, 0}, testing::zlib_of({0, 0x12, 0x34})));
    ASSERT_TRUE(wide.has_value()) << wide.error().message();
    ASSERT_TRUE(wide->sixteen_bit);
    EXPECT_EQ(wide->samples16[0], 0x1234);
}

TEST(ImageDecoder, DecodesWithinASmallerLimit) {
    const Bytes png = testing::black_png({1000, 1000, 8, 0});
    // 1000 x 1000 8-bit gray is 1,000,000 bytes of output, yet a 1 MiB (1,048,576) limit refuses
    // it, so the estimate counts more than the output alone; 2 MiB is enough.
    EXPECT_TRUE(decode_image(png, 2 << 20).has_value());
    auto refused = decode_image(png, 1 << 20);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Image too large: 1000x1000 would need more than 1 MiB to decode");
}

// The set-up must not depend on the caller's temporary directory. It runs once per process, so the
// check runs in a fresh one.
TEST(ImageDecoderDeathTest, SetUpWithUnusableTmpdir) {
    // The threadsafe style re-runs the test binary for the child, so the decoder's
    // once-per-process set-up has not yet run when the statement executes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TMPDIR", "/nonexistent/vantrel-test", 1);
            auto img = decode_image(fixture("image.jpg"));
            if (!img) std::fprintf(stderr, "%s\n", img.error().message().c_str());
            std::exit(img.has_value() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel::render
