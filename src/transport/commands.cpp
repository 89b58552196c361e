/*
 * Maps a control-command name to fixed bytes for one of three printer languages and sends them
 * over USB. command_table picks a table by exact language name. send_printer_command then looks
 * the name up in that table, writes the bytes with usb::send_usb, and returns the command's
 * confirmation text only if the write succeeded.
 */
#include "transport/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "transport/usb_device.hpp"

namespace vantrel::transport::commands {

namespace {

// ZPL and TSPL send the same bytes for some pairs (reset/factory_reset, test_page/self_test, ...):
// the printers have no finer command for them.
constexpr std::array<Command, 9> kZpl{{
    {"feed", "~FF\r\n", "走紙指令已送出 (ZPL)"},
    {"pause", "~PP\r\n", "暫停指令已送出 (ZPL)"},
    {"reset", "^JUF\r\n", "重新啟動指令已送出 (ZPL)"},
    {"cancel", "~JA\r\n", "取消指令已送出 (ZPL)"},
    {"calibrate", "~JC\r\n", "感應器校正指令已送出 (ZPL)"},
    {"test_page", "~WC\r\n", "列印頭檢測指令已送出 (ZPL)"},
    {"self_test", "~WC\r\n", "自檢頁指令已送出 (ZPL)"},
    {"clear_buffer", "~JA\r\n", "清除緩衝指令已送出 (ZPL)"},
    {"factory_reset", "^JUF\r\n", "恢復原廠設定指令已送出 (ZPL)"},
}};

// Cancel sends two commands in a single write.
constexpr std::array<Command, 9> kTspl{{
    {"feed", "FORMFEED\r\n", "走紙指令已送出 (TSPL)"},
    {"pause", "PAUSE\r\n", "暫停指令已送出 (TSPL)"},
    {"reset", "INITIALPRINTER\r\n", "重新啟動指令已送出 (TSPL)"},
    {"cancel", "EOP\r\nCLS\r\n", "取消指令已送出 (TSPL)"},
    {"calibrate", "GAPDETECT\r\n", "感應器校正指令已送出 (TSPL)"},
    {"test_page", "SELFTEST\r\n", "列印頭檢測指令已送出 (TSPL)"},
    {"self_test", "SELFTEST\r\n", "自檢頁指令已送出 (TSPL)"},
    // The leading empty lines end whatever half-sent command the printer still holds.
    {"clear_buffer", "\r\n\r\nEOP\r\nCLS\r\nKILL\r\nINITIALPRINTER\r\n", "已重置印表機 — 等待重啟後請按「校正感應器」(TSPL)"},
    {"factory_reset", "INITIALPRINTER\r\n", "恢復原廠設定指令已送出 (TSPL)"},
}};

constexpr std::array<Command, 9> kEzpl{{
    {"feed", "~S,FEED\r\n", "走紙指令已送出 (EZPL)"},
    {"pause", "~S,PAUSE\r\n", "暫停指令已送出 (EZPL)"},
    {"reset", "~Z\r\n", "重新啟動指令已送出 (EZPL)"},
    {"cancel", "~S,CANCEL\r\n", "取消指令已送出 (EZPL)"},
    {"calibrate", "~S,SENSOR\r\n", "感應器校正指令已送出 (EZPL)"},
    {"test_page", "~T\r\n", "列印頭檢測指令已送出 (EZPL)"},
    {"self_test", "~V\r\n", "自檢頁指令已送出 (EZPL)"},
    {"clear_buffer", "~S,BUFCLR\r\n", "清除緩衝指令已送出 (EZPL)"},
    {"factory_reset", "^Z\r\n", "恢復原廠設定指令已送出 (EZPL)"},
}};

// Each table's span views a constexpr array with static storage, so the references command_table
// returns stay valid for the life of the program.
const CommandTable kZplTable{"ZPL", kZpl};
const CommandTable kTsplTable{"TSPL", kTspl};
const CommandTable kEzplTable{"EZPL", kEzpl};

}  // namespace

// The match is exact and case-sensitive. For example, "zpl" or an empty language falls through to
// the EZPL table.
const CommandTable& command_table(std::string_view language) {
    if (language == "ZPL") return kZplTable;
    if (language == "TSPL") return kTsplTable;
    return kEzplTable;
}

Result<std::string> send_printer_command(std::string_view path, std::string_view command, std::string_view language) {
    const auto& table = command_table(language);
    // A linear search by name that takes the first match; names are unique within each table.
    const auto found = std::ranges::find(table.commands, command, &Command::name);
    // For an unknown language the message names EZPL, the table that was actually searched.
    if (found == table.commands.end()) return fail("Unknown {} command: {}", table.language, command);
    // Only the bytes in the string_view are sent, so the literal's terminating NUL never reaches
    // the printer.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(found->bytes.data());
    // A send failure passes through unchanged, and no confirmation is returned for it.
    if (auto sent = usb::send_usb(path, {bytes, found->bytes.size()}); !sent) return std::unexpected(sent.error());
    return std::string(found->confirmation);
}

}  // namespace vantrel::transport::commands
