/*
 * Checks the USB transport's three status parsers and its query entry point. Each test feeds raw
 * printer answers or status bytes and compares every field of the resulting record. Each table
 * pairs one input with the whole expected record. A shared helper compares code, status, message
 * and details one by one, so a failure names the field, and SCOPED_TRACE labels it with the input.
 * The last test calls the query function with a device path it cannot use, to show when that path
 * is read at all.
 */
#include <gtest/gtest.h>

#include "transport/usb_status.hpp"

namespace vantrel::transport::usb {
namespace {

using Details = std::vector<std::string>;

// Comparing field by field, rather than the whole record, makes a mismatch report only the field
// that differs.
void expect_status(const PrinterStatus& got, const PrinterStatus& want) {
    EXPECT_EQ(got.code, want.code);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.details, want.details);
}

TEST(ZplStatus, Answers) {
    // Any answer made of comma-separated fields counts as ready, even with a nonzero second field.
    // Its detail keeps the raw answer with trailing whitespace removed but framing bytes and inner
    // line breaks kept. A bare "00" or "ABC" is non-standard with code XX, and an empty or
    // whitespace-only answer gives no_response with no details.
    const std::pair<std::string, PrinterStatus> cases[] = {
        {"030,0,0,1245,000,0,0,0,000,0,0,0",
         {"00", "ready", "印表機就緒", {"Raw: 030,0,0,1245,000,0,0,0,000,0,0,0"}}},
        {"\x02" "030,1,0\x03\r\n 000 \r\n", {"00", "ready", "印表機就緒", {"Raw: \x02" "030,1,0\x03\r\n 000"}}},
        {"ABC", {"XX", "warning", "非標準回應", {"Raw: ABC"}}},
        {"00", {"XX", "warning", "非標準回應", {"Raw: 00"}}},
        {"\r\n", {"no_response", "warning", "印表機未回應", {}}},
        {"", {"no_response", "warning", "印表機未回應", {}}},
    };
    for (const auto& [answer, want] : cases) {
        SCOPED_TRACE(answer);
        expect_status(parse_zpl_status(answer), want);
    }
}

TEST(EzplStatus, Answers) {
    // Every non-standard EZPL record ends with these two fixed details after the raw one; the
    // lambda builds that record for a given code and trimmed raw answer.
    const Details odd_tail = {"可能是上一個指令的殘留回應", "建議：再按一次「查詢狀態」"};
    auto non_standard = [&](std::string code, std::string raw) {
        Details details{"原始回應：" + raw};
        details.insert(details.end(), odd_tail.begin(), odd_tail.end());
        return PrinterStatus{std::move(code), "warning", "非標準回應", details};
    };
    // Expected when the trimmed answer does not start with an ASCII digit; its code stays empty.
    const PrinterStatus silent{"", "warning", "無回應", {"印表機未回應，可能正在處理指令", "請稍後再試"}};
    // The code is at most two leading digits of the trimmed answer: "123" gives 12, "7A" gives 7,
    // and " 11,x " gives 11 because surrounding whitespace and anything after the digits are
    // ignored. Codes 00 to 11 each have their own message, with 00 ready, 01 and 02 warnings and
    // the rest errors. Any other code, such as 12, 7 or 99, falls to the non-standard record.
    const std::pair<std::string, PrinterStatus> cases[] = {
        {"00\r\n", {"00", "ready", "印表機就緒", {}}},
        {"01", {"01", "warning", "紙張不足", {"紙張用完或即將用完"}}},
        {"02",
         {"02", "warning", "紙張卡住或間隙錯誤",
          {"紙張卡住或標籤間隙無法偵測", "建議：檢查感應器模式（反射/穿透/自動）", "建議：執行「校正感應器」"}}},
        {"03", {"03", "error", "碳帶用完", {"碳帶已耗盡（熱轉印模式）"}}},
        {"04", {"04", "error", "列印頭開啟", {"請關閉印表機上蓋"}}},
        {"05", {"05", "error", "回捲器已滿", {"回捲器已滿"}}},
        {"06", {"06", "error", "記憶體已滿", {"印表機記憶體已滿"}}},
        {"07", {"07", "error", "檔案未找到", {"印表機記憶體中找不到指定檔案"}}},
        {"08", {"08", "error", "檔名重複", {"檔案名稱已存在"}}},
        {"09", {"09", "error", "語法錯誤", {"指令語法錯誤"}}},
        {"10", {"10", "error", "裁刀卡住", {"自動裁刀卡住"}}},
        {" 11,x ", {"11", "error", "CF 卡未找到", {"CF 記憶卡未偵測到"}}},
        {"123", non_standard("12", "123")},
        {"7", non_standard("7", "7")},
        {"7A", non_standard("7", "7A")},
        {"99\r\n", non_standard("99", "99")},
        {"A1", silent},
        {" \r\n\t", silent},
        {"", silent},
        {"０1", silent},  // full-width digits are no digits
    };
    for (const auto& [answer, want] : cases) {
        SCOPED_TRACE(answer);
        expect_status(parse_ezpl_status(answer), want);
    }
}

TEST(TsplStatus, Bits) {
    // Bits 0x01 to 0x08 each add a detail and make the status an error, 0x10 without those makes a
    // busy warning, and 0x20 only adds a detail. 0x40 and 0x80 are ignored, so they read as ready.
    // Details follow bit order from low to high: 0x2A (0x02, 0x08, 0x20) lists three. The code is
    // the byte as two uppercase hex digits.
    const std::pair<std::uint8_t, PrinterStatus> cases[] = {
        {0x00, {"00", "ready", "印表機就緒", {}}},
        {0x01, {"01", "error", "印表機錯誤", {"列印頭開啟"}}},
        {0x10, {"10", "warning", "印表機忙碌", {"暫停中"}}},
        {0x21, {"21", "error", "印表機錯誤", {"列印頭開啟", "正在列印中"}}},
        {0x30, {"30", "warning", "印表機忙碌", {"暫停中", "正在列印中"}}},
        {0x40, {"40", "ready", "印表機就緒", {}}},
        {0x80, {"80", "ready", "印表機就緒", {}}},
        {0x2A, {"2A", "error", "印表機錯誤", {"卡紙", "碳帶用完", "正在列印中"}}},
        {0xFF,
         {"FF", "error", "印表機錯誤", {"列印頭開啟", "卡紙", "紙張用完", "碳帶用完", "暫停中", "正在列印中"}}},
    };
    for (const auto& [byte, want] : cases) {
        SCOPED_TRACE(byte);
        expect_status(parse_tspl_status(byte), want);
    }
}

TEST(UsbStatus, UnsupportedLanguageTouchesNoDevice) {
    // The path is not even parsed: an invalid one gives the same record.
    const std::pair<std::string, std::string> cases[] = {
        {"ESC/POS", "未知印表機語言：ESC/POS（列印仍可運作）"},
        {"", "未知印表機語言：（列印仍可運作）"},
        {" cpcl ", "未知印表機語言： cpcl （列印仍可運作）"},
    };
    // Any language outside the supported set, an empty one included, yields an unsupported warning
    // whose message quotes the name exactly as given, spaces and all.
    for (const auto& [language, message] : cases) {
        const auto status = query_usb_status("/dev/usb/lp1", language);
        ASSERT_TRUE(status.has_value()) << language;
        expect_status(*status, {"unsupported", "warning", message, {"請在印表機設定中將語言改為 EZPL / TSPL / ZPL 之一"}});
    }
    // " zpl " passes the language check despite its spaces, so the path is read next and refused
    // with an error instead of a record.
    const auto invalid = query_usb_status("/dev/usb/lp1", " zpl ");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message(), "Invalid macOS USB path: /dev/usb/lp1");
}

}  // namespace
}  // namespace vantrel::transport::usb
