#pragma once

// Stand-ins for transport functions that are being built on other branches; removed once they land.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "transport/printer.hpp"
#include "transport/tcp.hpp"

namespace vantrel::transport {
namespace usb {
inline std::vector<PrinterInfo> find_usb_printers() { return {}; }
}  // namespace usb
inline Result<void> send_to_printer(const PrinterInfo& printer, std::span<const std::uint8_t> data) {
    if (printer.type == "tcp") {
        if (!printer.host) return fail("No host");
        return tcp::send_tcp(*printer.host, printer.port.value_or(9100), data);
    }
    return fail("Unknown printer type: {}", printer.type);
}
}  // namespace vantrel::transport
