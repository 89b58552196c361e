/*
 * Tests the usb: path format and the text helpers used in discovery. build_printer_path writes
 * lowercase hex vendor and product ids and three-digit decimal bus and address numbers, and
 * parse_printer_path must read each built path back unchanged. The text helpers cover full Unicode
 * upper-casing, white-space trimming, serial sanitising and lossy UTF-8 decoding.
 */
#include <gtest/gtest.h>

#include "transport/usb_path.hpp"
#include "transport/usb_text.hpp"

namespace vantrel::transport::usb {
namespace {

TEST(PrinterPath, BuildsAndParsesBack) {
    const UsbAddress cases[] = {{0x1203, 0x0230, 0, 12}, {0xFFFF, 0x0000, 255, 255}, {0x0a5f, 0x00d1, 1, 5}};
    for (const auto& a : cases) {
        const auto path = build_printer_path(a);
        EXPECT_EQ(parse_printer_path(path), a) << path;
    }
    EXPECT_EQ(build_printer_path({0x0A5F, 0x00D1, 3, 7}), "usb:0a5f:00d1:003:007");
}

// Parsing accepts upper-case hex, short or extra-padded numbers and one leading plus. It rejects a
// minus, a double plus, "0x", spaces, non-digits, wrong field counts, values beyond 0xFFFF or 255,
// and any prefix but exact lowercase "usb:". Padding is unlimited, so "0001203" reads as 0x1203
// while "12030" fails on its value.
TEST(PrinterPath, AcceptsAndRejects) {
    const std::pair<const char*, std::optional<UsbAddress>> cases[] = {
        {"usb:1203:0230:000:012", UsbAddress{0x1203, 0x0230, 0, 12}},
        {"usb:0A5F:00D1:1:5", UsbAddress{0x0A5F, 0x00D1, 1, 5}},
        {"usb:+1203:+0230:+000:+12", UsbAddress{0x1203, 0x0230, 0, 12}},
        {"usb:0001203:0230:0000001:012", UsbAddress{0x1203, 0x0230, 1, 12}},
        {"usb:1203:0230:000", std::nullopt},
        {"usb:1203:0230:000:012:1", std::nullopt},
        {"usb:1203:0230:256:012", std::nullopt},
        {"usb:1203:0230:000:256", std::nullopt},
        {"usb:12030:0230:000:012", std::nullopt},
        {"usb:1203::000:012", std::nullopt},
        {"usb:1203:0230:000:", std::nullopt},
        {"usb:-1203:0230:000:012", std::nullopt},
        {"usb:++1203:0230:000:012", std::nullopt},
        {"usb:0x12:0230:000:012", std::nullopt},
        {"usb:1203:0230: 00:012", std::nullopt},
        {"usb:1203:0230:00a:012", std::nullopt},
        {"USB:1203:0230:000:012", std::nullopt},
        {"usb1203:0230:000:012", std::nullopt},
        {"/dev/usb/lp1", std::nullopt},
        {"1203:0230:000:012", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(parse_printer_path(path), expected) << path;
}

// Upper-casing expands characters, so "ß" becomes "SS" and the "ﬁ" ligature becomes "FI".
// utf8_lossy gives one U+FFFD for the lone 0xFF and one for the truncated 0xC3 sequence.
TEST(UsbText, UnicodeRules) {
    EXPECT_EQ(to_upper_full("straße ﬁx ztc"), "STRASSE FIX ZTC");
    EXPECT_EQ(trim_white_space("\u3000\t TSC TE210\u00A0\u2003\r\n"), "TSC TE210");
    EXPECT_EQ(trim_white_space(" \u200B "), "\u200B");  // zero-width space is no white space
    EXPECT_EQ(sanitise_serial("AB-12 34"), "AB_12_34");
    EXPECT_EQ(sanitise_serial("Ä1番_"), "_1__");  // one "_" per character, not per byte
    EXPECT_EQ(utf8_lossy(std::string_view("ok\xFF\xC3", 4)), "ok\uFFFD\uFFFD");
}

}  // namespace
}  // namespace vantrel::transport::usb
