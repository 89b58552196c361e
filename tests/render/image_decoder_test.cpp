#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "render/image_decoder.hpp"

namespace vantrel::render {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/render/fixtures/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct FixtureCase {
    const char* file;
    ImageFormat format;
};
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
        ASSERT_EQ(img->rgba.size(), 48u) << c.file;
        for (std::size_t px = 0; px < 12; ++px) {
            const bool white = px % 4 >= 2;
            const std::uint16_t r = img->rgba[px * 4], a = img->rgba[px * 4 + 3];
            EXPECT_EQ(r > 0x8000, white) << c.file << " pixel " << px << " red " << r;
            EXPECT_EQ(a, 0xFFFF) << c.file << " pixel " << px;
        }
    }
}

TEST(ImageDecoder, SetUpOnceUpFront) {
    ASSERT_TRUE(init_image_decoder().has_value());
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
            if (decode_image(fixture(fixtures[i % 4].file)).has_value()) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 8);
}

TEST(ImageDecoder, Refusals) {
    // PNG header claiming 100000 x 100000: refused from the header, nothing decoded.
    Bytes huge_png = fixture("image.png");
    huge_png.resize(33);
    for (int at : {16, 20}) {
        huge_png[at] = 0;
        huge_png[at + 1] = 0x01;
        huge_png[at + 2] = 0x86;
        huge_png[at + 3] = 0xA0;
    }
    Bytes huge_ff = bytes_of(std::string("farbfeld\x00\x01\x00\x00\x00\x01\x00\x00", 16));
    Bytes short_ff = bytes_of(std::string("farbfeld\0\0\0\x04\0\0\0\x03", 16));
    Bytes huge_qoi = fixture("image.qoi");
    huge_qoi[5] = 0x40;
    huge_qoi[9] = 0x40;
    Bytes truncated_png = fixture("image.png");
    truncated_png.resize(40);
    Bytes truncated_hdr = fixture("image.hdr");
    truncated_hdr.resize(truncated_hdr.size() - 20);

    struct Case {
        const char* name;
        Bytes data;
        std::string message;  // empty: any decoder message
    };
    const Case cases[] = {
        {"AVIF", bytes_of(std::string("\0\0\0\x1c" "ftypavif\0\0\0\0", 16)), "Unsupported image format: AVIF"},
        {"unknown", bytes_of("hello, world"),
         "Unsupported image format: the leading bytes match no known image signature"},
        {"empty", {}, "Unsupported image format: the leading bytes match no known image signature"},
        {"huge PNG", huge_png, "Image too large: 100000x100000 would need more than 512 MiB to decode"},
        {"huge farbfeld", huge_ff, "Image too large: 65536x65536 would need more than 512 MiB to decode"},
        {"huge QOI", huge_qoi, "Image too large: 4194308x4194307 would need more than 512 MiB to decode"},
        {"short farbfeld", short_ff, "Truncated farbfeld image: 4x3 needs 96 bytes of pixels"},
        {"truncated PNG", truncated_png, ""},
        {"truncated HDR", truncated_hdr, ""},
    };
    for (const auto& c : cases) {
        auto img = decode_image(c.data);
        ASSERT_FALSE(img.has_value()) << c.name;
        if (c.message.empty())
            EXPECT_FALSE(img.error().message().empty()) << c.name;
        else
            EXPECT_EQ(img.error().message(), c.message) << c.name;
    }
}

}  // namespace
}  // namespace vantrel::render
