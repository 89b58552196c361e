/*
 * Checks the EZPL generator's output against exact bytes or against line lists built from
 * kDefaultHeader. The GeneratorTest fixture freezes the bitmap-name clock, so names carry 12345,
 * and it captures the adapter's logger, so tests can also assert the log lines. Tests either
 * compare the whole job as text or run it through parse. parse splits the job into CRLF lines and
 * cuts each ~EB bitmap payload out, so binary bytes never get split as lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ezpl/adapter.hpp"
#include "ezpl/generator_support.hpp"

namespace vantrel::ezpl {
namespace {

using adapter::generate_ezpl_with_settings;
using namespace testing;

// A job taken apart: its command lines and the bitmaps downloaded with ~EB.
struct EzplJob {
    // Every command line in job order, including each ~EB line itself but never the raw bitmap
    // bytes that follow it.
    std::vector<std::string> lines;
    // Bitmap name and payload bytes for each ~EB download, in the order they appear.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> downloads;
};

// A "~EB,name,length" line is followed by exactly length raw bytes and then CRLF. Those bytes are
// copied out before the search for the next CRLF resumes, because a payload may itself contain
// CRLF. For example, "~EB,I12345_0,62" consumes the next 62 bytes plus 2.
EzplJob parse(const JobData& job) {
    EzplJob out;
    std::string_view text(reinterpret_cast<const char*>(job.data()), job.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find("\r\n", at);
        // A job must end with CRLF; text after the last terminator is reported and dropped.
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "unterminated line at byte " << at;
            break;
        }
        std::string line(text.substr(at, end - at));
        at = end + 2;
        if (line.starts_with("~EB,")) {
            // The name runs from byte 4 to the next comma, and the decimal payload length follows
            // that comma.
            auto comma = line.find(',', 4);
            auto name = line.substr(4, comma - 4);
            auto length = std::stoul(line.substr(comma + 1));
            EXPECT_LE(at + length + 2, text.size()) << name;
            // Stops before building the vector, so a length that overruns the job never reads past
            // its end.
            if (at + length + 2 > text.size()) break;
            out.downloads.emplace_back(name, std::vector<std::uint8_t>(job.begin() + at, job.begin() + at + length));
            at += length;
            EXPECT_EQ(text.substr(at, 2), "\r\n") << "after bitmap " << name;
            at += 2;
        }
        // The ~EB line is kept so tests can check where downloads sit among the header commands.
        out.lines.push_back(std::move(line));
    }
    return out;
}

// The header for default settings on the 50 x 30 mm canvas. The header test shows ^Q carrying
// height and gap, ^W the width, ^H darkness and ^S speed.
const std::vector<std::string> kDefaultHeader{"^AD", "^Q30,3", "^W50", "^H10", "^S3", "^P1", "^R0", "^L"};

// Wraps element commands in the default header and the closing "E".
std::vector<std::string> with_header(std::vector<std::string> body) {
    auto lines = kDefaultHeader;
    lines.insert(lines.end(), body.begin(), body.end());
    lines.push_back("E");
    return lines;
}

class EzplGenerator : public GeneratorTest {
protected:
    // Captures the adapter's logger for log_lines().
    EzplGenerator() : GeneratorTest("vantrel::ezpl::adapter") {}
    // Uses label()'s default canvas of 50 x 30 mm at 203 dpi.
    static JobData generate(std::vector<LabelElement> elements, const PrinterSettingsReq& settings = {},
                            const Variables& variables = {}) {
        return generate_ezpl_with_settings(label(std::move(elements)), variables, settings);
    }
};

// At 203 dpi, 5 mm is 39.96 dots and rounds to 40; the 10 mm height gives 80. The field after the
// rotation is 2 here and 0 when show_text is false.
TEST_F(EzplGenerator, WorkedExampleIsByteExact) {
    BarcodeElement barcode;
    barcode.x_mm = 5;
    barcode.y_mm = 5;
    barcode.height_mm = 10;
    barcode.content = "12345";
    EXPECT_EQ(as_text(generate({barcode})),
              "^AD\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nBa,40,40,1,3,80,0,2,12345\r\nE\r\n");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(EzplGenerator, EmptyLabelIsHeaderAndClose) {
    EXPECT_EQ(as_text(generate({})), "^AD\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nE\r\n");
}

// print_mode switches ^AD to ^AT only on an exact "transfer". ^E and ^B appear only when set, ^E
// first, right after the mode line. Sizes are truncated to whole millimetres: 50.9 gives 50 and
// gap 2.5 gives 2. Negative sizes become 0.
TEST_F(EzplGenerator, HeaderFromSettingsAndCanvas) {
    struct Case {
        const char* what;
        PrinterSettingsReq settings;
        double width_mm, height_mm;
        std::string want;
    };
    // Starts each case from default settings and applies one change.
    auto settings = [](auto change) {
        PrinterSettingsReq s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"transfer", settings([](auto& s) { s.print_mode = "transfer"; }), 50, 30,
         "^AT\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nE\r\n"},
        {"Transfer is not transfer", settings([](auto& s) { s.print_mode = "Transfer"; }), 50, 30,
         "^AD\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nE\r\n"},
        {"trailing blank", settings([](auto& s) { s.print_mode = "transfer "; }), 50, 30,
         "^AD\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nE\r\n"},
        {"stop and backfeed, ^E first", settings([](auto& s) { s.stop_position = 7, s.backfeed_mm = 2; }), 50, 30,
         "^AD\r\n^E7\r\n^B2\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nE\r\n"},
        {"backfeed alone", settings([](auto& s) { s.backfeed_mm = 4; }), 50, 30,
         "^AD\r\n^B4\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nE\r\n"},
        {"whole millimetres, fractions dropped", settings([](auto& s) { s.gap_mm = 2.5; }), 50.9, 30.9,
         "^AD\r\n^Q30,2\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nE\r\n"},
        {"darkness and speed unlimited", settings([](auto& s) { s.darkness = 99, s.speed = 42; }), 50, 30,
         "^AD\r\n^Q30,3\r\n^W50\r\n^H99\r\n^S42\r\n^P1\r\n^R0\r\n^L\r\nE\r\n"},
        {"negative sizes", settings([](auto& s) { s.gap_mm = -1; }), -50, -1,
         "^AD\r\n^Q0,0\r\n^W0\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\nE\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(as_text(generate_ezpl_with_settings(label({}, c.width_mm, c.height_mm), {}, c.settings)), c.want)
            << c.what;
}

// QR: a 20 mm width is 160 dots. 17 bytes give 21 modules and 160/21 truncates to 7; 18 bytes give
// 25 modules and 6; 154 and 155 bytes give 45 and 49 modules, both 3. The error-correction letter
// passes through as given, even lowercase. Line: 50 mm is 400 dots and a 0.5 mm stroke is 4.
// Strokes under one dot, including 0, become 1.
TEST_F(EzplGenerator, NativeElementCommands) {
    auto barcode = [](double rotation, bool show_text, std::string content = "12345") {
        BarcodeElement b;
        b.x_mm = 5, b.y_mm = 5, b.height_mm = 10, b.rotation = rotation, b.show_text = show_text;
        b.content = std::move(content);
        // Output is the same whatever barcode_type holds.
        b.barcode_type = "ean13";  // not consulted
        return LabelElement{b};
    };
    auto qr = [](double width_mm, std::size_t bytes, std::string ec = "M") {
        QrElement q;
        q.x_mm = 1, q.y_mm = 2, q.width_mm = width_mm, q.content = std::string(bytes, 'a');
        q.error_correction = std::move(ec);
        return LabelElement{q};
    };
    auto line = [](double x, double y, double w, double h, double stroke) {
        return LabelElement{LineElement{x, y, w, h, stroke, std::nullopt}};
    };
    struct Case {
        const char* what;
        LabelElement element;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"barcode without text, rotation 180", barcode(180, false), {"Ba,40,40,1,3,80,180,0,12345"}},
        {"rotation drops its fraction", barcode(90.7, true), {"Ba,40,40,1,3,80,90,2,12345"}},
        {"negative rotation is 0", barcode(-90, true), {"Ba,40,40,1,3,80,0,2,12345"}},
        {"rotation is not folded", barcode(450, true), {"Ba,40,40,1,3,80,450,2,12345"}},
        {"QR 17 bytes: 21 modules", qr(20, 17), {"W8,16,5,2,M,8,7,17,0", std::string(17, 'a')}},
        {"QR 18 bytes: 25 modules", qr(20, 18), {"W8,16,5,2,M,8,6,18,0", std::string(18, 'a')}},
        {"QR 154 bytes: 45 modules", qr(20, 154), {"W8,16,5,2,M,8,3,154,0", std::string(154, 'a')}},
        {"QR 155 bytes: 49 modules", qr(20, 155), {"W8,16,5,2,M,8,3,155,0", std::string(155, 'a')}},
        {"QR 1 mm: multiplier at least 1", qr(1, 5, "h"), {"W8,16,5,2,h,8,1,5,0", "aaaaa"}},
        {"line", line(0, 10, 50, 0, 0.5), {"Ls,0,80,4,400,80"}},
        {"line stroke 0 is 1 dot", line(0, 10, 50, 0, 0), {"Ls,0,80,1,400,80"}},
        {"line stroke 0.1 mm is 1 dot", line(0, 10, 50, 0, 0.1), {"Ls,0,80,1,400,80"}},
        {"far corner converts summed millimetres", line(0.06, 0, 0.06, 0, 0.5), {"Ls,0,0,4,1,0"}},
        {"rectangle", LabelElement{RectElement{5, 5, 20, 10, 0.5, std::nullopt}}, {"R40,40,200,120,4,4"}},
        {"ellipse is left out", LabelElement{EllipseElement{5, 5, 20, 10, 0.5, std::nullopt}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(generate({c.element})).lines, with_header(c.want)) << c.what;
    EXPECT_TRUE(log_lines().empty());
}

// The length field counts UTF-8 bytes after substitution: two three-byte characters give 6. The
// data goes on the next line.
TEST_F(EzplGenerator, QrLengthCountsSubstitutedUtf8Bytes) {
    QrElement q;
    q.x_mm = 0, q.y_mm = 0, q.content = "{{v}}";
    auto job = generate({q}, {}, Variables{{"v", "\xE4\xB8\xAD\xE6\x96\x87"}});  // 中文, 6 bytes
    EXPECT_EQ(parse(job).lines, with_header({"W0,0,5,2,M,8,7,6,0", "\xE4\xB8\xAD\xE6\x96\x87"}));
}

// near: 1 mm is 8 dots, minus 16 gives -8, which pins to 0. far: 40 - 16 = 24. Both y values are 0
// + 12. The line's far corner is 80 - 16 = 64 and 40 + 12 = 52, while its stroke stays 4. The
// comma in the substituted content is written as is.
TEST_F(EzplGenerator, OffsetsMoveAndPinPositions) {
    PrinterSettingsReq settings;
    settings.offset_x = -2;  // -16 dots
    settings.offset_y = 1.5; // +12 dots
    BarcodeElement near;
    near.x_mm = 1, near.y_mm = 0, near.content = "{{a}},{{b}}";
    BarcodeElement far = near;
    far.x_mm = 5;
    // Sizes and thicknesses take no offset; both corners of a line do.
    auto job = generate({near, far, LineElement{0, 0, 10, 5, 0.5, std::nullopt}}, settings,
                        Variables{{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(parse(job).lines, with_header({"Ba,0,12,1,3,80,0,2,1,2", "Ba,24,12,1,3,80,0,2,1,2",
                                             "Ls,0,12,4,64,52"}));
}

TEST_F(EzplGenerator, BitmapsAreDownloadedInElementOrderAndPlacedByName) {
    TextElement first;
    first.x_mm = 1, first.y_mm = 2, first.content = "A{{n}}", first.font_size = 12;
    TextElement second = first;
    second.x_mm = 10, second.content = "B";
    second.rendered_image = std::string(kPngDataUrl);  // never used for EZPL texts
    ImageElement image;
    image.x_mm = 3, image.y_mm = 4, image.src = std::string(kPngDataUrl);  // no size: fitted to the canvas

    auto job = parse(generate({first, image, second}, {}, Variables{{"n", "1"}}));
    ASSERT_EQ(job.downloads.size(), 3u);
    EXPECT_EQ(job.downloads[0].first, "I12345_0");
    EXPECT_EQ(job.downloads[1].first, "M12345_1");
    EXPECT_EQ(job.downloads[2].first, "I12345_2");
    for (const auto& [name, bmp] : job.downloads) {
        ASSERT_GE(bmp.size(), 62u) << name;
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        // The little-endian file-size field at bytes 2 to 5 must equal the downloaded length.
        EXPECT_EQ(bmp[2] | bmp[3] << 8 | bmp[4] << 16 | bmp[5] << 24, static_cast<int>(bmp.size())) << name;
    }
    EXPECT_EQ(bmp_size(job.downloads[1].second), std::make_pair(400, 240));  // the whole 50 x 30 mm canvas
    EXPECT_NE(bmp_size(job.downloads[2].second), std::make_pair(4, 2));      // drawn from "B", not the picture
    auto download = [&](std::size_t k) {
        return "~EB," + job.downloads[k].first + "," + std::to_string(job.downloads[k].second.size());
    };
    const std::vector<std::string> want{
        "^AD",  download(0), download(1), download(2), "^Q30,3", "^W50", "^H10", "^S3", "^P1", "^R0", "^L",
        "Y8,16,I12345_0", "Y24,32,M12345_1", "Y80,16,I12345_2", "E"};
    EXPECT_EQ(job.lines, want);
}

// The first text's canvas cannot be allocated, so its render fails. It still uses counter 0, so
// the good text is named _1. The failure is logged once when rendering and again when placing.
TEST_F(EzplGenerator, FailedTextLeavesACounterGapAndIsLoggedTwice) {
    TextElement broken;
    broken.x_mm = 0, broken.y_mm = 0, broken.content = "x{{v}}";
    broken.width_mm = 1e12;  // a canvas that cannot be allocated
    TextElement fine;
    fine.x_mm = 0, fine.y_mm = 0, fine.content = "ok";

    auto job = parse(generate({broken, fine}, {}, Variables{{"v", "1"}}));
    ASSERT_EQ(job.downloads.size(), 1u);
    EXPECT_EQ(job.downloads[0].first, "I12345_1");
    EXPECT_EQ(job.lines.back(), "E");
    EXPECT_EQ(job.lines[job.lines.size() - 2], "Y0,0,I12345_1");

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("error|Failed to render text 'x1': ")) << lines[0];
    EXPECT_EQ(lines[1], "warning|Text 'x1' not in image map, skipping");
}

// An image whose rendered_image is empty and which has no src is skipped with a warning and takes
// no counter value, so from_src is named _0. Its 2 x 1 mm box gives 16 x 8 dots. A data URL
// without a comma is logged with its element index 2.
TEST_F(EzplGenerator, ImageSourceRules) {
    ImageElement from_src;
    from_src.x_mm = 0, from_src.y_mm = 0, from_src.width_mm = 2, from_src.height_mm = 1;
    from_src.rendered_image = "";  // empty: falls back to src
    from_src.src = std::string(kPngDataUrl);
    ImageElement empty;
    empty.x_mm = 0, empty.y_mm = 0, empty.rendered_image = "";
    ImageElement broken;
    broken.x_mm = 0, broken.y_mm = 0, broken.src = "data:image/png;base64";  // no comma

    auto job = parse(generate({empty, from_src, broken}));
    ASSERT_EQ(job.downloads.size(), 1u);
    EXPECT_EQ(job.downloads[0].first, "M12345_0");  // the empty image made no name
    EXPECT_EQ(bmp_size(job.downloads[0].second), std::make_pair(16, 8));
    EXPECT_EQ(job.lines[job.lines.size() - 2], "Y0,0,M12345_0");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "warning|Image element idx=0 has no src/rendered_image, skipping",
                               "error|Failed to render image idx=2: Invalid data URL: no comma separator",
                           }));
}

}  // namespace
}  // namespace vantrel::ezpl
