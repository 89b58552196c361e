/*
 * Checks the TSPL generator byte for byte by building labels from element structs, running
 * generate_tspl_with_settings, and comparing either the job text or a parsed form of it. A job is
 * a header of SIZE, GAP, SPEED, DENSITY and DIRECTION lines, optional OFFSET, REFERENCE and SHIFT
 * lines, then CLS, one command per drawable element and a closing PRINT 1,1, each ending in CR LF.
 * BITMAP commands carry raw bytes, so parse splits jobs by the command grammar rather than by
 * searching for line ends. body strips the default header and PRINT line so that cases compare
 * only element commands, and several tests also check what the generator logged through log_lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ezpl/generator_support.hpp"
#include "ezpl/tspl.hpp"

namespace vantrel::ezpl {
namespace {

using namespace testing;
using tspl::generate_tspl_with_settings;

// The header for default settings on a 50 x 30 mm label; body and several cases depend on it being
// exactly this text.
constexpr std::string_view kDefaultHeader =
    "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nCLS\r\n";

// A job taken apart: command lines, with each BITMAP's rows cut out and checked against its header.
struct TsplJob {
    std::vector<std::string> lines;  // a BITMAP line is its text up to and including the last comma
    // Raw row bytes of each BITMAP in job order, row_bytes * height long, so bitmaps[i] pairs with
    // the i-th BITMAP entry in lines, not with lines[i].
    std::vector<std::vector<std::uint8_t>> bitmaps;
};

// Reports problems through gtest expectations rather than a return value, so a malformed job fails
// the test while parse still returns what it managed to read.
TsplJob parse(const JobData& job) {
    TsplJob out;
    std::string_view text(reinterpret_cast<const char*>(job.data()), job.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // A BITMAP is recognised only at the start of a command; its payload may contain CR LF
        // bytes, so it must be skipped by length before any search for a line end.
        if (text.substr(at).starts_with("BITMAP ")) {
            // "BITMAP x,y,bytes,height,1," then bytes*height raw bytes, then CR LF.
            std::size_t end = at;
            // ++end also runs after the fifth comma is counted, so end stops one past it: for
            // "BITMAP 0,0,1,1,1," followed by one payload byte, end points at that byte.
            for (int commas = 0; commas < 5; ++end)
                if (text[end] == ',') ++commas;
            std::string head(text.substr(at, end - at));
            unsigned x, y, row_bytes, height, mode;
            // head keeps its trailing comma, which the format string also matches; a return of 5
            // confirms all five numbers were read.
            EXPECT_EQ(std::sscanf(head.c_str(), "BITMAP %u,%u,%u,%u,%u,", &x, &y, &row_bytes, &height, &mode), 5);
            // For "BITMAP 8,16,25,80,1," the payload is 25 * 80 = 2000 bytes, and the CR LF must
            // follow immediately after it.
            std::size_t size = std::size_t{row_bytes} * height;
            EXPECT_EQ(text.substr(end + size, 2), "\r\n") << head;
            out.bitmaps.emplace_back(job.begin() + end, job.begin() + end + size);
            out.lines.push_back(head);
            // Skips the payload and its CR LF together; even if the CR LF check failed, parsing
            // resumes from this computed position.
            at = end + size + 2;
            continue;
        }
        // Ordinary commands end at the next CR LF; a last line without one is flagged and parsing
        // stops.
        auto end = text.find("\r\n", at);
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "unterminated line at byte " << at;
            break;
        }
        out.lines.emplace_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

class TsplGenerator : public GeneratorTest {
protected:
    TsplGenerator() : GeneratorTest("vantrel::ezpl::tspl") {}
    // The label helper's default canvas is the 50 x 30 mm one seen in kDefaultHeader; variables
    // default to none and settings to a default-constructed PrinterSettingsReq.
    static JobData generate(std::vector<LabelElement> elements, const PrinterSettingsReq& settings = {},
                            const Variables& variables = {}) {
        return generate_tspl_with_settings(label(std::move(elements)), variables, settings);
    }
    // The element commands of a job with the default header, without header and PRINT line.
    static std::string body(const JobData& job) {
        auto text = as_text(job);
        EXPECT_TRUE(text.starts_with(kDefaultHeader)) << text;
        EXPECT_TRUE(text.ends_with("PRINT 1,1\r\n")) << text;
        // 11 is the length of "PRINT 1,1\r\n"; a job too short to hold both parts is returned
        // whole, so the caller's comparison fails and shows the full text instead of substr
        // throwing.
        if (text.size() < kDefaultHeader.size() + 11) return text;
        return text.substr(kDefaultHeader.size(), text.size() - kDefaultHeader.size() - 11);
    }
};

// At 203 dpi, 5 mm is 5 * 203 / 25.4 = 39.96, which rounds to 40 dots, and the 10 mm height gives
// 80. "128" is the fallback type, 1 shows the text, 0 is the rotation, and 2,4 are the narrow and
// wide bars.
TEST_F(TsplGenerator, WorkedExampleIsByteExact) {
    BarcodeElement barcode;
    barcode.x_mm = 5, barcode.y_mm = 5, barcode.height_mm = 10, barcode.content = "12345";
    EXPECT_EQ(as_text(generate({barcode})),
              "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nCLS\r\n"
              "BARCODE 40,40,\"128\",80,1,0,2,4,\"12345\"\r\nPRINT 1,1\r\n");
    // A plain native barcode must not log anything.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(TsplGenerator, HeaderLines) {
    struct Case {
        const char* what;
        double width_mm, height_mm;
        // Edits a default-constructed settings object; the label size comes from width_mm and
        // height_mm instead.
        void (*change)(PrinterSettingsReq&);
        std::string want;
    };
    // Numbers use their shortest round-trip digits with no exponent, so 1e16 prints as 1 followed
    // by 16 zeros and 5e-324 as 323 zeros after the point. Speed is held to 1..10 and density to
    // 0..15. A nonzero offset_x adds OFFSET in mm and REFERENCE in dots: 1.5 * 203 / 25.4 = 11.99
    // gives 12, -2 mm gives -16, and -1e17 saturates at -2147483648. offset_y alone adds only
    // REFERENCE 0,0, and stop_position becomes SHIFT.
    const Case cases[] = {
        {"empty label", 50, 30, [](auto&) {}, std::string(kDefaultHeader)},
        {"fractions and whole values", 50.5, 30, [](auto& s) { s.gap_mm = 2.5; },
         "SIZE 50.5 mm, 30 mm\r\nGAP 2.5 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nCLS\r\n"},
        {"shortest round trip, no exponent", 0.1, 1e16, [](auto& s) { s.gap_mm = 0.000001; },
         "SIZE 0.1 mm, 10000000000000000 mm\r\nGAP 0.000001 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\n"
         "DIRECTION 1,0\r\nCLS\r\n"},
        // Past 2^53 the shortest digits are padded with zeros, not replaced by the exact binary value.
        {"large values", 5e22, 1e23, [](auto& s) { s.gap_mm = 1.2345678901234567e19; },
         "SIZE 50000000000000000000000 mm, 100000000000000000000000 mm\r\nGAP 12345678901234567000 mm, 0 mm\r\n"
         "SPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nCLS\r\n"},
        {"largest double", 1.7976931348623157e308, 30, [](auto&) {},
         "SIZE 17976931348623157" + std::string(292, '0') +
             " mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nCLS\r\n"},
        {"smallest double", 5e-324, 30, [](auto&) {},
         "SIZE 0." + std::string(323, '0') +
             "5 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nCLS\r\n"},
        {"large negative offset", 50, 30, [](auto& s) { s.offset_x = -1e17; },
         "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\n"
         "OFFSET -100000000000000000 mm\r\nREFERENCE -2147483648,0\r\nCLS\r\n"},
        {"speed 0 and darkness 0", 50, 30, [](auto& s) { s.speed = 0, s.darkness = 0; },
         "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 1\r\nDENSITY 0\r\nDIRECTION 1,0\r\nCLS\r\n"},
        {"speed 7, darkness 15", 50, 30, [](auto& s) { s.speed = 7, s.darkness = 15; },
         "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 7\r\nDENSITY 15\r\nDIRECTION 1,0\r\nCLS\r\n"},
        {"speed and darkness held", 50, 30, [](auto& s) { s.speed = 12, s.darkness = 20; },
         "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 10\r\nDENSITY 15\r\nDIRECTION 1,0\r\nCLS\r\n"},
        {"horizontal offset", 50, 30, [](auto& s) { s.offset_x = 1.5; },
         "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nOFFSET 1.5 mm\r\n"
         "REFERENCE 12,0\r\nCLS\r\n"},
        {"negative offset keeps its sign", 50, 30, [](auto& s) { s.offset_x = -2; },
         "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nOFFSET -2 mm\r\n"
         "REFERENCE -16,0\r\nCLS\r\n"},
        {"vertical offset alone", 50, 30, [](auto& s) { s.offset_y = 2; },
         "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nREFERENCE 0,0\r\n"
         "CLS\r\n"},
        {"stop position; print mode and backfeed are not read", 50, 30,
         [](auto& s) { s.stop_position = 5, s.print_mode = "transfer", s.backfeed_mm = 3; },
         "SIZE 50 mm, 30 mm\r\nGAP 3 mm, 0 mm\r\nSPEED 3\r\nDENSITY 10\r\nDIRECTION 1,0\r\nSHIFT 5\r\nCLS\r\n"},
    };
    // Calls generate_tspl_with_settings directly because the generate helper cannot pass a canvas
    // size.
    for (const auto& c : cases) {
        PrinterSettingsReq settings;
        c.change(settings);
        EXPECT_EQ(as_text(generate_tspl_with_settings(label({}, c.width_mm, c.height_mm), {}, settings)),
                  c.want + "PRINT 1,1\r\n")
            << c.what;
    }
}

// Offsets move element positions in dots. With offset_x, x is 5 + 1.5 = 6.5 mm, or 51.95, which
// rounds to 52. With offset_y, y is 5 + 2 = 7 mm, or 56 dots. With offset_x -2 and x at 1 mm the
// position would be -1 mm, and it is held to 0.
TEST_F(TsplGenerator, OffsetsMoveElements) {
    QrElement qr;
    qr.x_mm = 5, qr.y_mm = 5, qr.content = "q";
    PrinterSettingsReq horizontal;
    horizontal.offset_x = 1.5;
    EXPECT_TRUE(as_text(generate({qr}, horizontal)).ends_with("CLS\r\nQRCODE 52,40,M,6,A,0,M2,S7,\"q\"\r\nPRINT 1,1\r\n"));
    PrinterSettingsReq vertical;
    vertical.offset_y = 2;
    EXPECT_TRUE(as_text(generate({qr}, vertical)).ends_with("CLS\r\nQRCODE 40,56,M,6,A,0,M2,S7,\"q\"\r\nPRINT 1,1\r\n"));
    PrinterSettingsReq left;
    left.offset_x = -2;
    qr.x_mm = 1;
    EXPECT_TRUE(as_text(generate({qr}, left)).ends_with("CLS\r\nQRCODE 0,40,M,6,A,0,M2,S7,\"q\"\r\nPRINT 1,1\r\n"));
}

// Every case goes through body, so the default header and PRINT line are checked for each element;
// variable v is 1, turning the QR content "Q{{v}}" into "Q1".
TEST_F(TsplGenerator, NativeElementCommands) {
    auto barcode = [](auto change) {
        BarcodeElement b;
        b.x_mm = 5, b.y_mm = 5, b.height_mm = 10, b.content = "12345";
        change(b);
        return LabelElement{b};
    };
    // Rotation snaps to a quarter turn: 45.9 and -90 give 0, 46 and 135 give 90, 136 and 225 give
    // 180, and 226 and 360 give 270.
    auto rotated = [&](double r) { return barcode([r](auto& b) { b.rotation = r; }); };
    // QR cell width follows width_mm: 20 mm gives 6 and 1 mm gives 1. Only the exact level letter
    // "H" passes, while "h" and "HH" become M.
    auto qr = [](double width_mm, std::string ec) {
        QrElement q;
        q.x_mm = 0, q.y_mm = 0, q.width_mm = width_mm, q.content = "Q{{v}}", q.error_correction = std::move(ec);
        return LabelElement{q};
    };
    // A zero dimension becomes the 0.5 mm stroke, 4 dots. A negative size is folded so the BAR
    // starts at the smaller corner: x 10 - 10 = 0 mm and y 10 - 5 = 5 mm give BAR 0,40,80,40.
    auto line = [](double x, double y, double w, double h) {
        return LabelElement{LineElement{x, y, w, h, 0.5, std::nullopt}};
    };
    struct Case {
        const char* what;
        LabelElement element;
        std::string want;
    };
    // Narrow bar: 40 mm is 320 dots, and "12345" needs 11 * 5 + 35 = 90 modules, so 320 / 90 gives
    // 3, with a wide bar of 6. At 500 mm with "1" the value is held to 10, and at 1 mm it is
    // raised to 1. Empty content uses bar_width 4 even though width_mm is set. BOX takes the far
    // corner, 5 + 20 = 25 mm and 5 + 10 = 15 mm, giving 200,120, while ELLIPSE takes width 160 and
    // height 80.
    const Case cases[] = {
        {"rotation 45.9", rotated(45.9), "BARCODE 40,40,\"128\",80,1,0,2,4,\"12345\"\r\n"},
        {"rotation 46", rotated(46), "BARCODE 40,40,\"128\",80,1,90,2,4,\"12345\"\r\n"},
        {"rotation 135", rotated(135), "BARCODE 40,40,\"128\",80,1,90,2,4,\"12345\"\r\n"},
        {"rotation 136", rotated(136), "BARCODE 40,40,\"128\",80,1,180,2,4,\"12345\"\r\n"},
        {"rotation 225", rotated(225), "BARCODE 40,40,\"128\",80,1,180,2,4,\"12345\"\r\n"},
        {"rotation 226", rotated(226), "BARCODE 40,40,\"128\",80,1,270,2,4,\"12345\"\r\n"},
        {"rotation 360", rotated(360), "BARCODE 40,40,\"128\",80,1,270,2,4,\"12345\"\r\n"},
        {"rotation -90", rotated(-90), "BARCODE 40,40,\"128\",80,1,0,2,4,\"12345\"\r\n"},
        {"type from table, no text", barcode([](auto& b) { b.barcode_type = "ean13", b.show_text = false; }),
         "BARCODE 40,40,\"EAN13\",80,0,0,2,4,\"12345\"\r\n"},
        {"interleaved 2 of 5", barcode([](auto& b) { b.barcode_type = "interleaved2of5"; }),
         "BARCODE 40,40,\"25\",80,1,0,2,4,\"12345\"\r\n"},
        {"type in other case", barcode([](auto& b) { b.barcode_type = "EAN13"; }),
         "BARCODE 40,40,\"128\",80,1,0,2,4,\"12345\"\r\n"},
        {"unknown type", barcode([](auto& b) { b.barcode_type = "pdf417"; }),
         "BARCODE 40,40,\"128\",80,1,0,2,4,\"12345\"\r\n"},
        {"narrow from width", barcode([](auto& b) { b.width_mm = 40; }),
         "BARCODE 40,40,\"128\",80,1,0,3,6,\"12345\"\r\n"},
        {"narrow from bar_width", barcode([](auto& b) { b.bar_width = 3; }),
         "BARCODE 40,40,\"128\",80,1,0,3,6,\"12345\"\r\n"},
        {"narrow held to 10", barcode([](auto& b) { b.width_mm = 500, b.content = "1"; }),
         "BARCODE 40,40,\"128\",80,1,0,10,20,\"1\"\r\n"},
        {"narrow at least 1", barcode([](auto& b) { b.width_mm = 1; }),
         "BARCODE 40,40,\"128\",80,1,0,1,2,\"12345\"\r\n"},
        {"empty content uses bar_width", barcode([](auto& b) { b.width_mm = 40, b.content = "", b.bar_width = 4; }),
         "BARCODE 40,40,\"128\",80,1,0,4,8,\"\"\r\n"},
        {"QR cell width", qr(20, "H"), "QRCODE 0,0,H,6,A,0,M2,S7,\"Q1\"\r\n"},
        {"QR narrow, lower-case level", qr(1, "h"), "QRCODE 0,0,M,1,A,0,M2,S7,\"Q1\"\r\n"},
        {"QR long level", qr(20, "HH"), "QRCODE 0,0,M,6,A,0,M2,S7,\"Q1\"\r\n"},
        {"horizontal line", line(0, 10, 50, 0), "BAR 0,80,400,4\r\n"},
        {"vertical line", line(10, 0, 0, 20), "BAR 80,0,4,160\r\n"},
        {"slanted line fills its box", line(0, 0, 10, 10), "BAR 0,0,80,80\r\n"},
        {"line drawn backwards", line(10, 10, -10, -5), "BAR 0,40,80,40\r\n"},
        {"box", LabelElement{RectElement{5, 5, 20, 10, 0.5, std::nullopt}}, "BOX 40,40,200,120,4\r\n"},
        {"box thickness at least 1", LabelElement{RectElement{5, 5, 20, 10, 0, std::nullopt}},
         "BOX 40,40,200,120,1\r\n"},
        {"ellipse", LabelElement{EllipseElement{5, 5, 20, 10, 0.5, std::nullopt}}, "ELLIPSE 40,40,160,80,4\r\n"},
        {"empty picture counts as none", barcode([](auto& b) { b.rendered_image = ""; }),
         "BARCODE 40,40,\"128\",80,1,0,2,4,\"12345\"\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(body(generate({c.element}, {}, Variables{{"v", "1"}})), c.want) << c.what;
    // None of these element commands may produce a log line.
    EXPECT_TRUE(log_lines().empty());
}

// Only the exact lower-case names are matched; "Code39", a name with a trailing space and the
// empty string all fall back to "128".
TEST_F(TsplGenerator, BarcodeTypeTable) {
    const std::pair<std::string_view, std::string_view> types[] = {
        {"code128", "128"}, {"code39", "39"}, {"code93", "93"},   {"ean13", "EAN13"},         {"ean8", "EAN8"},
        {"upca", "UPCA"},   {"upce", "UPCE"}, {"itf14", "ITF14"}, {"interleaved2of5", "25"}, {"codabar", "CODA"},
        {"msi", "MSI"},     {"Code39", "128"}, {"code39 ", "128"}, {"", "128"},
    };
    for (const auto& [type, code] : types) {
        BarcodeElement b;
        b.x_mm = 5, b.y_mm = 5, b.height_mm = 10, b.content = "12345", b.barcode_type = std::string(type);
        EXPECT_EQ(body(generate({b})), fmt::format("BARCODE 40,40,\"{}\",80,1,0,2,4,\"12345\"\r\n", code)) << type;
    }
}

// The growth limit for substitution is counted across the whole job, not per element. So the first
// sixteen QR codes receive the 1 MiB value, and the seventeenth is still emitted but with its
// placeholder left as it is.
TEST_F(TsplGenerator, SubstitutionGrowthIsSharedByTheWholeJob) {
    // Seventeen QR codes of one 1 MiB value would add 17 MiB; the last one keeps its placeholder.
    QrElement qr;
    qr.x_mm = 0, qr.y_mm = 0, qr.content = "{{a}}";
    const std::string big(std::size_t{1} << 20, '7');
    auto job = parse(generate(std::vector<LabelElement>(17, qr), {}, Variables{{"a", big}}));
    // Six header lines, seventeen QRCODE lines and PRINT.
    ASSERT_EQ(job.lines.size(), 6u + 17 + 1);
    EXPECT_EQ(job.lines[6 + 15], "QRCODE 0,0,M,6,A,0,M2,S7,\"" + big + "\"");
    EXPECT_EQ(job.lines[6 + 16], "QRCODE 0,0,M,6,A,0,M2,S7,\"{{a}}\"");
}

TEST(TsplNarrowBar, DivisorNeverWraps) {
    EXPECT_EQ(tspl::detail::narrow_bar_width(320, 5, 0), 3u);
    // 11 * 2342709431 + 35 is 0 modulo 2^32; the width is still divided by the true module count.
    EXPECT_EQ(tspl::detail::narrow_bar_width(320, 2342709431u, 0), 1u);
    // A width of 0 dots falls back to 2, the narrow bar a barcode gets when it has no width_mm or
    // bar_width.
    EXPECT_EQ(tspl::detail::narrow_bar_width(0, 5, 0), 2u);
}

// A usable rendered_image replaces the native command with a BITMAP at the element's position. A
// picture that cannot be decoded drops the element altogether, without a log line.
TEST_F(TsplGenerator, PicturesReplaceNativeCommands) {
    const std::string picture(kPngDataUrl);
    BarcodeElement barcode;
    barcode.x_mm = 1, barcode.y_mm = 2, barcode.height_mm = 10, barcode.content = "1";
    barcode.rendered_image = picture;
    QrElement qr;
    qr.x_mm = 0, qr.y_mm = 0, qr.width_mm = 5, qr.height_mm = 0, qr.content = "1", qr.rendered_image = picture;
    LineElement line{0, 0, 0.5, 2, 0.5, picture};  // width not above 0.5: the picture's own width
    EllipseElement ellipse{0, 0, 0, 0, 0.5, picture};  // sizes held to at least 1 dot
    RectElement broken{0, 0, 5, 5, 0.5, "data:,%%%"};  // unusable picture: left out, no BOX either

    auto job = parse(generate({barcode, qr, line, ellipse, broken}));
    // BITMAP fields are x, y, bytes per row and rows: 200 dots make 25 bytes, 40 dots make 5, and
    // 4 dots or 1 dot still take a whole byte.
    const std::vector<std::string> want{
        "SIZE 50 mm, 30 mm", "GAP 3 mm, 0 mm", "SPEED 3", "DENSITY 10", "DIRECTION 1,0", "CLS",
        "BITMAP 8,16,25,80,1,",  // 200 x 80 dots
        "BITMAP 0,0,5,40,1,",    // 40 x 40 dots, the height following the width
        "BITMAP 0,0,1,16,1,",    // 4 x 16 dots
        "BITMAP 0,0,1,1,1,",     // 1 x 1 dot
        "PRINT 1,1"};
    EXPECT_EQ(job.lines, want);
    ASSERT_EQ(job.bitmaps.size(), 4u);
    // The line picture at its own width of 4 dots: black, white, black, white, bits beyond the width white.
    EXPECT_EQ(job.bitmaps[2][0], 0x5F);
    EXPECT_TRUE(log_lines().empty());
}

// Text without a picture is rasterised into a BITMAP. Its height depends on the font, so only the
// start of the header is checked. A text picture takes precedence over drawing.
TEST_F(TsplGenerator, TextBitmapsAndTheirPictures) {
    TextElement drawn;
    drawn.x_mm = 1, drawn.y_mm = 1, drawn.content = "Hi {{who}}", drawn.font_size = 12;
    drawn.font_weight = "bold", drawn.align = "center", drawn.width_mm = 20;
    TextElement pictured;
    pictured.x_mm = 2, pictured.y_mm = 2, pictured.content = "never drawn";
    pictured.rendered_image = std::string(kPngDataUrl);  // no size: 200 x 50 dots
    TextElement bad_picture = pictured;
    bad_picture.rendered_image = "data:image/png;base64,AAAA";  // not an image: left out, not drawn instead
    TextElement broken;
    broken.x_mm = 0, broken.y_mm = 0, broken.content = "x", broken.width_mm = 1e12;

    auto job = parse(generate({drawn, pictured, bad_picture, broken}, {}, Variables{{"who", "Ann"}}));
    // Six header lines, the drawn and pictured bitmaps, and PRINT: neither bad_picture nor broken
    // produces a command.
    ASSERT_EQ(job.lines.size(), 9u);
    // 20 mm is 160 dots, which is 20 bytes per row.
    EXPECT_TRUE(job.lines[6].starts_with("BITMAP 8,8,20,")) << job.lines[6];  // 160 dots wide box
    EXPECT_EQ(job.lines[7], "BITMAP 16,16,25,50,1,");
    EXPECT_EQ(job.lines[8], "PRINT 1,1");
    auto lines = log_lines();
    // broken's 1e12 mm box cannot be rendered, so it is dropped, and the only log line is an error
    // quoting its text.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error|TSPL: Failed to render text 'x': ")) << lines[0];
}

// Images draw from rendered_image, or from a src that starts with the exact lower-case "data:"
// scheme. Other sources are refused with a warning quoting their first 16 characters, a data URL
// that fails to render logs an error, and an empty src with no picture is skipped silently.
TEST_F(TsplGenerator, ImageSourceRules) {
    auto image = [](std::string src, std::optional<std::string> picture = std::nullopt) {
        ImageElement e;
        e.x_mm = 1, e.y_mm = 1, e.width_mm = 1, e.height_mm = 0, e.src = std::move(src);
        e.rendered_image = std::move(picture);
        e.fit = "cover";  // plays no part
        return LabelElement{e};
    };
    auto job = parse(generate({
        image(""),                                              // nothing at all
        image("Data:image/png;base64,AAAA"),                    // scheme in another case
        image("http://example.com/a-long-path/picture.png"),    // another scheme, cut to 16 characters
        image("data:"),                                         // no comma
        image("", std::string(kPngDataUrl)),                    // the picture, 8 x 1 dots
        image("\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87xxxxxxxxxxxxxx"),
    }));
    // The picture lands at 1 mm, which is 8 dots on both axes; the 1 mm width is 8 dots and fits
    // in one byte per row.
    const std::vector<std::string> want{"SIZE 50 mm, 30 mm", "GAP 3 mm, 0 mm", "SPEED 3",  "DENSITY 10",
                                        "DIRECTION 1,0",     "CLS",            "BITMAP 8,8,1,1,1,", "PRINT 1,1"};
    EXPECT_EQ(job.lines, want);
    // The last prefix is cut after 16 characters, not 16 bytes, so each multibyte sequence stays
    // whole: the six sequences plus ten x.
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{
                  "warning|TSPL Image element rejected: source must be data: URL, got prefix 'Data:image/png;b'",
                  "warning|TSPL Image element rejected: source must be data: URL, got prefix 'http://example.c'",
                  "error|TSPL Image render_data_url_to_bmp failed: Invalid data URL: no comma separator",
                  "warning|TSPL Image element rejected: source must be data: URL, got prefix "
                  "'\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87xxxxxxxxxx'",
              }));
}

// With dpi 0 every mm value converts to 0 dots, but the header keeps its mm values and BOX
// thickness and QR cell are held to at least 1, so the job is still complete.
TEST_F(TsplGenerator, ZeroDpiStillGivesACompleteJob) {
    QrElement qr;
    qr.x_mm = 5, qr.y_mm = 5, qr.content = "q";
    auto job = generate_tspl_with_settings(label({RectElement{5, 5, 20, 10, 0.5, std::nullopt}, qr}, 50, 30, 0), {}, {});
    EXPECT_EQ(as_text(job), std::string(kDefaultHeader) +
                                "BOX 0,0,0,0,1\r\nQRCODE 0,0,M,1,A,0,M2,S7,\"q\"\r\nPRINT 1,1\r\n");
}

// Variable values go into quoted contents unchanged: a value containing a double quote yields
// "a"b" with no escaping.
TEST_F(TsplGenerator, ContentsAreNotEscaped) {
    BarcodeElement barcode;
    barcode.x_mm = 0, barcode.y_mm = 0, barcode.content = "{{v}}";
    EXPECT_EQ(body(generate({barcode}, {}, Variables{{"v", "a\"b"}})), "BARCODE 0,0,\"128\",80,1,0,2,4,\"a\"b\"\r\n");
}

}  // namespace
}  // namespace vantrel::ezpl
