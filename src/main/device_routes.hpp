#pragma once

// The steps of the device routes (test print, status, control command, scan, raw USB write and
// exec) as plain, blocking functions, each returning its route's reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/blocking.hpp"
#include "main/requests.hpp"
#include "transport/printer.hpp"

namespace vantrel {

// The test label: the same EZPL bytes for every printer, whatever its language.
inline constexpr std::string_view test_label =
    "^AD\r\n^Q30,3\r\n^W50\r\n^H10\r\n^S3\r\n^P1\r\n^R0\r\n^L\r\n"
    "AD,20,20,2,2,0,0,Test Print OK\r\n"
    "AD,20,80,1,1,0,0,Tessarine v0.1\r\n"
    "La,10,60,390,60,2\r\n"
    "E\r\n";

// Where a printer record has no path, the USB operations get this text, which is no printer path.
inline constexpr std::string_view fallback_usb_path = "/dev/usb/lp1";

// The printer with exactly this id, whatever its type; without an id the first printer, or the
// first of type "usb" when `usb_only`.
std::optional<transport::PrinterInfo> pick_printer(const std::vector<transport::PrinterInfo>& printers,
                                                   const std::optional<std::string>& id, bool usb_only);

// The replies, each from the printer list of its request where it chooses a printer.
nlohmann::json test_print_reply(const std::vector<transport::PrinterInfo>& printers, const TestPrinterReq& request);
nlohmann::json status_reply(const std::vector<transport::PrinterInfo>& printers, const TestPrinterReq& request);
nlohmann::json command_reply(const std::vector<transport::PrinterInfo>& printers, const PrinterCommandReq& request);
nlohmann::json usb_write_reply(const UsbWriteReq& request);
nlohmann::json usb_exec_reply(const UsbExecReq& request);

// USB, network or both by the exact type text; a network scan that cannot run fails the whole scan.
Result<std::vector<transport::ScanResult>> scan_results(const ScanReq& request);
nlohmann::json scan_reply(const std::vector<transport::ScanResult>& results);

// How a route words a blocking step that did not return.
enum class JoinFailure {
    prefixed,    // {"error": "join error: ...", "success": false}
    bare,        // {"error": "...", "success": false}
    empty_scan,  // {"results": [], "success": true}
};

nlohmann::json worded(Joined<nlohmann::json> step, JoinFailure form);

}  // namespace vantrel
