/*
 * query_usb_status checks the language name, parses the path and opens a claim, then runs that
 * language's query sequence on it. The claim is released when query_usb_status returns. Each
 * sequence drains stale bytes, writes its command, waits, reads once within a limit and hands the
 * bytes to a parser. The parsers are pure and always give a PrinterStatus, so only open and
 * transfer failures become errors.
 */
#include "transport/usb_status.hpp"

#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "transport/usb_path.hpp"
#include "transport/usb_text.hpp"

namespace vantrel::transport::usb {

namespace {

using std::chrono::milliseconds;

// A view over the text's own bytes with no copy; every caller passes a string literal, which lives
// for the whole program.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The code and level shared by every silent-printer case; the details tell which query went
// unanswered.
PrinterStatus no_response(std::vector<std::string> details) {
    return {"no_response", "warning", "印表機未回應", std::move(details)};
}

struct EzplRow {
    std::string_view code;
    std::string_view status;
    std::string_view message;
    std::array<std::string_view, 3> details;  // empty entries are not details
};

// Looked up by the first two digits of the answer; a code with no row gets the non-standard
// record.
constexpr std::array<EzplRow, 12> kEzplStatus{{
    {"00", "ready", "印表機就緒", {}},
    {"01", "warning", "紙張不足", {"紙張用完或即將用完"}},
    {"02", "warning", "紙張卡住或間隙錯誤",
     {"紙張卡住或標籤間隙無法偵測", "建議：檢查感應器模式（反射/穿透/自動）", "建議：執行「校正感應器」"}},
    {"03", "error", "碳帶用完", {"碳帶已耗盡（熱轉印模式）"}},
    {"04", "error", "列印頭開啟", {"請關閉印表機上蓋"}},
    {"05", "error", "回捲器已滿", {"回捲器已滿"}},
    {"06", "error", "記憶體已滿", {"印表機記憶體已滿"}},
    {"07", "error", "檔案未找到", {"印表機記憶體中找不到指定檔案"}},
    {"08", "error", "檔名重複", {"檔案名稱已存在"}},
    {"09", "error", "語法錯誤", {"指令語法錯誤"}},
    {"10", "error", "裁刀卡住", {"自動裁刀卡住"}},
    {"11", "error", "CF 卡未找到", {"CF 記憶卡未偵測到"}},
}};

struct TsplBit {
    std::uint8_t mask;
    std::string_view detail;
    bool error;  // else a warning
};

// Each set bit adds its detail. Any error bit makes the status "error"; otherwise any warning bit
// makes it "warning".
constexpr std::array<TsplBit, 6> kTsplBits{{
    {0x01, "列印頭開啟", true},
    {0x02, "卡紙", true},
    {0x04, "紙張用完", true},
    {0x08, "碳帶用完", true},
    {0x10, "暫停中", false},
    {0x20, "正在列印中", false},
}};

// Used by every drain before a command, to throw away leftovers of earlier exchanges.
constexpr milliseconds kDrainLimit{200};
constexpr std::size_t kDrainLength = 4096;

}  // namespace

PrinterStatus parse_zpl_status(std::string_view answer) {
    const std::string text = trim_white_space(answer);
    if (text.empty()) return no_response({});
    // "000" anywhere in the trimmed answer counts as ready, and the raw text is kept as a detail.
    if (text.find("000") != std::string::npos) return {"00", "ready", "印表機就緒", {fmt::format("Raw: {}", text)}};
    return {"XX", "warning", "非標準回應", {fmt::format("Raw: {}", text)}};
}

PrinterStatus parse_ezpl_status(std::string_view answer) {
    const std::string text = trim_white_space(answer);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // No leading digit means there is no usable answer at all, and the code is empty.
    if (digits == 0) return {"", "warning", "無回應", {"印表機未回應，可能正在處理指令", "請稍後再試"}};
    // Only the first two digits form the code: "0123" gives "01", and "5" gives "5", which has two
    // few characters to match any row.
    const std::string code = text.substr(0, std::min<std::size_t>(digits, 2));
    if (code.size() == 2) {
        for (const auto& row : kEzplStatus) {
            if (row.code != code) continue;
            PrinterStatus status{code, std::string(row.status), std::string(row.message), {}};
            for (auto detail : row.details)
                if (!detail.empty()) status.details.emplace_back(detail);
            return status;
        }
    }
    return {code,
            "warning",
            "非標準回應",
            {fmt::format("原始回應：{}", text), "可能是上一個指令的殘留回應", "建議：再按一次「查詢狀態」"}};
}

PrinterStatus parse_tspl_status(std::uint8_t byte) {
    // Example: byte 0x11 gives code "11" with the details of bits 0x01 and 0x10. Bit 0x01 is an
    // error, so the status is "error" and the error message is chosen. Byte 0x00 gives ready.
    PrinterStatus status{fmt::format("{:02X}", byte), "ready", "", {}};
    for (const auto& bit : kTsplBits) {
        if ((byte & bit.mask) == 0) continue;
        status.details.emplace_back(bit.detail);
        if (bit.error) status.status = "error";
        else if (status.status != "error") status.status = "warning";
    }
    // Bits above 0x20 have no row, so they are ignored and cannot change the message.
    status.message = status.details.empty() ? "印表機就緒" : status.status == "error" ? "印表機錯誤" : "印表機忙碌";
    return status;
}

Result<PrinterStatus> query_usb_status_tspl_macos(const Claim& claim) {
    drain_read(claim, kDrainLength, kDrainLimit);
    static constexpr std::uint8_t kQuery[] = {0x1B, 0x21, 0x3F};  // ESC ! ?
    if (auto written = bulk_write(claim, kQuery); !written) return std::unexpected(written.error());
    // Gives the printer time to answer before the single read; only the first byte of the reply is
    // parsed.
    std::this_thread::sleep_for(milliseconds(500));
    auto answer = timed_read(claim, 64, milliseconds(2000));
    if (!answer) return std::unexpected(answer.error());
    if (answer->empty()) return no_response({"ESC !? 無回應，可能不支援此查詢方式"});
    return parse_tspl_status(answer->front());
}

Result<PrinterStatus> query_usb_status_zpl_macos(const Claim& claim) {
    drain_read(claim, kDrainLength, kDrainLimit);
    if (auto written = bulk_write(claim, bytes_of("~HS\r\n")); !written) return std::unexpected(written.error());
    std::this_thread::sleep_for(milliseconds(1000));
    auto answer = timed_read(claim, 512, milliseconds(1500));
    if (!answer) return std::unexpected(answer.error());
    // An empty reply is not checked here; parse_zpl_status turns it into no_response.
    return parse_zpl_status(utf8_lossy(*answer));
}

Result<PrinterStatus> query_usb_status_ezpl_macos(const Claim& claim) {
    drain_read(claim, kDrainLength, kDrainLimit);
    // Immediate and active responses make the printer answer ~S,CHECK at once; they stay set.
    if (auto written = bulk_write(claim, bytes_of("^XSET,IMMEDIATE,1\r\n^XSET,ACTIVERESPONSE,1\r\n")); !written)
        return std::unexpected(written.error());
    std::this_thread::sleep_for(milliseconds(800));
    // This second drain throws away whatever the setup commands produced, so the read sees only
    // the answer to ~S,CHECK.
    drain_read(claim, kDrainLength, kDrainLimit);
    if (auto written = bulk_write(claim, bytes_of("~S,CHECK\r\n")); !written) return std::unexpected(written.error());
    auto answer = timed_read(claim, 256, milliseconds(1500));
    if (!answer) return std::unexpected(answer.error());
    if (answer->empty()) return no_response({"建議：拔插 USB 後再試一次"});
    return parse_ezpl_status(trim_white_space(utf8_lossy(*answer)));
}

Result<PrinterStatus> query_usb_status(std::string_view path, std::string_view language) {
    const std::string normalised = to_upper_full(trim_white_space(language));
    // Example: " ezpl " normalises to "EZPL". The unsupported message quotes the language as the
    // caller gave it, not the normalised form.
    if (normalised != "ZPL" && normalised != "EZPL" && normalised != "TSPL") {
        return PrinterStatus{"unsupported",
                             "warning",
                             fmt::format("未知印表機語言：{}（列印仍可運作）", language),
                             {"請在印表機設定中將語言改為 EZPL / TSPL / ZPL 之一"}};
    }
    const auto address = parse_printer_path(path);
    if (!address) return fail("Invalid macOS USB path: {}", path);
    auto claim = open_and_claim(address->vendor_id, address->product_id, address->bus, address->address);
    // An error from open_and_claim is passed on unchanged.
    if (!claim) return std::unexpected(claim.error());
    // Without an IN endpoint no answer can be read, so no sequence is tried.
    if (!claim->in_endpoint()) return fail("Printer exposes no bulk IN endpoint — status query unavailable");
    if (normalised == "ZPL") return query_usb_status_zpl_macos(*claim);
    if (normalised == "TSPL") return query_usb_status_tspl_macos(*claim);
    // EZPL is the only language left after the check above.
    return query_usb_status_ezpl_macos(*claim);
}

}  // namespace vantrel::transport::usb
