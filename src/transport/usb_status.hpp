#pragma once

// Status queries of USB printers in their own language and the pure parsers of the answers.

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "transport/printer.hpp"
#include "transport/usb_device.hpp"

namespace vantrel::transport::usb {

// Asks the printer at `path` for its state. A language that is not ZPL, EZPL or TSPL (after trimming
// and upper-casing) gives the "unsupported" record without touching the device; a silent printer gives
// a "no_response" record, not an error.
Result<PrinterStatus> query_usb_status(std::string_view path, std::string_view language);

// The query sequences on a claim that has an IN endpoint.
Result<PrinterStatus> query_usb_status_tspl_macos(const Claim& claim);
Result<PrinterStatus> query_usb_status_zpl_macos(const Claim& claim);
Result<PrinterStatus> query_usb_status_ezpl_macos(const Claim& claim);

// ZPL "~HS" answer, EZPL "~S,CHECK" answer, TSPL status byte. Never fail.
PrinterStatus parse_zpl_status(std::string_view answer);
PrinterStatus parse_ezpl_status(std::string_view answer);
PrinterStatus parse_tspl_status(std::uint8_t status);

}  // namespace vantrel::transport::usb
