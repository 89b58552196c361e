/*
 * Checks that send_printer_command turns a command name and a language text into exactly one bulk
 * write of fixed bytes and returns a confirmation text. A table of expected rows drives the first
 * test, and the second covers how the language text is matched, unknown commands and passed-on
 * failures. Both tests plug the same TSPL printer spec and send ZPL and EZPL bytes to it as well,
 * so the language argument alone picks the bytes, not the device.
 */
#include <gtest/gtest.h>

#include "transport/commands.hpp"
#include "transport/usb/emulated_usb.hpp"

namespace vantrel::test {
namespace {

using transport::commands::send_printer_command;

using UsbCommands = EmulatedUsb;

// One expected outcome: the language and command texts passed in, the exact bytes the printer must
// receive, and the confirmation the call must return.
struct Row {
    const char* language;
    const char* command;
    std::string bytes;
    std::string confirmation;
};

// Row order matters because the first test reads index 16, the TSPL clear_buffer row. Some
// commands share bytes but not confirmations, such as test_page and self_test, or ZPL cancel and
// clear_buffer.
const Row kRows[] = {
    {"ZPL", "feed", "~FF\r\n", "走紙指令已送出 (ZPL)"},
    {"ZPL", "pause", "~PP\r\n", "暫停指令已送出 (ZPL)"},
    {"ZPL", "reset", "^JUF\r\n", "重新啟動指令已送出 (ZPL)"},
    {"ZPL", "cancel", "~JA\r\n", "取消指令已送出 (ZPL)"},
    {"ZPL", "calibrate", "~JC\r\n", "感應器校正指令已送出 (ZPL)"},
    {"ZPL", "test_page", "~WC\r\n", "列印頭檢測指令已送出 (ZPL)"},
    {"ZPL", "self_test", "~WC\r\n", "自檢頁指令已送出 (ZPL)"},
    {"ZPL", "clear_buffer", "~JA\r\n", "清除緩衝指令已送出 (ZPL)"},
    {"ZPL", "factory_reset", "^JUF\r\n", "恢復原廠設定指令已送出 (ZPL)"},
    {"TSPL", "feed", "FORMFEED\r\n", "走紙指令已送出 (TSPL)"},
    {"TSPL", "pause", "PAUSE\r\n", "暫停指令已送出 (TSPL)"},
    {"TSPL", "reset", "INITIALPRINTER\r\n", "重新啟動指令已送出 (TSPL)"},
    {"TSPL", "cancel", "EOP\r\nCLS\r\n", "取消指令已送出 (TSPL)"},
    {"TSPL", "calibrate", "GAPDETECT\r\n", "感應器校正指令已送出 (TSPL)"},
    {"TSPL", "test_page", "SELFTEST\r\n", "列印頭檢測指令已送出 (TSPL)"},
    {"TSPL", "self_test", "SELFTEST\r\n", "自檢頁指令已送出 (TSPL)"},
    {"TSPL", "clear_buffer", "\r\n\r\nEOP\r\nCLS\r\nKILL\r\nINITIALPRINTER\r\n",
     "已重置印表機 — 等待重啟後請按「校正感應器」(TSPL)"},
    {"TSPL", "factory_reset", "INITIALPRINTER\r\n", "恢復原廠設定指令已送出 (TSPL)"},
    {"EZPL", "feed", "~S,FEED\r\n", "走紙指令已送出 (EZPL)"},
    {"EZPL", "pause", "~S,PAUSE\r\n", "暫停指令已送出 (EZPL)"},
    {"EZPL", "reset", "~Z\r\n", "重新啟動指令已送出 (EZPL)"},
    {"EZPL", "cancel", "~S,CANCEL\r\n", "取消指令已送出 (EZPL)"},
    {"EZPL", "calibrate", "~S,SENSOR\r\n", "感應器校正指令已送出 (EZPL)"},
    {"EZPL", "test_page", "~T\r\n", "列印頭檢測指令已送出 (EZPL)"},
    {"EZPL", "self_test", "~V\r\n", "自檢頁指令已送出 (EZPL)"},
    {"EZPL", "clear_buffer", "~S,BUFCLR\r\n", "清除緩衝指令已送出 (EZPL)"},
    {"EZPL", "factory_reset", "^Z\r\n", "恢復原廠設定指令已送出 (EZPL)"},
};

// Because the write log is cleared per row, the single-write check proves that multi-line
// sequences such as TSPL cancel and clear_buffer go out as one transfer, not one per line.
TEST_F(UsbCommands, EveryCommandReachesThePrinterAsOneWrite) {
    auto& printer = plug(sim::tspl_printer());
    const std::string path = path_of(printer);
    for (const auto& row : kRows) {
        SCOPED_TRACE(std::string(row.language) + " " + row.command);
        // Without clearing, writes would pile up across rows and writes[0] would always be the
        // first row's bytes.
        printer.clear_writes();
        const auto confirmation = send_printer_command(path, row.command, row.language);
        ASSERT_TRUE(confirmation.has_value()) << confirmation.error().message();
        EXPECT_EQ(*confirmation, row.confirmation);
        const auto writes = printer.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(as_text(writes[0]), row.bytes);
    }
    // Sizes are in bytes. 36 is 2+2+5+5+6+16 for the CRLF pairs, EOP, CLS, KILL and INITIALPRINTER
    // lines. 71 is UTF-8 bytes: 20 three-byte CJK characters, a three-byte dash with two spaces,
    // and "(TSPL)".
    EXPECT_EQ(std::string(kRows[16].bytes).size(), 36u);
    EXPECT_EQ(std::string(kRows[16].confirmation).size(), 71u);
}

TEST_F(UsbCommands, LanguageChoiceAndUnknownCommands) {
    auto& printer = plug(sim::tspl_printer());
    const std::string path = path_of(printer);
    // Only the exact texts "ZPL" and "TSPL" pick their tables; the EZPL table answers in its own name.
    const std::pair<const char*, const char*> ezpl_for[] = {{"zpl", "feed"}, {"", "pause"}, {"ESC/POS", "reset"}};
    // The "(EZPL)" suffix is what tells the tables apart. The "~" prefix only rules out the TSPL
    // table, since ZPL feed and pause also start with "~".
    for (const auto& [language, command] : ezpl_for) {
        printer.clear_writes();
        const auto confirmation = send_printer_command(path, command, language);
        ASSERT_TRUE(confirmation.has_value()) << language;
        EXPECT_TRUE(confirmation->ends_with("(EZPL)")) << *confirmation;
        ASSERT_EQ(printer.writes().size(), 1u);
        EXPECT_TRUE(as_text(printer.writes()[0]).starts_with("~")) << language;
    }

    printer.clear_writes();
    // Command lookup is exact as well: "Feed" misses "feed" and an empty command misses. The
    // message names the table that was used, so lowercase "tspl" reports EZPL.
    const std::tuple<const char*, const char*, const char*> unknown[] = {
        {"TSPL", "Feed", "Unknown TSPL command: Feed"},
        {"ZPL", "", "Unknown ZPL command: "},
        {"tspl", "print", "Unknown EZPL command: print"},
    };
    for (const auto& [language, command, message] : unknown) {
        const auto result = send_printer_command(path, command, language);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), message);
    }
    EXPECT_TRUE(printer.writes().empty());
    // The three fallback sends above claimed the device once each. Unknown commands add no claim,
    // so the command is rejected before the device is opened.
    EXPECT_EQ(printer.claims(), 3);

    // A delivery failure is passed on and no confirmation given.
    printer.fail_next_write(sim::Fault::Stall);
    const auto stalled = send_printer_command(path, "feed", "ZPL");
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().message(), "USB bulk write failed: Stall");
    // A path that does not parse as a usb: address fails with the path error, before any device is
    // looked up.
    EXPECT_EQ(send_printer_command("/dev/usb/lp1", "feed", "ZPL").error().message(),
              "Invalid macOS USB path: /dev/usb/lp1");
}

}  // namespace
}  // namespace vantrel::test
