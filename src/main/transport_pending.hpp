#pragma once

// Stand-ins for transport functions that are being built on other branches; removed once they land.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "transport/printer.hpp"

namespace vantrel::transport {
namespace usb {
inline std::vector<PrinterInfo> find_usb_printers() { return {}; }
}  // namespace usb
namespace tcp {
inline Result<std::string> test_tcp_connection(std::string_view, std::uint16_t) { return fail("not available"); }
}  // namespace tcp
inline Result<void> send_to_printer(const PrinterInfo&, std::span<const std::uint8_t>) { return fail("not available"); }
}  // namespace vantrel::transport
