#include "transport/delivery.hpp"

#include "transport/tcp.hpp"
#include "transport/usb_device.hpp"

namespace vantrel::transport {

Result<void> send_to_printer(const PrinterInfo& printer, std::span<const std::uint8_t> data) {
    if (printer.type == "usb") {
        // No printer path: this text is no path either, so the send fails without touching a device.
        return usb::send_usb(printer.path.value_or("/dev/usb/lp1"), data);
    }
    if (printer.type == "tcp") {
        if (!printer.host) return fail("No host");
        return tcp::send_tcp(*printer.host, printer.port.value_or(9100), data);
    }
    return fail("Unknown printer type: {}", printer.type);
}

}  // namespace vantrel::transport
